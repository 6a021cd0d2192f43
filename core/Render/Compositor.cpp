#include "Render/Compositor.h"

#include "Media/VideoSource.h"

#include <cairo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace VelkoCore {

namespace {

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using SurfacePtr = std::unique_ptr<cairo_surface_t, SurfaceFree>;
struct CairoFree {
    void operator()(cairo_t* cr) const { cairo_destroy(cr); }
};
using CairoPtr = std::unique_ptr<cairo_t, CairoFree>;
struct GObjectFree {
    void operator()(void* object) const { g_object_unref(object); }
};
using FontMapPtr = std::unique_ptr<PangoFontMap, GObjectFree>;
using ContextPtr = std::unique_ptr<PangoContext, GObjectFree>;
using LayoutPtr = std::unique_ptr<PangoLayout, GObjectFree>;
struct FontDescriptionFree {
    void operator()(PangoFontDescription* d) const { pango_font_description_free(d); }
};
using FontDescriptionPtr = std::unique_ptr<PangoFontDescription, FontDescriptionFree>;

// "sans-serif" is fontconfig's name for the desktop's interface font; DejaVu Sans is named
// after it because Debian always has it, and fontconfig fills in CJK and symbols from the rest.
constexpr const char* captionFamilies = "sans-serif,DejaVu Sans";

constexpr double ringSeconds = 0.5;
constexpr double captionSeconds = 1.2;
constexpr double captionFadeSeconds = 0.2;

struct RGB {
    double r, g, b;
};
constexpr RGB orange{1, 0.58, 0};
constexpr RGB blue{0, 0.48, 1};

// One swizzle for both directions: Cairo keeps a pixel as the native word A<<24|R<<16|G<<8|B,
// our bitmaps keep the bytes R, G, B, A; on little-endian machines that is swapping bytes 0 and 2.
void swizzle(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width, int height,
             bool toRGBA)
{
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* s = src + std::ptrdiff_t(y) * srcStride;
        std::uint8_t* d = dst + std::ptrdiff_t(y) * dstStride;
        int x = 0;
#if defined(__SSE2__)
        // Four pixels at a time with plain SSE2 (every x86-64 has it): the compiler does not
        // vectorise the scalar loop at -O2, and this runs at memory speed instead of 10× slower.
        if constexpr (std::endian::native == std::endian::little) {
            const __m128i keep = _mm_set1_epi32(int(0xFF00FF00u));
            const __m128i low = _mm_set1_epi32(0xFF);
            for (; x + 4 <= width; x += 4) {
                __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 4 * x));
                __m128i q = _mm_or_si128(_mm_and_si128(p, keep),
                                         _mm_or_si128(_mm_and_si128(_mm_srli_epi32(p, 16), low),
                                                      _mm_slli_epi32(_mm_and_si128(p, low), 16)));
                _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 4 * x), q);
            }
        }
#endif
        for (; x < width; ++x) {
            std::uint32_t p;
            std::memcpy(&p, s + 4 * x, 4);
            std::uint32_t q;
            if constexpr (std::endian::native == std::endian::little) {
                q = (p & 0xFF00FF00u) | ((p >> 16) & 0xFFu) | ((p & 0xFFu) << 16);
            } else if (toRGBA) {
                q = (p << 8) | (p >> 24); // A,R,G,B bytes -> R,G,B,A
            } else {
                q = (p >> 8) | (p << 24);
            }
            std::memcpy(d + 4 * x, &q, 4);
        }
    }
}

SurfacePtr surfaceFromImage(const RGBAImage& image)
{
    if (image.empty() || image.pixels.size() < std::size_t(image.width) * image.height * 4)
        return nullptr;
    SurfacePtr surface(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, image.width, image.height));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return nullptr;
    cairo_surface_flush(surface.get());
    rgbaToARGB(image.pixels.data(), image.width * 4, cairo_image_surface_get_data(surface.get()),
               cairo_image_surface_get_stride(surface.get()), image.width, image.height);
    cairo_surface_mark_dirty(surface.get());
    return surface;
}

void setSource(cairo_t* cr, RGB colour, double alpha)
{
    cairo_set_source_rgba(cr, colour.r, colour.g, colour.b, alpha);
}

void circle(cairo_t* cr, double cx, double cy, double r)
{
    cairo_new_sub_path(cr);
    cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
    cairo_close_path(cr);
}

void roundedRectangle(cairo_t* cr, double x, double y, double w, double h, double r)
{
    r = std::min({r, w / 2, h / 2});
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// The caption font size in pixels: 6 % of the shorter output side, at least 12.
double captionFontSize(const RenderSpec& renderSpec)
{
    return std::max(std::min(renderSpec.width, renderSpec.height) * 0.06, 12.0);
}

bool isIdentity(const cairo_matrix_t& m)
{
    return m.xx == 1 && m.yy == 1 && m.xy == 0 && m.yx == 0 && m.x0 == 0 && m.y0 == 0;
}

} // namespace

