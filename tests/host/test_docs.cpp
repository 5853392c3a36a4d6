// The code blocks of README.md and docs/: every setup document builds (with
// ports, paths and sound devices a test can use), every C and C++ snippet
// compiles and links against the built library, every Java snippet compiles
// against tessara.jar.
//
// Fences: ```xml blocks hold one or more whole <tsrSetup> documents;
// ```c, ```c++ / ```cpp and ```java blocks are snippets: without a main
// (or a class) they are compiled as the body of one, after their #include /
// import lines. Other blocks (shell, text) are not run.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/AlsaTestDevice.h"
#include "support/ILDAFile.h"
#include "support/ShowFile.h"

namespace {

// One fenced block. lang is all that follows the three backticks, so it must match a language name
// exactly, and where() puts the place of the fence into failure messages.
struct Block {
    std::string file;
    int line;  // of the opening fence
    std::string lang;
    std::string text;
    std::string where() const { return file + ":" + std::to_string(line); }
};

// A file that cannot be opened reads as an empty string, without an error.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void collectMarkdown(const std::string& dir, std::vector<std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (!d) return;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        // This also drops "." and "..", without which the recursion would never leave the folder.
        if (name[0] == '.') continue;
        std::string path = dir + "/" + name;
        struct stat st;
        if (stat(path.c_str(), &st) != 0) continue;
        // The size is tested first: for a shorter name size() - 3 would wrap round and compare
        // would throw.
        if (S_ISDIR(st.st_mode)) collectMarkdown(path, out);
        else if (name.size() > 3 && name.compare(name.size() - 3, 3, ".md") == 0) out->push_back(path);
    }
    closedir(d);
}

std::vector<Block> blocks() {
    std::vector<std::string> files{std::string(TSR_SOURCE_DIR) + "/README.md"};
    collectMarkdown(std::string(TSR_SOURCE_DIR) + "/docs", &files);
    std::vector<Block> out;
    for (const std::string& f : files) {
        std::istringstream in(readAll(f));
        std::string line;
        int n = 0;
        Block* open = nullptr;
        std::string rel = f.substr(strlen(TSR_SOURCE_DIR) + 1);
        while (std::getline(in, line)) {
            n++;
            // Only backticks at the very start of a line count, and they simply toggle: the first
            // such line opens a block, the next closes it, whatever follows them.
            if (line.compare(0, 3, "```") == 0) {
                if (open) {
                    open = nullptr;
                } else {
                    out.push_back(Block{rel, n, line.substr(3), ""});
                    // The pointer into the vector stays valid because nothing is appended while a
                    // block is open; the next push_back comes only after open is null again.
                    open = &out.back();
                }
            } else if (open) {
                open->text += line + "\n";
            }
        }
        EXPECT_EQ(open, nullptr) << rel << ": a code block is not closed";
    }
    return out;
}

std::string tempFolder() {
    // mkdtemp replaces the X characters in place, so the template has to be a writable array. The
    // result points into it and is copied into the string before the array goes.
    char tmpl[] = "/tmp/tsr-docs-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "/tmp";
}

