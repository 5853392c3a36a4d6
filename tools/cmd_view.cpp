// tessara view: a virtual IDN projector that draws what it receives, live
// on a page and to PNG files.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "idnproto.h"
#include "view/PngFile.h"
#include "view/ViewDevice.h"
#include "view/PageEvent.h"
#include "view/ViewServer.h"
#include "commands.h"

using namespace beamview;

namespace {

// Set by the signal handler, by --for and by a failed PNG write; the run ends through this one
// flag.
std::atomic<bool> g_stop{false};
void onStop(int) { g_stop = true; }

// Accepts only text that is a number to its last character. The range test is written as a
// negation so that "nan", which strtod reads, is refused too. On failure *out keeps its default.
bool number(const char* text, double lo, double hi, double* out) {
    char* end = nullptr;
    double v = strtod(text, &end);
    if (!*text || *end || !(v >= lo && v <= hi)) return false;
    *out = v;
    return true;
}

bool endpoint(std::string text, uint32_t* ip, uint16_t* port) {
    if (text.find(':') == std::string::npos) text = "127.0.0.1:" + text;
    std::string why;
    return idntool::parseEndpoint(text, 0, ip, port, &why);
}

std::string dotted(uint32_t ip) {
    char b[20];
    snprintf(b, sizeof b, "%u.%u.%u.%u", ip >> 24, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
    return b;
}

}  // namespace

int cmdView(int argc, char** argv) {
    std::string device, http, pngDir;
    double every = 1000, size = 512, seconds = -1, services = 1;
    bool blanked = false, wantHttp = false;
    ViewSettings settings;
    // A value option whose value is missing or out of range fails its own branch and falls through
    // to the "bad argument" one, because it starts with a dash. number() stores the value while
    // the condition is tested, so the branch only steps over it.
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        bool more = i + 1 < argc;
        if (a == "--http") {
            wantHttp = true;
            // The address is optional, and any next word without a dash is taken for it. In
            // "--http 7255" the 7255 is the page's address and the device is still missing, so the
            // device goes before a bare --http.
            if (more && argv[i + 1][0] != '-') http = argv[++i];
        } else if (a == "--png" && more) {
            pngDir = argv[++i];
        } else if (a == "--every" && more && number(argv[i + 1], 10, 3600000, &every)) {
            i++;
        } else if (a == "--size" && more && number(argv[i + 1], 16, 4096, &size)) {
            i++;
        } else if (a == "--for" && more && number(argv[i + 1], 0, 1e7, &seconds)) {
            i++;
        } else if (a == "--services" && more && number(argv[i + 1], 1, 255, &services)) {
            i++;
        } else if (a == "--name" && more && argv[i + 1][0] && strlen(argv[i + 1]) <= 20) {
            settings.name = argv[++i];
        } else if (a == "--blanked") {
            blanked = true;
        } else if (a[0] == '-' || !device.empty()) {
            fprintf(stderr, "tessara view: bad argument %s (see tessara view --help)\n", a.c_str());
            return 2;
        } else {
            device = a;
        }
    }
    uint32_t ip, httpIP;
    uint16_t port, httpPort;
    if (device.empty() || !endpoint(device, &ip, &port)) {
        fprintf(stderr, "tessara view needs [HOST:]PORT of the device (see --help)\n");
        return 2;
    }
    // httpIP and httpPort are set only here, so they may be read only when wantHttp is true.
    if (wantHttp && !endpoint(http.empty() ? "8080" : http, &httpIP, &httpPort)) {
        fprintf(stderr, "tessara view: bad --http address %s\n", http.c_str());
        return 2;
    }
    if (!pngDir.empty()) {
        struct stat st;
        // mkdir makes just the last directory of the path; its parent must exist.
        if (stat(pngDir.c_str(), &st) != 0 && mkdir(pngDir.c_str(), 0777) != 0) {
            fprintf(stderr, "tessara view: cannot create %s: %s\n", pngDir.c_str(), strerror(errno));
            return 1;
        }
    }
    settings.services = (unsigned)services;

    ViewDevice view(settings);
    std::string why;
    // Exit code 3 means the device or the page could not be started, 2 bad arguments and 1 trouble
    // with files.
    if (!view.open(ip, port, &why)) return fprintf(stderr, "tessara view: %s\n", why.c_str()), 3;
    printf("view: IDN device \"%s\" at %s:%u, laser services 1-%u\n", settings.name.c_str(), dotted(ip).c_str(),
           view.port(), settings.services);
    std::unique_ptr<ViewServer> server;
    if (wantHttp) {
        server.reset(new ViewServer);
        if (!server->start(dotted(httpIP), httpPort, &why)) return fprintf(stderr, "tessara view: %s\n", why.c_str()), 3;
        printf("view: page at http://%s:%u/\n", dotted(httpIP).c_str(), server->port());
    }
    // When output goes to a pipe or file these lines would otherwise sit in the buffer for the
    // whole run.
    fflush(stdout);

    signal(SIGINT, onStop);
    signal(SIGTERM, onStop);
    int64_t start = nowUS(), nextPng = start + (int64_t)(every * 1000);
    // The point count of each channel at its last picture, indexed by channel ID, which must stay
    // below 64.
    uint64_t drawnPoints[64] = {};
    BeamRaster raster((unsigned)size);
    int result = 0;
    view.run(g_stop, [&](ViewDevice& v) {
        int64_t now = nowUS();
        if (server) server->publish(pageEvent(v));
        // Once a stop is requested pictures are due whatever the time, so points received since
        // the last round still get drawn.
        if (!pngDir.empty() && (now >= nextPng || g_stop)) {
            nextPng += (int64_t)(every * 1000);
            // After a long gap the missed rounds are skipped, not made up: due at 1000 ms but
            // reached at 3500, the next would be 2000 and is moved to 4500.
            if (nextPng < now) nextPng = now + (int64_t)(every * 1000);
            for (BeamChannel& c : v.channels) {
                // A channel without new points since its last picture gets no further file.
                if (!c.active || c.points == drawnPoints[c.id]) continue;
                drawnPoints[c.id] = c.points;
                // One raster serves all channels, so it must be cleared or the previous channel's
                // picture would show through.
                raster.clear();
                c.draw(&raster, blanked);
                char name[64];
                // The time is in milliseconds, padded with zeros so that names sort by time:
                // channel 3 at 12345678 microseconds gives /ch3-000012345.png.
                snprintf(name, sizeof name, "/ch%u-%09lld.png", c.id, (long long)(c.latestUS / 1000));
                std::string e;
                if (!writePng(pngDir + name, raster.image(), &e)) {
                    fprintf(stderr, "tessara view: %s\n", e.c_str());
                    // A picture that can't be written ends the whole run and turns its exit code
                    // into 1.
                    result = 1;
                    g_stop = true;
                }
            }
        }
        if (seconds >= 0 && now - start >= (int64_t)(seconds * 1e6)) g_stop = true;
    });
    if (server) server->stop();
    fputs(deviceReport(view).c_str(), stdout);
    return result;
}