struct Compositor::Resources {
    std::map<std::string, SurfacePtr> cursors;

    // Pango objects are not thread-safe, so the caption machinery sits behind its own lock;
    // it is built on first use and each distinct caption is shaped once.
    struct Caption {
        LayoutPtr layout;
        double left = 0;  // typographic left edge of the line
        double width = 0; // typographic width
    };
    std::mutex textLock;
    FontMapPtr fontMap;
    ContextPtr context;
    FontDescriptionPtr font;
    double fontSize = 0;
    double ascent = 0;
    double descent = 0;
    std::map<std::string, Caption> captions;

    void prepareText(double size)
    {
        if (context)
            return;
        fontSize = size;
        // A font map of our own: the default one is per thread, and renders may run anywhere.
        fontMap.reset(pango_cairo_font_map_new());
        context.reset(pango_font_map_create_context(fontMap.get()));
        // Unhinted outlines keep the measured geometry independent of the target surface.
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(context.get(), options);
        cairo_font_options_destroy(options);
        pango_context_set_language(context.get(), pango_language_from_string("zh-cn"));

        font.reset(pango_font_description_from_string(captionFamilies));
        pango_font_description_set_absolute_size(font.get(), size * PANGO_SCALE);
        if (PangoFont* loaded = pango_context_load_font(context.get(), font.get())) {
            PangoFontMetrics* metrics = pango_font_get_metrics(loaded, nullptr);
            ascent = double(pango_font_metrics_get_ascent(metrics)) / PANGO_SCALE;
            descent = double(pango_font_metrics_get_descent(metrics)) / PANGO_SCALE;
            pango_font_metrics_unref(metrics);
            g_object_unref(loaded);
        } else {
            ascent = 0.8 * size;
            descent = 0.2 * size;
        }
    }

    const Caption& caption(const std::string& text)
    {
        auto found = captions.find(text);
        if (found != captions.end())
            return found->second;
        Caption c;
        c.layout.reset(pango_layout_new(context.get()));
        pango_layout_set_font_description(c.layout.get(), font.get());
        pango_layout_set_single_paragraph_mode(c.layout.get(), TRUE);
        pango_layout_set_text(c.layout.get(), text.data(), int(text.size()));
        PangoRectangle logical;
        pango_layout_line_get_extents(pango_layout_get_line_readonly(c.layout.get(), 0), nullptr, &logical);
        c.left = double(logical.x) / PANGO_SCALE;
        c.width = double(logical.width) / PANGO_SCALE;
        return captions.emplace(text, std::move(c)).first->second;
    }
};

Compositor::Compositor(RenderSpec renderSpec, std::optional<InputTracks> tracks,
                       const std::map<std::string, RGBAImage>& cursorImages)
    : renderSpec_(renderSpec), tracks_(std::move(tracks)), resources_(std::make_unique<Resources>())
{
    if (tracks_) {
        samples_ = tracks_->drawnCursor(renderSpec_.cursor.smoothing);
        for (const CursorShape& shape : tracks_->shapes)
            shapes_.emplace(shape.id, shape); // the first of a repeated id wins
    }
    for (const auto& [id, image] : cursorImages) {
        if (SurfacePtr surface = surfaceFromImage(image))
            resources_->cursors.emplace(id, std::move(surface));
    }
    if (renderSpec_.showKeys && tracks_ && !tracks_->keys.empty())
        resources_->prepareText(captionFontSize(renderSpec_));
}

Compositor::~Compositor() = default;
Compositor::Compositor(Compositor&&) noexcept = default;
Compositor& Compositor::operator=(Compositor&&) noexcept = default;

double Compositor::pointScale() const
{
    return renderSpec_.width / std::max(renderSpec_.pointSize.width, 1.0);
}

