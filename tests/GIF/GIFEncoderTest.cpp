#include "GIF/GIFEncoder.h"
#include "ErrorCheck.h"
#include "GIF/GIFBatches.h"
#include "GIF/GIFPatch.h"
#include "GIF/MemoryFrames.h"
#include "GifDecode.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <stdexcept>

using namespace VelkoCore;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr int W = 40, H = 30;

Bytes solid(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    Bytes f(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < f.size(); i += 4) {
        f[i] = r;
        f[i + 1] = g;
        f[i + 2] = b;
        f[i + 3] = 255;
    }
    return f;
}

void setPixel(Bytes& f, int w, int x, int y, std::uint8_t r, std::uint8_t g, std::uint8_t b)
{
    std::uint8_t* p = f.data() + (static_cast<std::size_t>(y) * w + x) * 4;
    p[0] = r;
    p[1] = g;
    p[2] = b;
}

// A varied animation over a fixed set of 40 colours far apart, so that no quality's palette
// merges two of them: moving blocks on a pattern.
std::vector<Bytes> fewColourAnimation(int frames, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::array<std::uint8_t, 3>> colours;
    // A box holding two colours further apart than this is split even at quality 0: one of them
    // lies further than the tolerance from any mean.
    const float apart = 4.0f * GIFEncoder::paletteTolerance(0.0);
    std::mt19937 pick(seed + 1000);
    while (colours.size() < 40) {
        const PaletteColor c{static_cast<std::uint8_t>(pick()), static_cast<std::uint8_t>(pick()),
                             static_cast<std::uint8_t>(pick())};
        if (std::all_of(colours.begin(), colours.end(),
                        [&](const auto& o) { return colorDistance(o[0], o[1], o[2], c) > apart; }))
            colours.push_back({c.r, c.g, c.b});
    }
    std::vector<Bytes> out;
    Bytes f = solid(W, H, 0, 0, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const auto& c = colours[static_cast<std::size_t>((x / 5 + y / 3) % 40)];
            setPixel(f, W, x, y, c[0], c[1], c[2]);
        }
    for (int i = 0; i < frames; ++i) {
        if (i > 0 && i % 4 != 3) { // every fourth frame repeats the previous one
            const int bx = static_cast<int>(rng() % (W - 6)), by = static_cast<int>(rng() % (H - 6));
            const auto& c = colours[rng() % 40];
            for (int y = by; y < by + 1 + static_cast<int>(rng() % 6); ++y)
                for (int x = bx; x < bx + 1 + static_cast<int>(rng() % 6); ++x)
                    setPixel(f, W, x, y, c[0], c[1], c[2]);
        }
        out.push_back(f);
    }
    return out;
}

// Pins the process to the first processor it may use, for as long as it lives.
class OneProcessor {
public:
    OneProcessor()
    {
        CPU_ZERO(&original_);
        if (sched_getaffinity(0, sizeof original_, &original_) != 0)
            ADD_FAILURE() << "sched_getaffinity";
        cpu_set_t one;
        CPU_ZERO(&one);
        for (int c = 0; c < CPU_SETSIZE; ++c)
            if (CPU_ISSET(c, &original_)) {
                CPU_SET(c, &one);
                break;
            }
        if (sched_setaffinity(0, sizeof one, &one) != 0)
            ADD_FAILURE() << "sched_setaffinity";
    }
    ~OneProcessor() { sched_setaffinity(0, sizeof original_, &original_); }
    OneProcessor(const OneProcessor&) = delete;
    OneProcessor& operator=(const OneProcessor&) = delete;

private:
    cpu_set_t original_;
};

Bytes rgbOf(const Bytes& rgba)
{
    Bytes rgb;
    for (std::size_t i = 0; i < rgba.size(); i += 4)
        rgb.insert(rgb.end(), {rgba[i], rgba[i + 1], rgba[i + 2]});
    return rgb;
}

// Frames the encoder keeps, as the viewer shows them: a folded frame extends the one before.
void expectShowsFrames(const VelkoTest::DecodedGif& gif, const std::vector<Bytes>& frames)
{
    std::size_t shown = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Bytes want = rgbOf(frames[i]);
        if (i > 0 && want == rgbOf(frames[i - 1]))
            continue;
        ASSERT_LT(shown, gif.frames.size());
        EXPECT_EQ(gif.frames[shown].picture, want) << "frame " << i;
        ++shown;
    }
    EXPECT_EQ(shown, gif.frames.size());
}

