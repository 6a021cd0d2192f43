#include "Render/Compositor.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

using namespace VelkoCore;

namespace {

constexpr int W = 200;
constexpr int H = 120;

struct Pixel {
    int r, g, b, a;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p)
{
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

// A bitmap in R, G, B, A order, read back by pixel.
struct Frame {
    int width = W;
    int height = H;
    std::vector<std::uint8_t> rgba;

    Pixel at(int x, int y) const
    {
        const std::uint8_t* p = rgba.data() + (std::size_t(y) * width + x) * 4;
        return {p[0], p[1], p[2], p[3]};
    }
    bool isBlack(int x, int y) const
    {
        Pixel p = at(x, y);
        return p.r <= 2 && p.g <= 2 && p.b <= 2 && p.a == 255;
    }
};

::testing::AssertionResult near(Pixel actual, Pixel expected, int tolerance = 3)
{
    if (std::abs(actual.r - expected.r) <= tolerance && std::abs(actual.g - expected.g) <= tolerance &&
        std::abs(actual.b - expected.b) <= tolerance && std::abs(actual.a - expected.a) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual << " is not " << expected;
}

// Premultiplied colour (r, g, b) at coverage a over opaque black.
Pixel overBlack(double r, double g, double b, double a)
{
    return {int(std::lround(r * a * 255)), int(std::lround(g * a * 255)), int(std::lround(b * a * 255)), 255};
}

RenderSpec makeRenderSpec(int width = W, int height = H, double scale = 1.0, double smoothing = 0)
{
    RenderSpec renderSpec;
    renderSpec.width = width;
    renderSpec.height = height;
    renderSpec.pointSize = {width / 2.0, height / 2.0}; // k = 2
    renderSpec.cursor.scale = scale;
    renderSpec.cursor.smoothing = smoothing;
    return renderSpec;
}

InputTracks cursorAt(double x, double y, std::int64_t buttons = 0,
                     std::optional<std::string> shape = std::nullopt)
{
    InputTracks tracks;
    tracks.cursor = {{0, x, y, buttons, shape}, {10, x, y, buttons, shape}};
    return tracks;
}

Frame render(const Compositor& compositor, double time)
{
    const RenderSpec& renderSpec = compositor.renderSpec();
    return {renderSpec.width, renderSpec.height, compositor.renderRGBA(nullptr, time)};
}

// Overlays only, over an opaque mid-grey picture, so black shapes show.
Frame overlaysOnGrey(const Compositor& compositor, double time, double grey = 0.5)
{
    const int width = compositor.renderSpec().width;
    const int height = compositor.renderSpec().height;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, grey, grey, grey);
    cairo_paint(cr);
    compositor.drawOverlays(cr, time);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    Frame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    argbToRGBA(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface),
               frame.rgba.data(), width * 4, width, height);
    cairo_surface_destroy(surface);
    return frame;
}

RGBAImage solid(int width, int height, Pixel top, Pixel bottom)
{
    RGBAImage image{width, height, {}};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Pixel& p = y < height / 2 ? top : bottom;
            image.pixels.insert(image.pixels.end(),
                                {std::uint8_t(p.r), std::uint8_t(p.g), std::uint8_t(p.b), std::uint8_t(p.a)});
        }
    }
    return image;
}

} // namespace

TEST(CompositorTest, WithoutTracksOrPictureTheFrameIsOpaqueBlack)
{
    Compositor compositor(makeRenderSpec(), std::nullopt, {});
    std::vector<std::uint8_t> rgba = compositor.renderRGBA(nullptr, 0.5);
    ASSERT_EQ(rgba.size(), std::size_t(W) * H * 4);
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        ASSERT_EQ((std::vector<int>{rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]}),
                  (std::vector<int>{0, 0, 0, 255}))
            << "pixel " << i / 4;

    std::optional<RGBAImage> image = compositor.renderImage(nullptr, 0.5);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, W);
    EXPECT_EQ(image->height, H);
    EXPECT_EQ(image->pixels, rgba);
}

