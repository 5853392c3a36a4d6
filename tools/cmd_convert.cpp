// tessara convert: an ILDA show file into an IDN stream file that plays the
// same (the library's "ILDA" feed and the conversion build the same
// messages), written as fast as the disk allows; and the ILDA summary of
// tessara info. Only the library's public interface is used.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <string>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "commands.h"
#include "ilda_tools.h"
#include "tessara.h"

using namespace cli;

namespace {

// Accepts one or more decimal digits and nothing else: null, an empty text, a sign, a blank or a
// decimal point all fail. What passes can be put into the options text without quotes. The size of
// the number is not looked at.
bool digitsOnly(const char* text) {
    if (!text || !*text) return false;
    for (const char* p = text; *p; p++)
        if (*p < '0' || *p > '9') return false;
    return true;
}

}  // namespace

bool isILDAFile(const char* path) {
    char tag[4] = {};
    FILE* f = fopen(path, "rb");
    // The conditions run in order, so a file that does not open or has fewer than four bytes gives
    // false without comparing. The tag has no terminating zero, hence memcmp and not a string
    // comparison.
    bool ilda = f && fread(tag, 1, 4, f) == 4 && memcmp(tag, "ILDA", 4) == 0;
    if (f) fclose(f);
    return ilda;
}

int cmdConvert(int argc, char** argv) {
    const char* in = nullptr;
    const char* out = nullptr;
    std::string options;
    for (int i = 1; i < argc; i++) {
        const char* a = argv[i];
        if (!strcmp(a, "--rate") || !strcmp(a, "--repeat")) {
            if (i + 1 >= argc || !digitsOnly(argv[i + 1]))
                return fprintf(stderr, "tessara convert: %s needs a number\n", a), kExitUsage;
            // The option's value is consumed here by advancing the index, so the loop does not
            // take it for a file name. "--rate 30000 --repeat 2" builds "pointRate: 30000; repeat:
            // 2; ".
            options += std::string(!strcmp(a, "--rate") ? "pointRate: " : "repeat: ") + argv[++i] + "; ";
        } else if (!strcmp(a, "--title")) {
            if (i + 1 >= argc) return fprintf(stderr, "tessara convert: --title needs a text\n"), kExitUsage;
            std::string t = argv[++i];
            // The options text quotes the title; it may not hold a quote itself.
            if (t.find('\'') != std::string::npos || t.find(';') != std::string::npos)
                return fprintf(stderr, "tessara convert: the title may not contain ' or ;\n"), kExitUsage;
            options += "title: '" + t + "'; ";
        } else if (a[0] == '-') {
            // Any other argument that starts with a dash counts as an option, so a file name with
            // a leading dash has to be given with a directory in front, such as ./-a.ild.
            return fprintf(stderr, "tessara convert: unknown option %s (see --help)\n", a), kExitUsage;
        } else if (!in) {
            in = a;
        } else if (!out) {
            out = a;
        } else {
            return fprintf(stderr, "tessara convert: one show and one output file (see --help)\n"), kExitUsage;
        }
    }
    // The first plain argument is the show and the second the output. Options may stand before,
    // between or after them, which is why completeness is checked after the loop.
    if (!in || !out) return fprintf(stderr, "tessara convert needs SHOW.ild and SHOW.idn (see --help)\n"), kExitUsage;
    TSRErr err;
    tsrErr_init(&err);
    // The steady clock keeps the measured time right even if the system time is changed during the
    // conversion.
    auto start = std::chrono::steady_clock::now();
    int rc = tsrShow_convert(in, out, options.c_str(), &err);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (rc != 0) {
        // The message is printed before the reset that releases the error, with a fallback word
        // when the library gave none.
        fprintf(stderr, "tessara convert: %s\n", tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "failed");
        tsrErr_reset(&err);
        return kExitFailed;
    }
    tsrErr_reset(&err);
    // The error_code form of file_size does not throw. If the size cannot be read, the line shows
    // -1 bytes and the command still succeeds, as the conversion itself did.
    std::error_code ec;
    long long bytes = (long long)std::filesystem::file_size(out, ec);
    if (ec) bytes = -1;
    printf("wrote %s: %lld bytes in %.3f s\n", out, bytes, seconds);
    return kExitOK;
}

// The caller picks the exit code for a refused file. Without a rate the options text stays empty.
int infoILDA(const char* path, bool json, const char* rate, int failureCode) {
    std::string options = rate ? std::string("pointRate: ") + rate : "";
    TSRErr err;
    tsrErr_init(&err);
    // A null result is the failure signal. Otherwise the text is owned here, and both the JSON and
    // the text path release it with tsrText_free.
    char* text = tsrShow_describe(path, options.c_str(), &err);
    if (!text) {
        fprintf(stderr, "%s\n", tsrErr_getMessage(&err) ? tsrErr_getMessage(&err) : "refused");
        tsrErr_reset(&err);
        return failureCode;
    }
    tsrErr_reset(&err);
    if (json) {
        // The JSON output is the library's description passed on unchanged, without being parsed.
        printf("%s\n", text);
        tsrText_free(text);
        return kExitOK;
    }
    // The parsed value holds its own copies, so the library's text can be released right away.
    nlohmann::json j = nlohmann::json::parse(text);
    tsrText_free(text);
    // Joins an array for display: strings without their quotes, other values as JSON writes them.
    // The array [0, 1] becomes "0, 1", and an empty one a dash, so that no column is left blank.
    auto list = [](const nlohmann::json& a) {
        std::string s;
        for (const auto& v : a) {
            if (!s.empty()) s += ", ";
            s += v.is_string() ? v.get<std::string>() : v.dump();
        }
        return s.empty() ? std::string("-") : s;
    };
    printf("file        %s (%lld bytes)\n", j["file"].get<std::string>().c_str(), j["bytes"].get<long long>());
    printf("formats     %s\n", list(j["formats"]).c_str());
    printf("frames      %u\n", j["frames"].get<unsigned>());
    printf("points      %llu (per frame %u to %u)\n", j["points"]["total"].get<unsigned long long>(),
           j["points"]["min"].get<unsigned>(), j["points"]["max"].get<unsigned>());
    printf("projectors  %s\n", list(j["projectors"]).c_str());
    printf("palette     %s (%u palette sections)\n", j["palette"].get<std::string>().c_str(),
           j["palettes"].get<unsigned>());
    printf("frame names %s%s\n", list(j["frameNames"]).c_str(), j["moreNames"].get<bool>() ? ", ..." : "");
    printf("companies   %s\n", list(j["companyNames"]).c_str());
    printf("duration    %.3f s at %u points/s\n", j["durationSeconds"].get<double>(), j["pointRate"].get<unsigned>());
    // The entry is null unless the description reports a frame that was cut short, so the line is
    // left out for other files.
    if (!j["truncated"].is_null())
        printf("truncated   the frame at byte %lld holds %u of %u points\n", j["truncated"]["at"].get<long long>(),
               j["truncated"]["points"].get<unsigned>(), j["truncated"]["declared"].get<unsigned>());
    return kExitOK;
}