// A provider that counts reads, fails or shortens some, for the error paths.
class TestFrames : public FrameProvider {
public:
    TestFrames(int w, int h, std::vector<Bytes> frames)
        : w_(w), h_(h), frames_(std::move(frames)), reads_(frames_.size())
    {
    }

    int width() const override { return w_; }
    int height() const override { return h_; }
    int count() const override { return static_cast<int>(frames_.size()); }
    double duration(int) const override { return 0.1; }
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const override
    {
        const int read = ++reads_[static_cast<std::size_t>(index)];
        if (index == throwAt)
            throw std::runtime_error("read failed");
        scratch = frames_[static_cast<std::size_t>(index)];
        // Short on the given read: one byte too few, copied into a buffer of exactly that size so
        // that a read past its end shows under the address sanitizer.
        if (index == shortAt && read == shortOnRead)
            scratch.resize(scratch.size() - 1);
        scratch.shrink_to_fit();
        return scratch;
    }

    int shortAt = -1;
    int shortOnRead = 1;
    int throwAt = -1;

private:
    int w_, h_;
    std::vector<Bytes> frames_;
    mutable std::vector<int> reads_;
};

} // namespace

TEST(GIFEncoderTest, PlansFoldAndCropChanges)
{
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        double quality;
        std::vector<std::array<int, 4>> rects;
        std::vector<int> delays;
    };
    const Bytes grey = solid(W, H, 100, 100, 100);
    Bytes dot = grey;
    setPixel(dot, W, 10, 20, 0, 0, 0);
    Bytes plus1 = grey, plus2 = grey;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            setPixel(plus1, W, x, y, 100, 101, 100);
            setPixel(plus2, W, x, y, 100, 102, 100);
        }
    Bytes twoDots = grey;
    setPixel(twoDots, W, 3, 25, 0, 0, 0);
    setPixel(twoDots, W, 30, 2, 0, 0, 0);
    const Case cases[] = {
        {"identical frames fold into one", {grey, grey, grey}, 1.0, {{0, 0, W, H}}, {30}},
        {"a single frame covers everything", {grey}, 1.0, {{0, 0, W, H}}, {10}},
        {"one changed pixel", {grey, dot}, 1.0, {{0, 0, W, H}, {10, 20, 1, 1}}, {10, 10}},
        {"bounding box of scattered changes", {grey, twoDots}, 1.0, {{0, 0, W, H}, {3, 2, 28, 24}}, {10, 10}},
        {"a difference of 1 is a change at quality 1",
         {grey, plus1},
         1.0,
         {{0, 0, W, H}, {0, 0, W, H}},
         {10, 10}},
        {"a difference at the tolerance is not", {grey, plus1}, 0.9, {{0, 0, W, H}}, {20}},
        // Drift of 1 per frame: unseen once, caught when it adds up to 2.
        {"slow drift is caught", {grey, plus1, plus2}, 0.9, {{0, 0, W, H}, {0, 0, W, H}}, {20, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (bool global : {false, true}) {
            SCOPED_TRACE(global);
            const MemoryFrames frames(W, H, c.frames, std::vector<double>(c.frames.size(), 0.1));
            const auto gif =
                VelkoTest::decodeGif(GIFEncoder::encode(frames, GIFOptions{c.quality, 0, global}));
            std::vector<std::array<int, 4>> rects;
            std::vector<int> delays;
            for (const auto& f : gif.frames) {
                rects.push_back({f.x, f.y, f.w, f.h});
                delays.push_back(f.delay);
            }
            EXPECT_EQ(rects, c.rects);
            EXPECT_EQ(delays, c.delays);
            EXPECT_EQ(gif.loopCount, 0);
        }
    }
}

TEST(GIFEncoderTest, ViewerSeesExactlyTheInputWhenThePaletteHoldsEveryColour)
{
    const std::vector<Bytes> input = fewColourAnimation(24, 1);
    const MemoryFrames frames(W, H, input, std::vector<double>(input.size(), 1.0 / 30));
    // 40 colours far apart: every quality's palette holds them all, so every quality is exact.
    for (const auto& [global, q] :
         {std::pair{false, 1.0}, {true, 1.0}, {false, 0.8}, {true, 0.8}, {false, 0.5}, {true, 0.3}}) {
        SCOPED_TRACE(testing::Message() << "global " << global << " quality " << q);
        const Bytes file = GIFEncoder::encode(frames, GIFOptions{q, 2, global});
        const auto gif = VelkoTest::decodeGif(file);
        EXPECT_EQ(gif.width, W);
        EXPECT_EQ(gif.height, H);
        EXPECT_EQ(gif.globalTable, global);
        EXPECT_EQ(gif.loopCount, 2);
        expectShowsFrames(gif, input);
        for (std::size_t i = 0; i < gif.frames.size(); ++i) {
            EXPECT_EQ(gif.frames[i].disposal, 1);
            // With a global palette every frame has the transparent index; with local ones the
            // first frame has nothing to keep.
            if (global || i == 0) {
                EXPECT_EQ(gif.frames[i].transparent.has_value(), global) << i;
            }
        }
    }
}

TEST(GIFEncoderTest, ManyColoursStayWithinTolerance)
{
    // A moving gradient with thousands of colours: every pixel changes every frame.
    const int w = 64, h = 48, n = 6;
    std::vector<Bytes> input;
    for (int t = 0; t < n; ++t) {
        Bytes f = solid(w, h, 0, 0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                setPixel(f, w, x, y, static_cast<std::uint8_t>(x * 3 + t * 7),
                         static_cast<std::uint8_t>(y * 4 + t * 5), static_cast<std::uint8_t>((x + y) * 2));
        input.push_back(f);
    }
    const MemoryFrames frames(w, h, input, std::vector<double>(input.size(), 0.1));
    for (bool global : {false, true}) {
        for (double q : {1.0, 0.7}) {
            SCOPED_TRACE(testing::Message() << "global " << global << " quality " << q);
            const auto gif = VelkoTest::decodeGif(GIFEncoder::encode(frames, GIFOptions{q, 0, global}));
            ASSERT_EQ(gif.frames.size(), input.size());
            for (std::size_t i = 0; i < input.size(); ++i) {
                const Bytes want = rgbOf(input[i]);
                double total = 0;
                int worst = 0;
                for (std::size_t p = 0; p < want.size(); ++p) {
                    const int e = std::abs(int{want[p]} - int{gif.frames[i].picture[p]});
                    total += e;
                    worst = std::max(worst, e);
                }
                // Local palettes fit one frame's colours; a global one spreads over all frames.
                EXPECT_LT(total / static_cast<double>(want.size()), global ? 8.0 : 5.0) << i;
                EXPECT_LT(worst, global ? 40 : 24) << i;
            }
        }
    }
}

TEST(GIFEncoderTest, FailsWithTheFixedMessages)
{
    const Bytes f = solid(4, 4, 1, 2, 3);
    struct Case {
        const char* name;
        int w, h;
        std::vector<Bytes> frames;
        GIFError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {"no frames", 4, 4, {}, GIFError::Kind::noFrames, "没有可导出的画面"},
        {"zero width", 0, 4, {f}, GIFError::Kind::noFrames, "没有可导出的画面"},
        {"zero height", 4, 0, {f}, GIFError::Kind::noFrames, "没有可导出的画面"},
        {"short third frame",
         4,
         4,
         {f, f, Bytes(f.begin(), f.end() - 1)},
         GIFError::Kind::badFrame,
         "第 3 帧数据不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryFrames frames(c.w, c.h, c.frames, std::vector<double>(c.frames.size(), 0.1));
        const auto error = VelkoTest::thrown<GIFError>([&] {
            GIFEncoder::encode(frames, GIFOptions{1.0, 0, true});
        });
        EXPECT_TRUE(error) << "no error";
        if (error) {
            EXPECT_EQ(error->kind(), c.kind);
            EXPECT_EQ(error->message(), c.message);
            EXPECT_STREQ(error->what(), c.message.c_str());
        }
    }
    EXPECT_EQ(GIFError::badFrame(4).message(), "第 5 帧数据不完整");
    EXPECT_EQ(GIFError::badFrame(4).frameIndex(), 4);
}

TEST(GIFEncoderTest, ShortSecondReadFailsCleanly)
{
    std::vector<Bytes> input = fewColourAnimation(6, 2);
    for (int shortAt : {0, 4}) {
        SCOPED_TRACE(shortAt);
        TestFrames frames(W, H, input);
        frames.shortAt = shortAt;
        frames.shortOnRead = 2;
        const auto error = VelkoTest::thrown<GIFError>([&] {
            GIFEncoder::encode(frames, GIFOptions{1.0, 0, false});
        });
        EXPECT_TRUE(error) << "no error";
        if (error) {
            EXPECT_EQ(error->kind(), GIFError::Kind::badFrame);
            EXPECT_EQ(error->frameIndex(), shortAt);
        }
    }
}

TEST(GIFEncoderTest, ProviderErrorsPassThroughUnchanged)
{
    for (int at : {0, 3}) {
        TestFrames frames(W, H, fewColourAnimation(5, 3));
        frames.throwAt = at;
        EXPECT_THROW(GIFEncoder::encode(frames, GIFOptions{1.0, 0, true}), std::runtime_error);
    }
}

TEST(GIFEncoderTest, ProgressRisesToExactlyOne)
{
    // 26 frames, every fourth a repeat: 20 patches. On one processor they go in batches of two,
    // so planning reports 26 steps up to 0.35 and encoding ten steps of 0.065 up to 1.
    const std::vector<Bytes> input = fewColourAnimation(26, 5);
    const MemoryFrames frames(W, H, input, std::vector<double>(input.size(), 0.1));
    std::vector<double> seen;
    Bytes file;
    {
        const OneProcessor pinned;
        file = GIFEncoder::encode(frames, GIFOptions{1.0, 0, true}, [&](double p) { seen.push_back(p); });
    }
    ASSERT_EQ(VelkoTest::decodeGif(file).frames.size(), 20u);
    std::vector<double> expected;
    for (int i = 1; i <= 26; ++i)
        expected.push_back(0.35 * i / 26);
    for (double p : {0.415, 0.48, 0.545, 0.61, 0.675, 0.74, 0.805, 0.87, 0.935})
        expected.push_back(p);
    expected.push_back(1.0);
    ASSERT_EQ(seen.size(), expected.size());
    for (std::size_t i = 0; i < seen.size(); ++i)
        EXPECT_NEAR(seen[i], expected[i], 1e-12) << "report " << i;
    EXPECT_EQ(seen.back(), 1.0);
}

TEST(GIFEncoderTest, BatchLimitIsTwicetheProcessors)
{
    EXPECT_EQ(GIFEncoder::batchLimit(4), 8);
    EXPECT_EQ(GIFEncoder::batchLimit(1), 2);
    EXPECT_GE(GIFEncoder::activeProcessors(), 1);
}

TEST(GIFEncoderTest, CancellationStopsBeforeTheNextFrameOrBatch)
{
    const std::vector<Bytes> input = fewColourAnimation(10, 5);
    const MemoryFrames frames(W, H, input, std::vector<double>(input.size(), 0.1));
    for (int stopAfter : {0, 3, 10}) { // before anything, during planning, before the first batch
        SCOPED_TRACE(stopAfter);
        std::stop_source source;
        int calls = 0;
        if (stopAfter == 0)
            source.request_stop();
        auto progress = [&](double) {
            if (++calls == stopAfter)
                source.request_stop();
        };
        EXPECT_THROW(GIFEncoder::encode(frames, GIFOptions{1.0, 0, true}, progress, source.get_token()),
                     CancelledError);
        EXPECT_EQ(calls, stopAfter);
    }
}

// Frames that change everywhere, enough of them for three full batches of patches large enough
// that every task is woken for each batch: the pool's hand-over runs at full load.
std::vector<Bytes> wholeFrameChanges(int w, int h)
{
    const int frames = 3 * GIFEncoder::batchLimit(GIFEncoder::activeProcessors()) + 1;
    std::vector<Bytes> out;
    for (int i = 0; i < frames; ++i) {
        Bytes f = solid(w, h, 0, 0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                setPixel(f, w, x, y, static_cast<std::uint8_t>((x + i * 7) & 0xF0),
                         static_cast<std::uint8_t>((y * 2 + i * 5) & 0xF0),
                         static_cast<std::uint8_t>(i * 16));
        out.push_back(std::move(f));
    }
    return out;
}

// Each whole-frame change followed by two small ones: batches the threads are woken for queue up
// with batches too small for a thread, which the caller encodes while it waits for the others.
std::vector<Bytes> wholeFramesAndSmallChanges(int w, int h)
{
    std::vector<Bytes> out;
    for (const Bytes& frame : wholeFrameChanges(w, h)) {
        out.push_back(frame);
        Bytes touched = frame;
        for (int k = 1; k <= 2; ++k) {
            for (int y = 0; y < 4; ++y)
                for (int x = 0; x < 6; ++x)
                    setPixel(touched, w, 10 * k + x, 20 + y, 250, static_cast<std::uint8_t>(40 * k), 3);
            out.push_back(touched);
        }
    }
    return out;
}

TEST(GIFEncoderTest, SameBytesWhateverTheNumberOfThreads)
{
    struct Case {
        const char* name;
        int w, h;
        std::vector<Bytes> input;
    };
    const Case cases[] = {
        {"small changes", W, H, fewColourAnimation(30, 6)},
        {"whole frames, every task busy", 192, 128, wholeFrameChanges(192, 128)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MemoryFrames frames(c.w, c.h, c.input, std::vector<double>(c.input.size(), 0.07));
        const GIFOptions options{0.8, 0, false};
        const Bytes all = GIFEncoder::encode(frames, options);
        EXPECT_EQ(GIFEncoder::encode(frames, options), all);

        // On one processor: batches of 2, encoded one after another.
        Bytes single;
        {
            const OneProcessor pinned;
            EXPECT_EQ(GIFEncoder::activeProcessors(), 1);
            single = GIFEncoder::encode(frames, options);
        }
        EXPECT_EQ(single, all);
    }
}

TEST(GIFEncoderTest, GlobalPaletteSamplesChangedPixelsByArea)
{
    // Changed pixels are numbered from 1 in visiting order, and every s-th goes into the
    // histogram, s being 1, 2 or 4 by frame area. Colour i % 4 at number i shows which were taken.
    const std::uint8_t colours[4][3] = {{200, 0, 0}, {0, 200, 0}, {0, 0, 200}, {200, 200, 0}};
    struct Case {
        int w, h;
        std::vector<int> sampled; // colour indices expected in the palette, in bin order
    };
    const Case cases[] = {
        {300, 500, {2, 1, 0, 3}}, // 150000 pixels: every one
        {400, 400, {2, 0}},       // 160000: numbers 2, 4, 6, …
        {800, 800, {0}},          // 640000: numbers 4, 8, …
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.w * c.h);
        Bytes f(static_cast<std::size_t>(c.w) * c.h * 4);
        for (std::size_t i = 0; i < f.size() / 4; ++i) {
            const auto* rgb = colours[(i + 1) % 4];
            f[i * 4] = rgb[0];
            f[i * 4 + 1] = rgb[1];
            f[i * 4 + 2] = rgb[2];
            f[i * 4 + 3] = 255;
        }
        const MemoryFrames frames(c.w, c.h, {f}, {0.1});
        const Bytes file = GIFEncoder::encode(frames, GIFOptions{1.0, 0, true});
        // The global table follows the 13-byte header: check its first entries.
        std::vector<PaletteColor> table;
        for (std::size_t i = 0; i < c.sampled.size(); ++i)
            table.push_back({file[13 + i * 3], file[14 + i * 3], file[15 + i * 3]});
        std::vector<PaletteColor> expected;
        for (int k : c.sampled)
            expected.push_back({colours[k][0], colours[k][1], colours[k][2]});
        EXPECT_EQ(table, expected);
        // Exactly that many colours: the table is the smallest power of two above the count.
        int bits = 1;
        while ((1u << bits) <= c.sampled.size())
            ++bits;
        EXPECT_EQ(file[10], 0xF0 | (bits - 1));
    }
}

namespace {

// Mean SSIM over R, G and B in 8 × 8 windows (stride 4), the usual constants for 8-bit data.
double ssim(const Bytes& a, const Bytes& b, int w, int h)
{
    const double c1 = 6.5025, c2 = 58.5225;
    double total = 0;
    int windows = 0;
    for (int c = 0; c < 3; ++c)
        for (int y = 0; y + 8 <= h; y += 4)
            for (int x = 0; x + 8 <= w; x += 4) {
                double ma = 0, mb = 0, va = 0, vb = 0, cov = 0;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) {
                        const std::size_t p = (static_cast<std::size_t>(y + j) * w + x + i) * 3 + c;
                        ma += a[p];
                        mb += b[p];
                    }
                ma /= 64;
                mb /= 64;
                for (int j = 0; j < 8; ++j)
                    for (int i = 0; i < 8; ++i) {
                        const std::size_t p = (static_cast<std::size_t>(y + j) * w + x + i) * 3 + c;
                        va += (a[p] - ma) * (a[p] - ma);
                        vb += (b[p] - mb) * (b[p] - mb);
                        cov += (a[p] - ma) * (b[p] - mb);
                    }
                va /= 63;
                vb /= 63;
                cov /= 63;
                total += ((2 * ma * mb + c1) * (2 * cov + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
                ++windows;
            }
    return total / windows;
}

// A photo-like clip: smooth tones from a few waves with random phases, fine grain, panning.
std::vector<Bytes> photographicClip(int w, int h, int frames)
{
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> phase(0, 6.283);
    double p[6];
    for (double& v : p)
        v = phase(rng);
    std::vector<Bytes> out;
    for (int t = 0; t < frames; ++t) {
        Bytes f = solid(w, h, 0, 0, 0);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const double u = (x + 3.0 * t) / w, v = (y + 1.0 * t) / h;
                auto tone = [&](double a, double b, int k) {
                    const double s = 0.5 + 0.3 * std::sin(a * 6.1 + p[k]) * std::cos(b * 4.3 + p[k + 1]) +
                                     0.15 * std::sin((a + b) * 17.0 + p[(k + 2) % 6]);
                    const double grain = static_cast<double>(rng() % 9) - 4.0;
                    return static_cast<std::uint8_t>(std::clamp(s * 255.0 + grain, 0.0, 255.0));
                };
                setPixel(f, w, x, y, tone(u, v, 0), tone(v, u, 2), tone(u * 0.7, v * 1.3, 4));
            }
        out.push_back(f);
    }
    return out;
}

} // namespace

// Higher quality never buys a worse picture: SSIM does not fall (beyond 0.002 of noise) and the
// file does not shrink as quality rises, on content with more colours than a palette holds.
TEST(GIFEncoderTest, QualityOnlyGoesUp)
{
    const int w = 96, h = 64;
    const std::vector<Bytes> input = photographicClip(w, h, 6);
    const MemoryFrames frames(w, h, input, std::vector<double>(input.size(), 0.1));
    for (bool global : {false, true}) {
        double lastSSIM = 0;
        std::size_t lastBytes = 0;
        for (int step = 3; step <= 10; ++step) {
            const double q = step / 10.0;
            SCOPED_TRACE(testing::Message() << "global " << global << " quality " << q);
            const Bytes file = GIFEncoder::encode(frames, GIFOptions{q, 0, global});
            const auto gif = VelkoTest::decodeGif(file);
            ASSERT_EQ(gif.frames.size(), input.size());
            double total = 0;
            for (std::size_t i = 0; i < input.size(); ++i)
                total += ssim(gif.frames[i].picture, rgbOf(input[i]), w, h);
            const double score = total / static_cast<double>(input.size());
            EXPECT_GE(score, lastSSIM - 0.002);
            EXPECT_GE(file.size(), lastBytes);
            lastSSIM = std::max(lastSSIM, score);
            lastBytes = std::max(lastBytes, file.size());
        }
    }
}

namespace {

// The panning photograph beside a still two-dimensional ramp: columns from `rampX` on step by at
// most two levels between neighbours, far more tones than a palette shared with the photograph
// can hold one by one.
std::vector<Bytes> photoAndRampClip(int w, int h, int rampX, int frames)
{
    std::vector<Bytes> out = photographicClip(w, h, frames);
    for (int t = 0; t < frames; ++t)
        for (int y = 0; y < h; ++y)
            for (int x = rampX; x < w; ++x)
                setPixel(out[static_cast<std::size_t>(t)], w, x, y,
                         static_cast<std::uint8_t>(40 + (x - rampX) * 3 / 2),
                         static_cast<std::uint8_t>(60 + y * 6 / 5), static_cast<std::uint8_t>(150 - y / 2));
    return out;
}

// Banding as the eye sees it: the largest difference, on any channel, between the mean of an 8 × 8
// block of the picture shown and the same block of the input, over the ramp's inner blocks (its
// border meets the photograph's edge and the palette's extremes). A dither pattern averages out
// within a block; a band edge does not.
double bandingOf(const Bytes& shown, const Bytes& input, int w, int h, int rampX)
{
    double worst = 0;
    for (int by = 8; by + 16 <= h; by += 8)
        for (int bx = rampX + 8; bx + 16 <= w; bx += 8)
            for (int c = 0; c < 3; ++c) {
                double sum = 0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        const std::size_t p = static_cast<std::size_t>(y) * w + x;
                        sum += static_cast<double>(shown[p * 3 + c]) - input[p * 4 + c];
                    }
                worst = std::max(worst, std::abs(sum) / 64.0);
            }
    return worst;
}

} // namespace

// On a photograph beside a smooth ramp: the file never shrinks and SSIM never falls (beyond 0.002)
// as quality rises from 0.3 to 1, and the ramp shows no bands at any of them.
TEST(GIFEncoderTest, QualityOnlyGoesUpAndRampsDoNotBand)
{
    const int w = 128, h = 64, rampX = 64;
    const std::vector<Bytes> input = photoAndRampClip(w, h, rampX, 6);
    const MemoryFrames frames(w, h, input, std::vector<double>(input.size(), 0.1));
    for (bool global : {false, true}) {
        double lastSSIM = 0, lastBanding = 255;
        std::size_t lastBytes = 0;
        for (int step = 3; step <= 10; ++step) {
            const double q = step / 10.0;
            SCOPED_TRACE(testing::Message() << "global " << global << " quality " << q);
            const Bytes file = GIFEncoder::encode(frames, GIFOptions{q, 0, global});
            const auto gif = VelkoTest::decodeGif(file);
            ASSERT_EQ(gif.frames.size(), input.size());
            double total = 0, banding = 0;
            for (std::size_t i = 0; i < input.size(); ++i) {
                total += ssim(gif.frames[i].picture, rgbOf(input[i]), w, h);
                banding = std::max(banding, bandingOf(gif.frames[i].picture, input[i], w, h, rampX));
            }
            const double score = total / static_cast<double>(input.size());
            EXPECT_GE(score, lastSSIM - 0.002);
            EXPECT_GE(file.size(), lastBytes);
            // Bands never widen as quality rises, and the ramp's blocks keep near their tones:
            // within 3.5 levels, and 2 with the frame's own palette of 255 colours (undithered, the
            // palette's steps: 7.2 levels, and 3.2 with 255 colours).
            EXPECT_LE(banding, lastBanding + 0.25);
            EXPECT_LE(banding, !global && q >= 0.6 ? 2.0 : 3.5);
            lastSSIM = std::max(lastSSIM, score);
            lastBytes = std::max(lastBytes, file.size());
            lastBanding = std::min(lastBanding, banding);
        }
    }
}

// A still region of a moving scene stays transparent, even where it lies inside the changed
// rectangle and its pixels flicker by less than the change tolerance.
TEST(GIFEncoderTest, StillRegionOfAMovingSceneIsTransparent)
{
    const int w = 64, h = 24;
    std::mt19937 rng(3);
    const int stillX = 24, stillW = 16; // columns 24…39: a textured block between two movers
    std::vector<Bytes> input;
    for (int t = 0; t < 8; ++t) {
        Bytes f = solid(w, h, 30, 30, 60);
        for (int y = 4; y < 20; ++y)
            for (int x = stillX; x < stillX + stillW; ++x) {
                const int noise = static_cast<int>(rng() % 3) - 1; // ±1: under tolerance 2
                setPixel(f, w, x, y, static_cast<std::uint8_t>(100 + x * 3 + noise),
                         static_cast<std::uint8_t>(50 + y * 5 + noise),
                         static_cast<std::uint8_t>(200 + noise));
            }
        for (int y = 6 + t % 3; y < 14 + t % 3; ++y) { // two squares moving apart on either side
            for (int x = 0; x < 8; ++x) {
                setPixel(f, w, 12 - t + x, y, 250, 200, 0);
                setPixel(f, w, 44 + t + x, y, 0, 220, 90);
            }
        }
        input.push_back(f);
    }
    const MemoryFrames frames(w, h, input, std::vector<double>(input.size(), 0.1));
    for (bool global : {false, true}) {
        SCOPED_TRACE(global);
        const auto gif = VelkoTest::decodeGif(GIFEncoder::encode(frames, GIFOptions{0.8, 0, global}));
        ASSERT_EQ(gif.frames.size(), input.size());
        for (std::size_t i = 1; i < gif.frames.size(); ++i) {
            const VelkoTest::DecodedFrame& f = gif.frames[i];
            ASSERT_TRUE(f.transparent) << i;
            EXPECT_LT(f.x, stillX) << i; // the rectangle spans the still block
            EXPECT_GT(f.x + f.w, stillX + stillW) << i;
            int coded = 0;
            for (int y = std::max(f.y, 4); y < std::min(f.y + f.h, 20); ++y)
                for (int x = stillX; x < stillX + stillW; ++x)
                    coded += f.indices[static_cast<std::size_t>(y - f.y) * f.w + (x - f.x)] != *f.transparent;
            EXPECT_EQ(coded, 0) << i;
        }
    }
}

TEST(GIFEncoderTest, AStreamMakesTheBytesOfTheWholeEncode)
{
    struct Case {
        const char* name;
        int w, h;
        std::vector<Bytes> input;
        double quality;
    };
    const Case cases[] = {
        {"small changes and repeats", W, H, fewColourAnimation(40, 3), 0.8},
        {"exact colours", W, H, fewColourAnimation(12, 4), 1.0},
        {"whole frames over several batches", 192, 128, wholeFrameChanges(192, 128), 0.7},
        {"whole frames between small changes", 192, 128, wholeFramesAndSmallChanges(192, 128), 0.8},
        {"one frame", W, H, fewColourAnimation(1, 5), 0.8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<double> durations;
        for (std::size_t i = 0; i < c.input.size(); ++i)
            durations.push_back(0.05 + 0.01 * static_cast<double>(i % 3));
        const MemoryFrames frames(c.w, c.h, c.input, durations);
        const GIFOptions options{c.quality, 2, false};
        Bytes streamed;
        GIFEncoder::Stream stream(c.w, c.h, options, [&](std::span<const std::uint8_t> bytes) {
            streamed.insert(streamed.end(), bytes.begin(), bytes.end());
        });
        for (std::size_t i = 0; i < c.input.size(); ++i)
            stream.add(c.input[i], durations[i]);
        stream.finish();
        EXPECT_EQ(streamed, GIFEncoder::encode(frames, options));
    }
}

// The stream leaves batches to the threads while it takes the next frames; one that fails or is
// dropped with batches still encoding must stop them without touching freed patches or hanging
// (the sanitizer builds see the former).
TEST(GIFEncoderTest, AStreamStopsCleanlyWithBatchesStillEncoding)
{
    const std::vector<Bytes> input = wholeFrameChanges(192, 128);
    const GIFOptions options{0.8, 0, false};
    const auto ignore = [](std::span<const std::uint8_t>) {};
    for (bool failing : {true, false}) {
        SCOPED_TRACE(failing ? "a short frame" : "dropped unfinished");
        GIFEncoder::Stream stream(192, 128, options, ignore);
        for (const Bytes& frame : input)
            stream.add(frame, 0.1);
        if (failing) {
            EXPECT_THROW(stream.add(solid(192, 127, 1, 2, 3), 0.1), GIFError);
        }
    }
}

TEST(GIFEncoderTest, AStreamRefusesShortFramesAndNoFrames)
{
    const GIFOptions options{0.8, 0, false};
    const auto ignore = [](std::span<const std::uint8_t>) {};
    GIFEncoder::Stream stream(W, H, options, ignore);
    stream.add(solid(W, H, 1, 2, 3), 0.1);
    EXPECT_TRUE(VelkoTest::throwsMessage<GIFError>([&] { stream.add(solid(W, H - 1, 1, 2, 3), 0.1); },
                                                   "第 2 帧数据不完整"))
        << "a short frame was taken";
    GIFEncoder::Stream empty(W, H, options, ignore);
    EXPECT_THROW(empty.finish(), GIFError);
    EXPECT_THROW(GIFEncoder::Stream(0, H, options, ignore), GIFError);
}