void Compositor::draw(cairo_t* cr, const VideoFrame* source, double time) const
{
    const int w = renderSpec_.width;
    const int h = renderSpec_.height;
    cairo_surface_t* target = cairo_get_group_target(cr);
    bool direct = source && cairo_surface_get_type(target) == CAIRO_SURFACE_TYPE_IMAGE;
    if (direct) {
        // Only a plain whole-bitmap target: user-space (0, 0) must be the first pixel.
        cairo_matrix_t matrix;
        cairo_get_matrix(cr, &matrix);
        double offsetX = 0, offsetY = 0;
        cairo_surface_get_device_offset(target, &offsetX, &offsetY);
        const cairo_format_t format = cairo_image_surface_get_format(target);
        direct = (format == CAIRO_FORMAT_ARGB32 || format == CAIRO_FORMAT_RGB24) &&
                 cairo_image_surface_get_width(target) >= w && cairo_image_surface_get_height(target) >= h &&
                 isIdentity(matrix) && offsetX == 0 && offsetY == 0;
    }
    if (direct) {
        // The scaled picture is opaque and covers every pixel, so no black fill is needed
        // beneath it, and the scaler writes straight into the bitmap.
        cairo_surface_flush(target);
        source->scaleInto(cairo_image_surface_get_data(target), cairo_image_surface_get_stride(target), w, h);
        cairo_surface_mark_dirty_rectangle(target, 0, 0, w, h);
    } else {
        cairo_save(cr);
        cairo_set_source_rgb(cr, 0, 0, 0);
        cairo_rectangle(cr, 0, 0, w, h);
        cairo_fill(cr);
        if (source && w > 0 && h > 0) {
            SurfacePtr picture(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h));
            if (cairo_surface_status(picture.get()) == CAIRO_STATUS_SUCCESS) {
                cairo_surface_flush(picture.get());
                source->scaleInto(cairo_image_surface_get_data(picture.get()),
                                  cairo_image_surface_get_stride(picture.get()), w, h);
                cairo_surface_mark_dirty(picture.get());
                cairo_set_source_surface(cr, picture.get(), 0, 0);
                cairo_rectangle(cr, 0, 0, w, h);
                cairo_fill(cr);
            }
        }
        cairo_restore(cr);
    }
    drawOverlays(cr, time);
}

void Compositor::draw(std::uint8_t* argb, int strideBytes, const VideoFrame* source, double time) const
{
    SurfacePtr surface(cairo_image_surface_create_for_data(argb, CAIRO_FORMAT_ARGB32, renderSpec_.width,
                                                           renderSpec_.height, strideBytes));
    if (cairo_surface_status(surface.get()) != CAIRO_STATUS_SUCCESS)
        return;
    CairoPtr cr(cairo_create(surface.get()));
    if (cairo_status(cr.get()) != CAIRO_STATUS_SUCCESS)
        return;
    draw(cr.get(), source, time);
    cr.reset();
    cairo_surface_finish(surface.get());
}

void Compositor::drawOverlays(cairo_t* cr, double time) const
{
    cairo_save(cr);
    if (renderSpec_.cursor.visible && !samples_.empty()) {
        if (renderSpec_.cursor.clicks)
            drawRings(cr, time);
        if (std::optional<CursorSample> at = InputTracks::sample(samples_, time); at && !at->hidden())
            drawCursor(cr, *at);
    }
    if (renderSpec_.showKeys && tracks_ && !tracks_->keys.empty())
        drawCaption(cr, time);
    cairo_restore(cr);
}

// Cairo's y axis already points down like the tracks', so a track point (x, y) is simply
// (x·k, y·k) here; drawing-space offsets (y up) are negated.
void Compositor::drawRings(cairo_t* cr, double time) const
{
    const double k = pointScale();
    const double grow = renderSpec_.cursor.scale * 0.8 >= 1 ? renderSpec_.cursor.scale * 0.8 : 1.0;
    for (const ClickEvent& click : tracks_->clicks) {
        if (!(click.t <= time && time - click.t < ringSeconds))
            continue;
        double x = click.x;
        double y = click.y;
        if (std::optional<CursorSample> at = InputTracks::sample(samples_, click.t)) {
            x = at->x;
            y = at->y;
        }
        const double p = 2 * (time - click.t);
        const double r = (20 * p + 6) * k * grow;
        const RGB colour = click.button == 1 ? orange : blue;
        cairo_new_path(cr);
        circle(cr, x * k, y * k, r);
        setSource(cr, colour, (1 - p) * 0.28);
        cairo_fill_preserve(cr);
        setSource(cr, colour, (1 - p) * 0.9);
        cairo_set_line_width(cr, std::max(2 * k, 1.0));
        cairo_stroke(cr);
    }
}