TEST(CompositorTest, UnusableSizeGivesNoBitmap)
{
    Compositor compositor(makeRenderSpec(0, 10), cursorAt(1, 1), {});
    EXPECT_TRUE(compositor.renderRGBA(nullptr, 0).empty());
    EXPECT_FALSE(compositor.renderImage(nullptr, 0));
}

TEST(CompositorTest, PointScaleUsesTheCaptureWidth)
{
    struct Case {
        double pointWidth;
        double expected;
    };
    for (const Case& c : {Case{100, 2}, Case{400, 0.5}, Case{0.5, 200}, Case{0, 200}}) {
        RenderSpec renderSpec = makeRenderSpec();
        renderSpec.pointSize = {c.pointWidth, 60};
        EXPECT_DOUBLE_EQ(Compositor(renderSpec, std::nullopt, {}).pointScale(), c.expected) << c.pointWidth;
    }
}

// A click at point (50, 27) lands at pixel (100, 54) counted from the top: drawing space has its
// origin at the bottom, the bitmap stores the top row first.
TEST(CompositorTest, ClickRingColourRadiusAndTiming)
{
    struct Case {
        const char* name;
        std::int64_t button;
        double cursorScale;
        double age;
        double radius; // pixels; 0 = no ring
    };
    const Case cases[] = {
        {"primary, a quarter second", 0, 1.0, 0.25, 32},
        {"secondary is orange", 1, 1.0, 0.25, 32},
        {"just pressed", 0, 1.0, 0.002, 12.16},
        {"scale 1.25 multiplies by 1.0", 0, 1.25, 0.25, 32},
        {"scale 2 multiplies by 1.6", 0, 2.0, 0.25, 51.2},
        {"scale 0.5 leaves it", 0, 0.5, 0.25, 32},
        {"half a second is over", 0, 1.0, 0.5, 0},
        {"a future click", 0, 1.0, -0.01, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The ring is centred on the cursor path at the press, not on the click's own (10, 10);
        // right after the press the cursor moves to the corner, out of the way.
        InputTracks tracks;
        tracks.cursor = {{0, 50, 27, 0, {}}, {1.0, 50, 27, 0, {}}, {1.001, 95, 55, 0, {}}};
        tracks.clicks = {{1.0, 10, 10, c.button}};
        Compositor compositor(makeRenderSpec(W, H, c.cursorScale), tracks, {});
        const double t = 1.0 + c.age;
        Frame frame = render(compositor, t);

        const int cx = 100, cy = 54;
        if (c.radius == 0) {
            for (int x = 40; x < 97; ++x) // the arrow starts at x = 100
                ASSERT_TRUE(frame.isBlack(x, cy)) << x;
            continue;
        }
        const double p = 2 * c.age;
        const double rgb[3] = {c.button == 1 ? 1.0 : 0.0, c.button == 1 ? 0.58 : 0.48,
                               c.button == 1 ? 0.0 : 1.0};
        // Fill at (1 − p)·0.28, stroke over it at (1 − p)·0.9, 4 px wide (2·k) about the radius.
        const double fill = (1 - p) * 0.28;
        const double stroke = (1 - p) * 0.9;
        const double onRing = stroke + fill * (1 - stroke);
        const int left = int(std::ceil(cx - c.radius)); // the first pixel wholly inside
        // Just inside the radius the stroke lies over the fill, just outside it stands alone.
        EXPECT_TRUE(near(frame.at(left, cy), overBlack(rgb[0], rgb[1], rgb[2], onRing)));
        EXPECT_TRUE(near(frame.at(left - 2, cy), overBlack(rgb[0], rgb[1], rgb[2], stroke)));
        EXPECT_TRUE(near(frame.at(cx, cy - int(c.radius)), overBlack(rgb[0], rgb[1], rgb[2], onRing)));
        EXPECT_TRUE(near(frame.at(cx, cy + int(c.radius)), overBlack(rgb[0], rgb[1], rgb[2], stroke)));
        EXPECT_TRUE(near(frame.at(left + 4, cy), overBlack(rgb[0], rgb[1], rgb[2], fill)));
        EXPECT_TRUE(frame.isBlack(left - 5, cy));
        // Where the ring would be with y counted upwards, there is nothing.
        EXPECT_TRUE(frame.isBlack(cx, H - cy + int(c.radius)));
    }
}

TEST(CompositorTest, ArrowHasItsTipAtTheCursor)
{
    Compositor compositor(makeRenderSpec(), cursorAt(50, 30), {});
    // Tip at pixel (100, 60); the arrow hangs below and to the right of it, z = 36 px.
    Frame grey = overlaysOnGrey(compositor, 1);
    const Pixel white{255, 255, 255, 255};
    const Pixel black{0, 0, 0, 255};
    const Pixel background{128, 128, 128, 255};
    EXPECT_TRUE(near(grey.at(99, 70), white)) << "left edge, stroked white";
    EXPECT_TRUE(near(grey.at(106, 80), black)) << "inside, filled black";
    EXPECT_TRUE(near(grey.at(100, 54), background)) << "nothing above the tip";
    EXPECT_TRUE(near(grey.at(95, 70), background)) << "nothing left of the tip";
    EXPECT_TRUE(near(grey.at(100 + 34, 60 + 28), background)) << "beyond the right wing";
    // The longest point, (0.43, −1.1)·z, reaches about 39 px below the tip.
    EXPECT_FALSE(near(grey.at(115, 95), background, 20));
    EXPECT_TRUE(near(grey.at(115, 103), background));

    Frame black_ = render(compositor, 1);
    EXPECT_TRUE(near(black_.at(99, 70), white));
    EXPECT_TRUE(black_.isBlack(99, 50));
}

TEST(CompositorTest, HaloWhileAButtonIsHeld)
{
    struct Case {
        std::int64_t buttons;
        double scale;
        int offset; // pixels left of the tip
        bool blue;
    };
    const Case cases[] = {
        {0, 1, 12, false}, {1, 1, 12, true},   {2, 1, 12, true},
        {1, 1, 20, false}, {1, 0.5, 12, true}, // radius never below 9·k
        {1, 2, 25, true},                      // 1.6 × 9 × k = 28.8 px
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "buttons " << c.buttons << " scale " << c.scale << " offset " << c.offset);
        Compositor compositor(makeRenderSpec(W, H, c.scale), cursorAt(50, 30, c.buttons), {});
        Frame frame = render(compositor, 1);
        if (c.blue)
            EXPECT_TRUE(near(frame.at(100 - c.offset, 60), overBlack(0, 0.48, 1, 0.25)));
        else
            EXPECT_TRUE(frame.isBlack(100 - c.offset, 60));
    }
}