int run(const std::string& cmd, std::string* out) {
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    char buf[1024];
    out->clear();
    while (fgets(buf, sizeof buf, p)) *out += buf;
    // The output has been read to its end by now, so the command is not cut off by a closed pipe.
    // A shell that did not exit normally counts as -1, which no test takes for success.
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// What a test can run: ports 0 on loopback in place of fixed local ports,
// file paths in a folder of the test, devices and remote hosts left alone (a
// build opens no connection; sound objects open the test device).
std::string testable(std::string xml, const std::string& folder) {
    // The port part is optional in the pattern, so an address written without one also gets port
    // 0, for which the system picks a free port.
    xml = std::regex_replace(xml, std::regex("(localAddress|pushAddress): *[0-9.]+(:[0-9]+)?"), "$1: 127.0.0.1:0");
    // Only absolute paths match. With the folder /tmp/x, "path: '/srv/shows/a.idn'" becomes "path:
    // '/tmp/x/a.idn'": the quote is kept and the directories are dropped.
    xml = std::regex_replace(xml, std::regex("path: *(['\"]?)/(?:[^;'\"/]*/)*([^;'\"/]+)"), "path: $1" + folder + "/$2");
    return xml;
}

// The files a document's reader feeds play: an IDN show file of one anchor
// with a laser track (serviceID 1), an ILDA show of a frame for projectors 0
// and 1, or a second of an 8-channel 48 kHz WAV file. The capture file of the sound test device, for capture feeds.
void makeInputs(const std::string& xml, const AlsaTestDevice* sound) {
    // xml must already have been through testable, because the files are written to the very paths
    // found in its feed tags.
    std::regex feed("<feed\\b[^>]*>");
    for (auto it = std::sregex_iterator(xml.begin(), xml.end(), feed); it != std::sregex_iterator(); ++it) {
        // The tag needs a variable of its own, since the smatch results below point into it and
        // not into a copy.
        std::string tag = it->str();
        std::smatch style, path;
        if (!std::regex_search(tag, style, std::regex("style=[\"'](\\w+)")) ||
            !std::regex_search(tag, path, std::regex("path: *([^;\"']+)")))
            continue;
        if (style[1] == "IDN") {
            showfile::Anchor a;
            a.name = "main";
            a.tracks.push_back({1, 0x80, "laser"});
            a.messages = showfile::laserStream(0, 1, 10000, 1000000);
            showfile::writeFile(path[1], showfile::build("docs", {a}));
        } else if (style[1] == "ILDA") {
            std::vector<ildagen::Bytes> parts;
            for (uint8_t projector = 0; projector < 2; projector++)
                parts.push_back(ildagen::frame(5, ildagen::figure(300, projector), projector));
            parts.push_back(ildagen::endSection());
            showfile::writeFile(path[1], ildagen::join(parts));
        } else if (style[1] == "WAV") {
            // One second is 48000 x 8 x 2 = 768000 data bytes. With the 44 header bytes the file
            // has 768044, and the RIFF size field holds 768036, as it leaves out its own first 8
            // bytes.
            const uint32_t channels = 8, frames = 48000, data = frames * channels * 2;
            showfile::Bytes w(44 + data, 0);
            // Writes the low n bytes of v, lowest first, as WAV headers require: le(22, 8, 2)
            // stores 08 00.
            auto le = [&](size_t at, uint32_t v, int n) {
                for (int i = 0; i < n; i++) w[at + i] = (uint8_t)(v >> (8 * i));
            };
            memcpy(&w[0], "RIFF", 4), le(4, 36 + data, 4), memcpy(&w[8], "WAVEfmt ", 8), le(16, 16, 4);
            le(20, 1, 2), le(22, channels, 2), le(24, 48000, 4), le(28, 48000 * channels * 2, 4);
            le(32, channels * 2, 2), le(34, 16, 2), memcpy(&w[36], "data", 4), le(40, data, 4);
            showfile::writeFile(path[1], w);
        }
    }
    // 48000 frames of 4 bytes are one second of stereo 16-bit silence.
    if (sound) showfile::writeFile(sound->capturePath(), showfile::Bytes(48000 * 4, 0));
}

void removeFolder(const std::string& folder) {
    std::string out;
    run("rm -rf '" + folder + "'", &out);
}

}  // namespace

// GitHub's anchor of a heading: lower case, blanks to hyphens, other
// punctuation dropped.
std::string anchorOf(const std::string& heading) {
    std::string a;
    // "Clock domains & time" gives "clock-domains--time": the ampersand goes, but the blanks on
    // both sides of it stay as hyphens. The unsigned type matters, as isalnum is undefined for
    // negative values.
    for (unsigned char c : heading) {
        if (isalnum(c) || c == '-' || c == '_') a += (char)tolower(c);
        else if (c == ' ') a += '-';
    }
    return a;
}

TEST(Docs, EveryLinkResolves) {
    std::vector<std::string> files{std::string(TSR_SOURCE_DIR) + "/README.md"};
    collectMarkdown(std::string(TSR_SOURCE_DIR) + "/docs", &files);
    // Group 1 is the target without its anchor, group 2 the anchor with its #: "](setup.md#feeds)"
    // gives "setup.md" and "#feeds". Either may be empty.
    std::regex link("\\]\\(([^)#\\s]*)(#[^)\\s]*)?\\)");
    for (const std::string& f : files) {
        std::string text = readAll(f), dir = f.substr(0, f.rfind('/'));
        for (auto it = std::sregex_iterator(text.begin(), text.end(), link); it != std::sregex_iterator(); ++it) {
            std::string target = (*it)[1], anchor = (*it)[2];
            // Links to other hosts are not followed, so the test needs no network.
            if (target.find("://") != std::string::npos) continue;
            // A bare "#anchor" refers to the file that holds it; other targets are relative to
            // that file's folder, not to the source root.
            std::string path = target.empty() ? f : dir + "/" + target;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) {
                ADD_FAILURE() << f << ": link to a missing " << target;
                continue;
            }
            if (anchor.empty() || S_ISDIR(st.st_mode)) continue;
            std::istringstream in(readAll(path));
            // Headings of every level are compared, since all leading # signs and blanks are
            // skipped. A line made of nothing else is passed over, because substr would throw on
            // npos.
            bool found = false;
            for (std::string l; std::getline(in, l) && !found;)
                if (l.compare(0, 1, "#") == 0 && l.find_first_not_of("# ") != std::string::npos)
                    found = anchorOf(l.substr(l.find_first_not_of("# "))) == anchor.substr(1);
            EXPECT_TRUE(found) << f << ": no heading for " << target << anchor;
        }
    }
}

