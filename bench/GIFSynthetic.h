#pragma once

// Synthetic pictures for the GIF benchmarks: deterministic, made in code, no files.

#include "Model/FrameProvider.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace VelkoBench {

inline std::uint32_t mix(std::uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

// A palette-index raster like a quantised screenshot: flat panels, lines of small "glyphs" with a
// few antialiasing shades, a toolbar.
inline std::vector<std::uint8_t> screenIndices(int w, int h)
{
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            std::uint8_t c = 0;
            if (y < 40)
                c = 1 + (x / 97) % 3;
            else if (x < 200)
                c = 5;
            else {
                const int line = (y - 40) / 18, row = (y - 40) % 18;
                const int glyph = (x - 200) / 9, col = (x - 200) % 9;
                const std::uint32_t g = mix(static_cast<std::uint32_t>(line * 4099 + glyph));
                const bool word =
                    (g & 7) != 0 && (mix(static_cast<std::uint32_t>(line * 131 + glyph / 6)) & 3) != 0;
                if (word && row >= 3 && row < 15 && col < 7 && ((g >> (row + col)) & 1))
                    c = 10 + ((g >> 20) + row) % 6; // glyph body and edge shades
            }
            v[static_cast<std::size_t>(y) * w + x] = c;
        }
    }
    return v;
}

// Uniform random indices: the worst case for LZW.
inline std::vector<std::uint8_t> noisyIndices(int w, int h)
{
    std::vector<std::uint8_t> v(static_cast<std::size_t>(w) * h);
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = static_cast<std::uint8_t>(mix(static_cast<std::uint32_t>(i)) >> 7);
    return v;
}

// RGBA screenshot-like frame: window chrome, text lines scrolled by `scroll` pixels, a cursor.
inline void screenFrame(std::uint8_t* rgba, int w, int h, int scroll, int cursorX, int cursorY)
{
    for (int y = 0; y < h; ++y) {
        std::uint8_t* row = rgba + static_cast<std::size_t>(y) * w * 4;
        for (int x = 0; x < w; ++x) {
            std::uint8_t r = 250, g = 250, b = 250;
            if (y < 28) {
                // Title bar: a soft vertical gradient, a darker edge.
                r = static_cast<std::uint8_t>(246 - y / 2);
                g = static_cast<std::uint8_t>(246 - y / 2);
                b = static_cast<std::uint8_t>(250 - y / 3);
                if (y == 27) {
                    r = 200;
                    g = 200;
                    b = 205;
                }
            } else if (x < 120) {
                r = 40;
                g = 44;
                b = 52;
                if ((y / 22) % 7 == 2) {
                    r = 60;
                    g = 110;
                    b = 200;
                }
                // Sidebar icons: small coloured squares with a shaded edge.
                const int iy = (y - 28) % 22, ix = x - 14;
                if (ix >= 0 && ix < 14 && iy >= 4 && iy < 18) {
                    const std::uint32_t hue = mix(static_cast<std::uint32_t>((y - 28) / 22));
                    const int edge = (ix == 0 || ix == 13 || iy == 4 || iy == 17) ? 40 : 0;
                    r = static_cast<std::uint8_t>(std::max(0, static_cast<int>(hue & 0xFF) - edge));
                    g = static_cast<std::uint8_t>(std::max(0, static_cast<int>((hue >> 8) & 0xFF) - edge));
                    b = static_cast<std::uint8_t>(std::max(0, static_cast<int>((hue >> 16) & 0xFF) - edge));
                }
            } else {
                const int ty = y - 28 + scroll;
                const int line = ty / 18, row = ty % 18;
                const int glyph = (x - 130) / 8, col = (x - 130) % 8;
                const std::uint32_t gbits = mix(static_cast<std::uint32_t>(line * 4099 + glyph));
                const std::uint32_t wordBits = mix(static_cast<std::uint32_t>(line * 131 + glyph / 6));
                const bool word = x >= 130 && (gbits & 7) != 0 && (wordBits & 3) != 0 &&
                                  glyph < 20 + static_cast<int>(mix(static_cast<std::uint32_t>(line)) % 50);
                if (word && row >= 4 && row < 15 && col < 6 && ((gbits >> (row + col)) & 1)) {
                    // Antialiased glyph in one of a few syntax colours: a dark core, lighter edges
                    // blended towards the background.
                    static const std::uint8_t ink[5][3] = {
                        {30, 30, 30}, {170, 40, 160}, {20, 110, 40}, {30, 80, 200}, {190, 90, 20}};
                    const std::uint8_t* c = ink[(wordBits >> 4) % 5];
                    const int coverage = 64 + static_cast<int>((gbits >> (row * 2)) & 3) * 64; // 64…256
                    r = static_cast<std::uint8_t>((c[0] * coverage + 250 * (256 - coverage)) / 256);
                    g = static_cast<std::uint8_t>((c[1] * coverage + 250 * (256 - coverage)) / 256);
                    b = static_cast<std::uint8_t>((c[2] * coverage + 250 * (256 - coverage)) / 256);
                }
            }
            // An image preview in the top right corner: smooth colour with grain.
            const int previewWidth = w / 3, previewHeight = h / 4; // whole pixels
            const int px = x - (w - previewWidth - 20), py = y - 60;
            if (px >= 0 && px < previewWidth && py >= 0 && py < previewHeight) {
                const float fx = static_cast<float>(px) / static_cast<float>(previewWidth);
                const float fy = static_cast<float>(py) / static_cast<float>(previewHeight);
                const int grain = static_cast<int>(mix(static_cast<std::uint32_t>(py * 7919 + px)) % 9) - 4;
                auto ch = [&](float v) {
                    return static_cast<std::uint8_t>(std::clamp(static_cast<int>(v) + grain, 0, 255));
                };
                r = ch(90.0f + 120.0f * fx + 30.0f * std::sin(fy * 9.0f));
                g = ch(140.0f + 60.0f * std::cos(fx * 5.0f + fy * 3.0f));
                b = ch(200.0f - 150.0f * fy);
            }
            row[x * 4] = r;
            row[x * 4 + 1] = g;
            row[x * 4 + 2] = b;
            row[x * 4 + 3] = 255;
        }
    }
    // A 12 × 19 arrow cursor.
    for (int dy = 0; dy < 19; ++dy) {
        for (int dx = 0; dx <= dy * 12 / 19; ++dx) {
            const int x = cursorX + dx, y = cursorY + dy;
            if (x < 0 || y < 0 || x >= w || y >= h)
                continue;
            std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * w + x) * 4;
            const bool edge = dx == 0 || dx == dy * 12 / 19 || dy == 18;
            p[0] = p[1] = p[2] = edge ? 255 : 0;
        }
    }
}