TEST(CompositorTest, CursorPictureSitsOnItsHotSpotScaled)
{
    struct Case {
        double scale;
    };
    // The shape is 8 × 6 points with its hot spot at (2, 1); the PNG has twice the pixels.
    // Top half red, bottom half green, so an upside-down picture shows.
    const Pixel red{255, 0, 0, 255};
    const Pixel green{0, 255, 0, 255};
    std::map<std::string, RGBAImage> images{{"ab12", solid(16, 12, red, green)}};
    for (double scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        InputTracks tracks = cursorAt(50, 30, 0, "ab12");
        tracks.shapes = {{"ab12", 8, 6, 2, 1}, {"ab12", 30, 30, 0, 0}}; // the first wins
        Compositor compositor(makeRenderSpec(W, H, scale), tracks, images);
        Frame frame = render(compositor, 1);
        const double k = 2;
        const int left = int(std::lround(100 - scale * k * 2));
        const int top = int(std::lround(60 - scale * k * 1));
        const int right = int(std::lround(left + scale * k * 8));
        const int bottom = int(std::lround(top + scale * k * 6));
        const int middle = (top + bottom) / 2;
        // Edge pixels are partly covered after filtering; one pixel in, the colour is exact.
        EXPECT_TRUE(near(frame.at(left, top), {200, 0, 0, 255}, 80));
        EXPECT_TRUE(near(frame.at(right - 1, top), {200, 0, 0, 255}, 80));
        EXPECT_TRUE(near(frame.at(left + 1, middle - 2), red));
        EXPECT_TRUE(near(frame.at(left + 1, middle + 1), green));
        EXPECT_TRUE(near(frame.at(right - 1, bottom - 1), {0, 200, 0, 255}, 80));
        EXPECT_TRUE(near(frame.at(right - 2, bottom - 2), green));
        EXPECT_TRUE(frame.isBlack(left - 2, middle));
        EXPECT_TRUE(frame.isBlack(right + 1, middle));
        EXPECT_TRUE(frame.isBlack(left + 2, top - 2));
        EXPECT_TRUE(frame.isBlack(left + 2, bottom + 1));
    }
}

