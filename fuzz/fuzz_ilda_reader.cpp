// ILDA show files from arbitrary bytes: the scanner over the bytes in
// memory (every frame it reports lies inside the file), the point decoder
// over every record it reports, and the whole file played through the
// "ILDA" feed of a reader driver (every projector, projectors 0 and 1;
// once as it is, once looping and repeated from 1.5 s on) into counting
// sink inputs. No input may crash, leave an input or a block behind, or
// fail without a fault text. Run with a memory limit (-rss_limit_mb,
// -malloc_limit_mb): the index grows with the file, never beyond it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "FuzzEnv.h"
#include "shared/ILDAFormat.h"
#include "ShowFuzz.h"

namespace {

class Checker : public ildafile::Visitor {
public:
    explicit Checker(idnfile::MemoryFileAccess& f) : f_(f) {}
    bool palette(const ildafile::SectionHeader& h, int64_t, const uint8_t* rgb, unsigned count,
                 idnfile::ErrorText*) override {
        if (count > 256 || count > h.records) abort();
        palette_ = ildafile::Palette{rgb, count};
        memcpy(rgb_, rgb, 3 * count);
        palette_.rgb = rgb_;
        return true;
    }
    bool frame(const ildafile::SectionHeader& h, int64_t, int64_t recordsFP, unsigned points,
               idnfile::ErrorText*) override {
        unsigned size = ildafile::recordSize(h.format);
        if (!ildafile::isPointFormat(h.format) || points == 0 || points > h.records ||
            (uint64_t)recordsFP + (uint64_t)points * size > f_.size()) {
            fprintf(stderr, "fuzz_ilda_reader: a frame beyond the file\n");
            abort();
        }
        for (unsigned i = 0; i < points; i++) {
            ildafile::Point p = ildafile::decodePoint(f_.data() + recordsFP + (size_t)i * size, h.format, palette_);
            if (p.blanked() && (p.red || p.green || p.blue)) abort();
        }
        return true;
    }

private:
    idnfile::MemoryFileAccess& f_;
    uint8_t rgb_[256 * 3];
    ildafile::Palette palette_ = ildafile::defaultPalette();
};

void checkScanner(const uint8_t* data, size_t size) {
    idnfile::MemoryFileAccess f(data, size);
    Checker c(f);
    ildafile::ScanResult r;
    ildafile::ErrorText err;
    if (ildafile::scan(f, (int64_t)size, c, &r, &err)) {
        if (r.frames == 0 || r.endFP > (int64_t)size) abort();
    } else if (!err.text[0]) {
        fprintf(stderr, "fuzz_ilda_reader: refused without a fault text\n");
        abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    IDD_ENV* env = fuzzenv::get().env;
    uint64_t base = showfuzz::baseBlocks(env, {12u, 200u, 1500u});
    checkScanner(data, size);

    showfuzz::InputFile file(data, size);
    for (const char* settings : {"; pointRate: 200000", "; pointRate: 1000; repeat: 3; loop: true"}) {
        readerharness::Harness h(env);
        showfuzz::playOrFault(env, h, h.openILDA(file.path, settings), 400, "fuzz_ilda_reader");
    }
    showfuzz::expectBlocks(base);
    return 0;
}
