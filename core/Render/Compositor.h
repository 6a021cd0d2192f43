#pragma once

#include "Model/Image.h"
#include "Model/InputTracks.h"
#include "Model/Project.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _cairo cairo_t;

namespace VelkoCore {

class VideoFrame;

struct RenderSpec {
    // The captured area in points, the unit of the input tracks' coordinates.
    struct PointSize {
        double width = 0;
        double height = 0;

        PointSize() = default;
        PointSize(double w, double h) : width(w), height(h) {}
        PointSize(std::pair<double, double> size) : width(size.first), height(size.second) {}

        friend bool operator==(const PointSize&, const PointSize&) = default;
    };

    int width = 0; // output pixels
    int height = 0;
    PointSize pointSize;
    CursorStyle cursor;
    bool showKeys = true;

    friend bool operator==(const RenderSpec&, const RenderSpec&) = default;
};

// Paints output frames: the source picture scaled to the output size, then click rings, the
// cursor and the latest key caption. Built once per render pass; drawing is read-only, so
// several threads may draw at once, each into its own bitmap.
class Compositor {
public:
    Compositor(RenderSpec renderSpec, std::optional<InputTracks> tracks,
               const std::map<std::string, RGBAImage>& cursorImages);
    ~Compositor();
    Compositor(const Compositor&) = delete;
    Compositor& operator=(const Compositor&) = delete;
    Compositor(Compositor&&) noexcept;
    Compositor& operator=(Compositor&&) noexcept;

    const RenderSpec& renderSpec() const { return renderSpec_; }
    // The cursor path drawn (InputTracks::drawnCursor with the style's smoothing); empty
    // without tracks.
    const std::vector<CursorSample>& samples() const { return samples_; }
    const std::optional<InputTracks>& tracks() const { return tracks_; }
    // Points to output pixels, the same factor for both axes.
    double pointScale() const;

    // Paints one frame at source time `time` into cr's target over (0, 0, width, height).
    // A null source leaves the picture black. When the target is a Cairo image surface, the
    // picture is scaled straight into its pixels; any other target gets it through a copy.
    void draw(cairo_t* cr, const VideoFrame* source, double time) const;
    // The same into a Cairo ARGB32 buffer of width × height pixels (native-endian premultiplied
    // B, G, R, A on little-endian machines).
    void draw(std::uint8_t* argb, int strideBytes, const VideoFrame* source, double time) const;
    // Only the rings, cursor and caption, over whatever cr already holds.
    void drawOverlays(cairo_t* cr, double time) const;

    // Paints into rgba (width × height × 4 bytes, R, G, B, A premultiplied, top row first):
    // the renderer passes its frame-store buffer, so a frame costs one draw and one swizzle.
    void renderInto(std::uint8_t* rgba, const VideoFrame* source, double time) const;
    // A new width × height × 4 byte bitmap in R, G, B, A order; all zero when the size is unusable.
    std::vector<std::uint8_t> renderRGBA(const VideoFrame* source, double time) const;
    // The same as an image; none when the size is unusable.
    std::optional<RGBAImage> renderImage(const VideoFrame* source, double time) const;

    // How many characters of text the caption font cannot show (0 when all have a glyph).
    int unknownGlyphCount(const std::string& text) const;

private:
    struct Resources;

    void drawRings(cairo_t* cr, double time) const;
    void drawCursor(cairo_t* cr, const CursorSample& at) const;
    void drawCaption(cairo_t* cr, double time) const;

    RenderSpec renderSpec_;
    std::vector<CursorSample> samples_;
    std::optional<InputTracks> tracks_;
    std::map<std::string, CursorShape> shapes_;
    std::unique_ptr<Resources> resources_; // Cairo surfaces of the cursor pictures, caption font
};

// Converts Cairo ARGB32 pixels (premultiplied, native-endian) into R, G, B, A bytes in one pass.
// src and dst may be the same buffer when the strides are equal.
void argbToRGBA(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                int height);
// The reverse, for handing R, G, B, A pictures to Cairo.
void rgbaToARGB(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                int height);

} // namespace VelkoCore
