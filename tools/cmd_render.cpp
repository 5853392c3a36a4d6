// tessara render: pictures of a show file without any network, drawn as
// `tessara view` draws what it receives.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fileio.h"
#include "view/PngFile.h"
#include "view/ShowPictures.h"
#include "commands.h"

using namespace beamview;

namespace {

// Height in pixels of the strip under each picture that holds its time.
const unsigned kCaption = 20;

}  // namespace

// Loads the whole show into memory, picks one channel, and draws it at a list of times into one
// sheet that is written as a PNG. Explicit times and a grid both end up as the same list, so a
// single loop draws either. Bad arguments return 2, and failures with the files or their content
// return 1.
int cmdRender(int argc, char** argv) {
    std::string show, out;
    std::vector<double> times;
    unsigned columns = 0, rows = 0, size = 256;
    int channel = -1;
    bool blanked = false;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // An option that takes a value matches only if an argument follows. As the last word it
        // falls through to the bad argument message.
        bool more = i + 1 < argc;
        char* end = nullptr;
        if (a == "--at" && more) {
            double v = strtod(argv[++i], &end);
            // Refuses an empty value, trailing characters and numbers out of range. Writing the
            // range as a negated test also turns away NaN, for which both comparisons are false.
            if (!*argv[i] || *end || !(v >= 0 && v < 1e7))
                return fprintf(stderr, "tessara render: --at needs seconds, not %s\n", argv[i]), 2;
            times.push_back(v);
        } else if (a == "--sheet" && more) {
            if (sscanf(argv[++i], "%ux%u", &columns, &rows) != 2 || !columns || !rows || columns * rows > 400)
                return fprintf(stderr, "tessara render: --sheet needs COLUMNSxROWS (at most 400 pictures)\n"), 2;
        } else if (a == "--size" && more) {
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 16 || v > 4096) return fprintf(stderr, "tessara render: --size 16-4096\n"), 2;
            size = (unsigned)v;
        } else if (a == "--channel" && more) {
            long v = strtol(argv[++i], &end, 10);
            if (*end || v < 0 || v > 63) return fprintf(stderr, "tessara render: --channel 0-63\n"), 2;
            channel = (int)v;
        } else if (a == "--blanked") {
            blanked = true;
        } else if (a == "-o" && more) {
            out = argv[++i];
        } else if (a[0] == '-' || !show.empty()) {
            // A second name without a dash ends up here too, as only one show can be drawn.
            return fprintf(stderr, "tessara render: bad argument %s (see tessara render --help)\n", a.c_str()), 2;
        } else {
            show = a;
        }
    }
    if (show.empty() || out.empty()) return fprintf(stderr, "tessara render needs SHOW and -o OUT.png (see --help)\n"), 2;
    // columns is nonzero only after --sheet, so it doubles as the sign that a grid was asked for.
    if (!times.empty() && columns) return fprintf(stderr, "tessara render: --at or --sheet, not both\n"), 2;

    // One entry for each channel number from 0 to 63, the range --channel accepts.
    std::vector<ShowChannel> channels(64);
    int64_t durationUS = 0;
    std::string why;
    FILE* f = fopen(show.c_str(), "rb");
    if (!f) return fprintf(stderr, "tessara render: %s: %s\n", show.c_str(), strerror(errno)), 1;
    idnfile::StdioFileAccess file(f);
    fileSeek(f, 0, SEEK_END);
    int64_t length = fileTell(f);
    std::vector<std::string> warnings;
    bool loaded = loadShow(file, length, channels.data(), &durationUS, &why, &warnings);
    // Closed before the result is tested, so a failed load leaves no open file either. Drawing
    // needs only the loaded channels.
    fclose(f);
    for (const std::string& w : warnings) fprintf(stderr, "tessara render: %s: %s\n", show.c_str(), w.c_str());
    if (!loaded) return fprintf(stderr, "tessara render: %s: %s\n", show.c_str(), why.c_str()), 1;
    // Without --channel, the lowest channel that holds points is drawn.
    if (channel < 0)
        for (int i = 0; i < 64 && channel < 0; i++)
            if (!channels[i].points.empty()) channel = i;
    // Covers both a search that found nothing and a requested channel without points. The test for
    // a negative channel must come first, as it guards the index.
    if (channel < 0 || channels[channel].points.empty())
        return fprintf(stderr, "tessara render: %s: no laser samples%s\n", show.c_str(),
                       channel < 0 ? "" : (" on channel " + std::to_string(channel)).c_str()),
               1;
    if (times.empty()) {
        if (!columns) columns = 4, rows = 3;
        unsigned n = columns * rows;
        // Takes the middle of equal slices, which avoids the very start and end of the show: 12
        // pictures of 60 s fall at 2.5, 7.5 and so on up to 57.5 s.
        for (unsigned i = 0; i < n; i++) times.push_back(durationUS * (i + 0.5) / n / 1e6);
    } else {
        // Times from --at form a single row, in the order given.
        columns = (unsigned)times.size(), rows = 1;
    }
    Image sheet;
    // With the defaults, 4 by 3 pictures of 256 pixels make a sheet of 1024 by 828, caption strips
    // included.
    sheet.resize(columns * size, rows * (size + kCaption));
    // One raster serves all pictures, so each must be copied to the sheet before the next is
    // drawn.
    BeamRaster raster(size);
    for (size_t i = 0; i < times.size(); i++) {
        // Fills the grid row by row: with 4 columns and size 256, picture 5 lies at x 256, y 276.
        unsigned x = (unsigned)(i % columns) * size, y = (unsigned)(i / columns) * (size + kCaption);
        // Adding 0.5 rounds to the nearest microsecond; truncation alone could land one too low.
        drawShowAt(channels[channel], (int64_t)(times[i] * 1e6 + 0.5), blanked, &raster);
        sheet.blit(raster.image(), x, y);
        char caption[32];
        snprintf(caption, sizeof caption, "%.3f s", times[i]);
        sheet.text(x + 4, y + size + 3, caption, 200, 200, 200, 2);
    }
    if (!writePng(out, sheet, &why)) return fprintf(stderr, "tessara render: %s\n", why.c_str()), 1;
    printf("render: %s: channel %d, %zu pictures of %s\n", out.c_str(), channel, times.size(), show.c_str());
    return 0;
}