TEST(CompositorTest, MissingShapeOrPictureFallsBackToTheArrow)
{
    std::map<std::string, RGBAImage> images{{"known", solid(4, 4, {255, 0, 0, 255}, {255, 0, 0, 255})}};
    struct Case {
        const char* name;
        std::optional<std::string> sampleShape;
        std::vector<CursorShape> shapes;
    };
    const Case cases[] = {
        {"no shape id", std::nullopt, {{"known", 4, 4, 0, 0}}},
        {"shape without picture", "other", {{"other", 4, 4, 0, 0}}},
        {"picture without shape", "known", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputTracks tracks = cursorAt(50, 30, 0, c.sampleShape);
        tracks.shapes = c.shapes;
        Frame frame = render(Compositor(makeRenderSpec(), tracks, images), 1);
        EXPECT_TRUE(near(frame.at(99, 70), {255, 255, 255, 255}));
        EXPECT_TRUE(frame.isBlack(102, 66)) << "no red picture";
    }
}

TEST(CompositorTest, HiddenCursorDrawsNoCursorRingOrHaloButKeepsCaptions)
{
    InputTracks tracks = cursorAt(50, 30, 1);
    tracks.clicks = {{0.9, 50, 30, 0}};
    tracks.keys = {{0.9, "⌘C"}};
    RenderSpec renderSpec = makeRenderSpec();
    renderSpec.cursor.visible = false;
    renderSpec.showKeys = false;
    Frame frame = render(Compositor(renderSpec, tracks, {}), 1);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_TRUE(frame.isBlack(x, y)) << x << ", " << y;

    renderSpec.showKeys = true;
    frame = render(Compositor(renderSpec, tracks, {}), 1);
    int lit = 0;
    for (int y = 80; y < H; ++y)
        for (int x = 0; x < W; ++x)
            lit += frame.at(x, y).r > 128;
    EXPECT_GT(lit, 10) << "the caption text is drawn";
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < W; ++x)
            ASSERT_TRUE(frame.isBlack(x, y)) << x << ", " << y;
}

TEST(CompositorTest, CursorFollowsTheSmoothedPath)
{
    // A continuous move at the tracker's pace, x = 0, 10, 10.2, 10.4, … 11.2 points every 16 ms:
    // at 0.016 the smoothed x is 6.296 (12.6 px), the raw x is 10 (20 px). The arrow's left edge
    // is stroked white, its inside black.
    InputTracks tracks;
    const double xs[] = {0, 10, 10.2, 10.4, 10.6, 10.8, 11.0, 11.2};
    for (int i = 0; i < 8; ++i)
        tracks.cursor.push_back({0.016 * i, xs[i], 30, 0, {}});
    Frame smooth = overlaysOnGrey(Compositor(makeRenderSpec(W, H, 1, 0.3), tracks, {}), 0.016);
    Frame raw = overlaysOnGrey(Compositor(makeRenderSpec(W, H, 1, 0), tracks, {}), 0.016);
    const Pixel white{255, 255, 255, 255};
    EXPECT_TRUE(near(smooth.at(12, 72), white));
    EXPECT_TRUE(near(smooth.at(16, 72), {0, 0, 0, 255}));
    EXPECT_TRUE(near(raw.at(19, 72), white));
    EXPECT_TRUE(near(raw.at(12, 72), {128, 128, 128, 255}));
}

namespace {

// The vertical extent of the darkened caption box in column x over a grey picture.
struct Box {
    int top = -1, bottom = -1, left = -1, right = -1;
};

Box findBox(const Frame& frame, int column, int row)
{
    Box box;
    for (int y = 0; y < frame.height; ++y) {
        if (frame.at(column, y).r < 120) {
            if (box.top < 0)
                box.top = y;
            box.bottom = y;
        }
    }
    for (int x = 0; x < frame.width; ++x) {
        if (frame.at(x, row).r < 120) {
            if (box.left < 0)
                box.left = x;
            box.right = x;
        }
    }
    return box;
}

} // namespace