TEST(Docs, EverySetupDocumentBuilds) {
    // Stays null on a machine without the test device; documents that name SysInlet or SysOutlet
    // are then skipped instead of failing.
    std::unique_ptr<AlsaTestDevice> sound;
    if (AlsaTestDevice::available()) sound.reset(new AlsaTestDevice());
    int documents = 0;
    for (const Block& b : blocks()) {
        if (b.lang != "xml") continue;
        // [\s\S] also matches line breaks, which a dot would not, and the lazy *? stops at the
        // first closing tag, so two documents in one block are checked separately.
        std::regex doc("<tsrSetup>[\\s\\S]*?</tsrSetup>");
        auto begin = std::sregex_iterator(b.text.begin(), b.text.end(), doc);
        EXPECT_NE(begin, std::sregex_iterator()) << b.where() << ": an xml block without a whole <tsrSetup> document";
        for (auto it = begin; it != std::sregex_iterator(); ++it) {
            std::string text = it->str();
            bool usesSound = text.find("SysInlet") != std::string::npos || text.find("SysOutlet") != std::string::npos;
            if (usesSound && !sound) continue;
            std::string folder = tempFolder();
            std::string path = folder + "/setup.xml";
            std::string xml = testable(text, folder);
            // The temporary stream closes at the end of this statement, so the file is complete
            // before the tool reads it.
            std::ofstream(path) << xml;
            makeInputs(xml, sound.get());
            std::string out;
            int rc = run(std::string(TSR_TOOL) + " check " + path, &out);
            EXPECT_EQ(rc, 0) << b.where() << ": the setup document does not build\n" << xml << out;
            removeFolder(folder);
            documents++;
        }
    }
    // Without this the test would pass even if no document had been found or all had been skipped.
    EXPECT_GT(documents, 0);
}

TEST(Docs, EveryCAndCppSnippetCompiles) {
    std::string folder = tempFolder();
    for (const Block& b : blocks()) {
        bool c = b.lang == "c", cpp = b.lang == "c++" || b.lang == "cpp";
        if (!c && !cpp) continue;
        std::string head, body;
        std::istringstream in(b.text);
        // Include lines have to stay at file scope, so they are split from the rest, which may end
        // up inside main.
        for (std::string l; std::getline(in, l);) (l.compare(0, 8, "#include") == 0 ? head : body) += l + "\n";
        std::string source = b.text;
        if (!std::regex_search(b.text, std::regex("\\bint main\\s*\\(")))
            source = head + "#include \"tessara.h\"\nint main(void) {\n#line 1\n" + body + "return 0;\n}\n";
        std::string path = folder + "/snippet" + (c ? ".c" : ".cpp");
        std::ofstream(path) << source;
        // Any warning fails the snippet except one for an unused variable, since a short example
        // may show a result without using it. The library follows the source because linkers
        // resolve symbols in that order.
        std::string cmd = std::string(c ? "cc -std=c11" : "c++ -std=c++17 -pthread") + " -Wall -Werror -Wno-unused-variable " + TSR_SNIPPET_FLAGS + " -I" +
                          TSR_SOURCE_DIR + "/src/host " + path + " -L" + TSR_LIBRARY_DIR + " -ltessara -o " + folder + "/snippet";
        std::string out;
        EXPECT_EQ(run(cmd, &out), 0) << b.where() << "\n" << source << out;
    }
    removeFolder(folder);
}

TEST(Docs, EveryJavaSnippetCompiles) {
#if !defined(TSR_JAR)
    GTEST_SKIP() << "built without the Java binding";
#else
    std::string folder = tempFolder();
    for (const Block& b : blocks()) {
        if (b.lang != "java") continue;
        std::string head = "import kestrelon.tsr.*;\n", body;
        std::istringstream in(b.text);
        for (std::string l; std::getline(in, l);) (l.compare(0, 7, "import ") == 0 ? head : body) += l + "\n";
        std::string source = b.text, name = "Snippet";
        std::smatch m;
        // A public class must lie in a file of its own name, so the first class found names the
        // file. Loose statements go into a method that throws Exception, so they need not catch
        // checked exceptions.
        if (std::regex_search(b.text, m, std::regex("\\bclass\\s+(\\w+)"))) name = m[1];
        else source = head + "class Snippet {\n    static void run() throws Exception {\n" + body + "    }\n}\n";
        std::string path = folder + "/" + name + ".java";
        std::ofstream(path) << source;
        std::string out;
        // Class files of earlier snippets stay in the folder, but the class path names only the
        // jar, so no snippet can lean on another.
        std::string cmd = std::string(TSR_JAVAC) + " -Xlint:all -Werror -d " + folder + " -cp " + TSR_JAR + " " + path;
        EXPECT_EQ(run(cmd, &out), 0) << b.where() << "\n" << source << out;
        unlink(path.c_str());
    }
    removeFolder(folder);
#endif
}
