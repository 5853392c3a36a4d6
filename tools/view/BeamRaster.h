// Drawing the beam: lit line segments between successive lit samples into
// an RGB picture, with the persistence of a real beam (what was drawn in
// the last window, fading with its age), blanked moves as faint dotted
// lines when asked; a few characters of text for captions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "BeamDecoder.h"

namespace beamview {

// 8-bit RGB, rows from the top.
struct Image {
    unsigned width = 0, height = 0;
    std::vector<uint8_t> rgb;
    void resize(unsigned w, unsigned h) {
        width = w, height = h;
        rgb.assign((size_t)w * h * 3, 0);
    }
    // Copies src with its top left corner at (x, y), clipped.
    void blit(const Image& src, unsigned x, unsigned y);
    // Digits, '.', ':', '-', 's', 'm', ' ' in a 5x7 font, scale pixels per dot.
    void text(unsigned x, unsigned y, const std::string& s, uint8_t r, uint8_t g, uint8_t b, unsigned scale = 1);
};

// The beam's persistence: what was drawn in the last 1/30 s.
const int64_t kPersistenceUS = 33333;

class BeamRaster {
public:
    explicit BeamRaster(unsigned size);
    unsigned size() const { return size_; }
    void clear();
    // The segment from a to b: lit when b is lit and a is lit, in b's colour
    // scaled by weight (0-1); a blanked move dotted and faint when blanked.
    // The brighter colour wins where segments cross.
    void segment(const BeamPoint& a, const BeamPoint& b, float weight, bool blanked);
    // The beam over points (in time order): the segments whose end lies in
    // the window before t, fading linearly with their age.
    void persistence(const TimedPoint* points, size_t n, int64_t t, int64_t windowUS, bool blanked);
    // A whole frame at full brightness (a projector repeats it).
    void frame(const TimedPoint* points, size_t n, bool blanked);
    const Image& image() const { return image_; }

private:
    void plot(int x, int y, uint8_t r, uint8_t g, uint8_t b);
    void pixelOf(const BeamPoint& p, float* x, float* y) const;

    unsigned size_;
    Image image_;
};

}  // namespace beamview