TEST(CompositorTest, CaptionBoxPositionAndFade)
{
    // A lone space has no ink, so the box shows evenly: grey × (1 − 0.72·o).
    InputTracks tracks;
    tracks.keys = {{1.0, " "}};
    Compositor compositor(makeRenderSpec(), tracks, {});
    struct Case {
        double age;
        double opacity; // < 0: nothing drawn
    };
    for (const Case& c : {Case{0, 1}, Case{0.5, 1}, Case{1.0, 1}, Case{1.1, 0.5}, Case{1.15, 0.25},
                          Case{1.2, -1}, Case{-0.01, -1}}) {
        SCOPED_TRACE(c.age);
        Frame frame = overlaysOnGrey(compositor, 1.0 + c.age);
        // Font size 12 (min(200, 120) × 0.06 is below 12): the box bottom is 0.06·H = 7.2 px
        // above the lower edge, so row 111 is inside, row 113 outside.
        const Pixel grey{128, 128, 128, 255};
        if (c.opacity < 0) {
            EXPECT_TRUE(near(frame.at(100, 105), grey));
            continue;
        }
        const int shade = int(std::lround(128 * (1 - 0.72 * c.opacity)));
        EXPECT_TRUE(near(frame.at(100, 111), {shade, shade, shade, 255}));
        EXPECT_TRUE(near(frame.at(100, 113), grey));
    }

    Frame frame = overlaysOnGrey(compositor, 1.5);
    Box box = findBox(frame, 100, 104);
    EXPECT_EQ(box.bottom, 112);
    // Height 2·0.35·12 + ascent + descent: between 8.4 + 12 and 8.4 + 18 pixels.
    EXPECT_GE(box.bottom - box.top + 1, 20);
    EXPECT_LE(box.bottom - box.top + 1, 27);
    // Centred, and 2·0.7·12 = 16.8 px wider than the space's advance (a few pixels).
    EXPECT_NEAR(box.left + box.right, W - 1, 1);
    EXPECT_GE(box.right - box.left + 1, 17);
    EXPECT_LE(box.right - box.left + 1, 17 + 8);
}

TEST(CompositorTest, CaptionFontSizeFollowsTheOutput)
{
    InputTracks tracks;
    tracks.keys = {{0, " "}};
    struct Case {
        int width, height;
        double fontSize;
    };
    std::vector<int> heights;
    for (const Case& c : {Case{400, 300, 18}, Case{100, 100, 12}, Case{1000, 600, 36}}) {
        SCOPED_TRACE(c.width);
        RenderSpec renderSpec = makeRenderSpec(c.width, c.height);
        Frame frame = overlaysOnGrey(Compositor(renderSpec, tracks, {}), 0.5);
        Box box = findBox(frame, c.width / 2, int(c.height - 0.06 * c.height - 0.93 * c.fontSize));
        const double bottom = c.height - 0.06 * c.height;
        EXPECT_NEAR(box.bottom + 1, bottom, 1);
        const double height = box.bottom - box.top + 1;
        // 0.7 of the font size in padding, and DejaVu Sans's ascent + descent, 1.164 em.
        EXPECT_NEAR(height, c.fontSize * (0.7 + 1.164), 2);
        EXPECT_NEAR(box.right - box.left + 1, 1.4 * c.fontSize + 0.318 * c.fontSize, 2);
    }
}

TEST(CompositorTest, OnlyTheLatestKeyIsShown)
{
    InputTracks tracks;
    tracks.keys = {{0, "W"}, {0.3, "MMMMMM"}};
    Compositor compositor(makeRenderSpec(), tracks, {});
    auto width = [&](double t) {
        Box box = findBox(overlaysOnGrey(compositor, t), 100, 111);
        return box.right - box.left + 1;
    };
    const int first = width(0.29);
    const int second = width(0.3);
    EXPECT_GT(first, 17);
    EXPECT_GT(second, first + 30) << "the later caption replaces the earlier at once";
    EXPECT_EQ(width(1.4), second) << "not combined with the earlier text";
    // At 1.1 s old (t = 1.4) the opacity is 0.5.
    EXPECT_TRUE(near(overlaysOnGrey(compositor, 1.4).at(100, 111), {82, 82, 82, 255}));
    EXPECT_TRUE(near(overlaysOnGrey(compositor, 1.55).at(100, 111), {128, 128, 128, 255}));
}

