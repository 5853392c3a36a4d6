/*
 * Draws decoded beam points into a square RGB image and adds small text and copied images. Both
 * drawing modes, a fading time window and a complete frame, reduce the points to segments between
 * neighbours. A segment maps its ends to pixels and steps along the line, and each step keeps the
 * brighter value per primary. Drawing therefore accumulates until the image is cleared.
 */
#include "BeamRaster.h"

#include <cmath>

namespace beamview {

namespace {

// 5x7 glyphs, one row per byte, bit 4 leftmost.
struct Glyph {
    char c;
    uint8_t rows[7];
};
const Glyph kFont[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}}, {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}}, {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}}, {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}}, {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}}, {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}}, {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}}, {'s', {0x00, 0x00, 0x0E, 0x10, 0x0E, 0x01, 0x1E}},
    {'m', {0x00, 0x00, 0x1A, 0x15, 0x15, 0x11, 0x11}}, {' ', {0, 0, 0, 0, 0, 0, 0}},
};

}  // namespace

// Copies row by row and cuts off what would pass the right or bottom edge.
void Image::blit(const Image& src, unsigned x, unsigned y) {
    for (unsigned row = 0; row < src.height && y + row < height; row++) {
        unsigned n = src.width;
        if (x >= width) return;
        if (x + n > width) n = width - x;
        const uint8_t* from = &src.rgb[(size_t)row * src.width * 3];
        uint8_t* to = &rgb[((size_t)(y + row) * width + x) * 3];
        std::copy(from, from + n * 3, to);
    }
}

void Image::text(unsigned x, unsigned y, const std::string& s, uint8_t r, uint8_t g, uint8_t b, unsigned scale) {
    for (char c : s) {
        const Glyph* glyph = nullptr;
        for (const Glyph& gl : kFont)
            if (gl.c == c) glyph = &gl;
        // A character without a glyph draws nothing but still takes up its space.
        if (glyph)
            for (unsigned row = 0; row < 7 * scale; row++)
                for (unsigned col = 0; col < 5 * scale; col++) {
                    unsigned px = x + col, py = y + row;
                    // Dividing by scale repeats each glyph bit: at scale 2, columns 0 and 1 both
                    // test bit 4, the leftmost.
                    if (px >= width || py >= height || !(glyph->rows[row / scale] & (0x10 >> (col / scale)))) continue;
                    uint8_t* p = &rgb[((size_t)py * width + px) * 3];
                    p[0] = r, p[1] = g, p[2] = b;
                }
        // Five columns and one of spacing, so at scale 2 the next character starts 12 pixels on.
        x += 6 * scale;
    }
}

BeamRaster::BeamRaster(unsigned size) : size_(size) { image_.resize(size, size); }

void BeamRaster::clear() { std::fill(image_.rgb.begin(), image_.rgb.end(), 0); }

// Flips y, as image rows run downwards: (-1, 1) maps to (0, 0) and (0, 0) to the centre. A
// coordinate of exactly 1 in x lands on size_, one past the last column, and plot drops it.
void BeamRaster::pixelOf(const BeamPoint& p, float* x, float* y) const {
    *x = (p.x + 1) * 0.5f * (float)size_;
    *y = (1 - p.y) * 0.5f * (float)size_;
}

void BeamRaster::plot(int x, int y, uint8_t r, uint8_t g, uint8_t b) {
    if (x < 0 || y < 0 || x >= (int)size_ || y >= (int)size_) return;
    uint8_t* p = &image_.rgb[((size_t)y * size_ + (size_t)x) * 3];
    // Taking the maximum instead of the sum keeps crossings from growing brighter and makes the
    // drawing order irrelevant.
    if (r > p[0]) p[0] = r;
    if (g > p[1]) p[1] = g;
    if (b > p[2]) p[2] = b;
}

void BeamRaster::segment(const BeamPoint& a, const BeamPoint& b, float weight, bool blanked) {
    // One dark end makes the whole segment a blanked move, drawn in grey only on request. A lit
    // one takes the colour of its end point b.
    bool lit = a.lit() && b.lit();
    if (!lit && !blanked) return;
    uint8_t r, g, bl;
    if (lit) {
        r = (uint8_t)(b.r * weight), g = (uint8_t)(b.g * weight), bl = (uint8_t)(b.b * weight);
        if (!(r | g | bl)) return;
    } else {
        r = g = bl = (uint8_t)(72 * weight);
    }
    float x0, y0, x1, y1;
    pixelOf(a, &x0, &y0);
    pixelOf(b, &x1, &y1);
    float dx = x1 - x0, dy = y1 - y0;
    // One step per pixel along the longer axis leaves no gaps in the line.
    int steps = (int)std::ceil(std::max(std::fabs(dx), std::fabs(dy)));
    // Bounds the work when an end lies far outside the image.
    if (steps > 4 * (int)size_) steps = 4 * (int)size_;
    for (int i = 0; i <= steps; i++) {
        // Two steps drawn, two left out.
        if (!lit && (i / 2) % 2) continue;  // dotted
        // Coinciding ends give 0 steps and a single dot, so a resting beam still shows.
        float f = steps ? (float)i / (float)steps : 1.0f;
        plot((int)std::floor(x0 + dx * f), (int)std::floor(y0 + dy * f), r, g, bl);
    }
}

void BeamRaster::persistence(const TimedPoint* pts, size_t n, int64_t t, int64_t windowUS, bool blanked) {
    for (size_t i = 1; i < n; i++) {
        int64_t age = t - pts[i].t;
        // Skips points later than t and those that have left the window; a window of 0 never
        // reaches the division.
        if (age < 0 || age >= windowUS) continue;
        // Fades from 1 at age 0 towards 0.25 at the window's end; halfway it is 0.625.
        float weight = 1.0f - 0.75f * (float)age / (float)windowUS;
        segment(pts[i - 1].p, pts[i].p, weight, blanked);
    }
}

void BeamRaster::frame(const TimedPoint* pts, size_t n, bool blanked) {
    // The first point joins to the last, closing the loop as a repeated scan does. A lone point
    // joins to itself and gives a dot.
    for (size_t i = 0; i < n; i++) segment(pts[i ? i - 1 : n - 1].p, pts[i].p, 1.0f, blanked);
}

}  // namespace beamview