// RGBA photo-like frame: smooth colour fields moving with `t`, plus fine grain.
inline void photoFrame(std::uint8_t* rgba, int w, int h, int t)
{
    const float ft = static_cast<float>(t) * 0.07f;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const float fx = static_cast<float>(x) / static_cast<float>(w);
            const float fy = static_cast<float>(y) / static_cast<float>(h);
            const float a = std::sin(fx * 6.0f + ft) + std::sin(fy * 5.0f - ft * 0.7f);
            const float c = std::cos((fx + fy) * 4.0f + ft * 1.3f);
            const std::uint32_t n = mix(static_cast<std::uint32_t>((y * w + x) * 31 + t * 7919));
            const int grain = static_cast<int>(n % 13) - 6;
            std::uint8_t* p = rgba + (static_cast<std::size_t>(y) * w + x) * 4;
            auto ch = [&](float v) {
                const int i = static_cast<int>(v) + grain;
                return static_cast<std::uint8_t>(i < 0 ? 0 : i > 255 ? 255 : i);
            };
            p[0] = ch(128.0f + 60.0f * a + 40.0f * c);
            p[1] = ch(110.0f + 50.0f * c - 30.0f * a + 60.0f * fy);
            p[2] = ch(90.0f + 70.0f * std::sin(a + c + fx * 3.0f));
            p[3] = 255;
        }
    }
}

// A frame source that draws each frame when asked, so that the encoder's own memory use shows.
class SyntheticFrames : public VelkoCore::FrameProvider {
public:
    enum class Kind { screen, motion };

    SyntheticFrames(Kind kind, int width, int height, int count)
        : kind_(kind), width_(width), height_(height), count_(count)
    {
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    int count() const override { return count_; }
    double duration(int) const override { return 1.0 / 15.0; }
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const override
    {
        scratch.resize(static_cast<std::size_t>(width_) * height_ * 4);
        if (kind_ == Kind::screen) {
            // Text scrolls by a line every tenth frame; the cursor moves every frame.
            const int scroll = (index / 10) * 18;
            const int cx = 300 + static_cast<int>(120.0 * std::sin(index * 0.21));
            const int cy = 200 + static_cast<int>(80.0 * std::cos(index * 0.17));
            screenFrame(scratch.data(), width_, height_, scroll, cx, cy);
        } else {
            photoFrame(scratch.data(), width_, height_, index);
        }
        return scratch;
    }

private:
    Kind kind_;
    int width_, height_, count_;
};

} // namespace VelkoBench