TEST(CompositorTest, CaptionsHaveNoMissingGlyphs)
{
    Compositor compositor(makeRenderSpec(), std::nullopt, {});
    for (const char* text : {"⌘空格", "⇧⌘Z", "⌥⇥", "⌃⎋", "⌘⌫", "⌦", "↩", "←→↑↓", "A"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(compositor.unknownGlyphCount(text), 0);
    }
    EXPECT_GT(compositor.unknownGlyphCount("\xEE\x80\x80"), 0) << "a private-use character is missing";

    InputTracks tracks;
    tracks.keys = {{0, "⌘空格"}};
    Frame frame = render(Compositor(makeRenderSpec(), tracks, {}), 0.5);
    int lit = 0;
    for (int y = 85; y < 113; ++y)
        for (int x = 0; x < W; ++x)
            lit += frame.at(x, y).r > 200;
    EXPECT_GT(lit, 25);
}

TEST(CompositorTest, DrawingFromSeveralThreadsGivesTheSameFrames)
{
    InputTracks tracks = cursorAt(50, 30, 1);
    tracks.clicks = {{0.2, 50, 30, 0}};
    tracks.keys = {{0, "⇧⌘Z"}, {0.3, "⌘空格"}};
    Compositor compositor(makeRenderSpec(), tracks, {});
    std::vector<std::vector<std::uint8_t>> expected;
    for (int i = 0; i < 8; ++i)
        expected.push_back(compositor.renderRGBA(nullptr, i * 0.1));
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4);
    for (int n = 0; n < 4; ++n) {
        threads.emplace_back([&, n] {
            for (int round = 0; round < 5; ++round)
                for (int i = 0; i < 8; ++i)
                    mismatches[n] += compositor.renderRGBA(nullptr, i * 0.1) != expected[i];
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST(CompositorTest, SwizzleBetweenCairoAndRGBA)
{
    // Odd width and padded rows: Cairo pixels (r 1, g 0.5, b 0.25, a 1) and a half-transparent
    // premultiplied blue become R, G, B, A bytes.
    const int width = 3, height = 2;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 0.5, 0.25);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 1, 0.5);
    cairo_rectangle(cr, 2, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    const std::uint8_t* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);

    std::vector<std::uint8_t> rgba(std::size_t(width) * height * 4 + 8, 0xEE);
    argbToRGBA(data, stride, rgba.data(), width * 4, width, height);
    Frame frame{width, height, rgba};
    EXPECT_TRUE(near(frame.at(0, 0), {255, 128, 64, 255}, 1));
    EXPECT_TRUE(near(frame.at(1, 1), {255, 128, 64, 255}, 1));
    EXPECT_TRUE(near(frame.at(2, 1), {0, 0, 128, 128}, 1));
    EXPECT_EQ(rgba[width * height * 4], 0xEE) << "nothing written past the bitmap";

    std::vector<std::uint8_t> back(std::size_t(stride) * height);
    rgbaToARGB(rgba.data(), width * 4, back.data(), stride, width, height);
    for (int y = 0; y < height; ++y)
        EXPECT_TRUE(
            std::equal(back.begin() + y * stride, back.begin() + y * stride + width * 4, data + y * stride));

    std::vector<std::uint8_t> inPlace(data, data + std::size_t(stride) * height);
    argbToRGBA(inPlace.data(), stride, inPlace.data(), stride, width, height);
    for (int y = 0; y < height; ++y)
        EXPECT_TRUE(std::equal(inPlace.begin() + y * stride, inPlace.begin() + y * stride + width * 4,
                               rgba.begin() + y * width * 4));
    cairo_surface_destroy(surface);
}