void Compositor::drawCursor(cairo_t* cr, const CursorSample& at) const
{
    const double k = pointScale();
    const double s = renderSpec_.cursor.scale;
    const double tipX = at.x * k;
    const double tipY = at.y * k;
    cairo_new_path(cr);
    if (at.b != 0) {
        circle(cr, tipX, tipY, std::max(s * 0.8, 1.0) * 9 * k);
        setSource(cr, blue, 0.25);
        cairo_fill(cr);
    }

    if (at.c) {
        auto shape = shapes_.find(*at.c);
        auto picture = resources_->cursors.find(*at.c);
        if (shape != shapes_.end() && picture != resources_->cursors.end()) {
            const double w = s * k * shape->second.width;
            const double h = s * k * shape->second.height;
            cairo_surface_t* image = picture->second.get();
            const int iw = cairo_image_surface_get_width(image);
            const int ih = cairo_image_surface_get_height(image);
            if (w > 0 && h > 0) {
                cairo_save(cr);
                cairo_translate(cr, tipX - s * k * shape->second.hotX, tipY - s * k * shape->second.hotY);
                cairo_scale(cr, w / iw, h / ih);
                cairo_set_source_surface(cr, image, 0, 0);
                cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
                cairo_rectangle(cr, 0, 0, iw, ih);
                cairo_fill(cr);
                cairo_restore(cr);
            }
            return;
        }
    }

    static constexpr double arrow[][2] = {{0, 0},        {0, -0.98},    {0.26, -0.74}, {0.43, -1.1},
                                          {0.58, -1.03}, {0.42, -0.68}, {0.74, -0.68}};
    const double z = s * k * 18;
    for (const auto& [dx, dy] : arrow)
        cairo_line_to(cr, tipX + dx * z, tipY - dy * z);
    cairo_close_path(cr);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_set_line_width(cr, std::max(z * 0.07, 1.0));
    cairo_stroke(cr);
}

void Compositor::drawCaption(cairo_t* cr, double time) const
{
    const std::vector<KeyEvent>& keys = tracks_->keys;
    const KeyEvent* shown = nullptr;
    for (auto key = keys.rbegin(); key != keys.rend(); ++key) {
        if (key->t <= time && time - key->t < captionSeconds) {
            shown = &*key;
            break;
        }
    }
    if (!shown)
        return;
    const double age = time - shown->t;
    const double opacity = age <= 1 ? 1 : (captionSeconds - age) / captionFadeSeconds;
    const double w = renderSpec_.width;
    const double h = renderSpec_.height;

    std::lock_guard lock(resources_->textLock);
    Resources& text = *resources_;
    text.prepareText(captionFontSize(renderSpec_));
    const Resources::Caption& caption = text.caption(shown->text);
    const double size = text.fontSize;
    const double px = 0.7 * size;
    const double py = 0.35 * size;
    const double boxLeft = (w - caption.width) * 0.5 - px;
    const double boxBottom = 0.06 * h;
    const double boxWidth = caption.width + 2 * px;
    const double boxHeight = 2 * py + text.ascent + text.descent;

    cairo_new_path(cr);
    roundedRectangle(cr, boxLeft, h - boxBottom - boxHeight, boxWidth, boxHeight, 0.3 * boxHeight);
    cairo_set_fill_rule(cr, CAIRO_FILL_RULE_WINDING);
    cairo_set_source_rgba(cr, 0, 0, 0, opacity * 0.72);
    cairo_fill(cr);

    cairo_set_source_rgba(cr, 1, 1, 1, opacity);
    cairo_move_to(cr, boxLeft + px - caption.left, h - (boxBottom + py + text.descent));
    pango_cairo_show_layout_line(cr, pango_layout_get_line_readonly(caption.layout.get(), 0));
    cairo_new_path(cr);
}

void Compositor::renderInto(std::uint8_t* rgba, const VideoFrame* source, double time) const
{
    draw(rgba, renderSpec_.width * 4, source, time);
    argbToRGBA(rgba, renderSpec_.width * 4, rgba, renderSpec_.width * 4, renderSpec_.width,
               renderSpec_.height);
}

std::vector<std::uint8_t> Compositor::renderRGBA(const VideoFrame* source, double time) const
{
    if (renderSpec_.width <= 0 || renderSpec_.height <= 0)
        return {};
    std::vector<std::uint8_t> pixels(std::size_t(renderSpec_.width) * renderSpec_.height * 4);
    renderInto(pixels.data(), source, time);
    return pixels;
}

std::optional<RGBAImage> Compositor::renderImage(const VideoFrame* source, double time) const
{
    if (renderSpec_.width <= 0 || renderSpec_.height <= 0)
        return std::nullopt;
    RGBAImage image{renderSpec_.width, renderSpec_.height, renderRGBA(source, time)};
    return image;
}

int Compositor::unknownGlyphCount(const std::string& text) const
{
    std::lock_guard lock(resources_->textLock);
    resources_->prepareText(captionFontSize(renderSpec_));
    return pango_layout_get_unknown_glyphs_count(resources_->caption(text).layout.get());
}

void argbToRGBA(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                int height)
{
    swizzle(src, srcStride, dst, dstStride, width, height, true);
}

void rgbaToARGB(const std::uint8_t* src, int srcStride, std::uint8_t* dst, int dstStride, int width,
                int height)
{
    swizzle(src, srcStride, dst, dstStride, width, height, false);
}

} // namespace VelkoCore
