// The animated GIF encoder: planning, patch cutting, and the two drivers (a whole provider, or a
// stream of frames) that hand batches of patches to the pool.
#include "GIFEncoder.h"
#include "GIFBatches.h"
#include "GIFPatch.h"
#include "GIFWriter.h"

#include "Model/Error.h"

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <sched.h>

namespace VelkoCore::GIFEncoder {

namespace {

// Canvases hold one 32-bit word per pixel, the frame's own RGBA bytes, so a pixel is compared
// and copied as a word; alpha is carried along but never compared.
using Canvas = std::vector<std::uint32_t>;
using Bytes16 = std::uint8_t __attribute__((vector_size(16)));

std::uint32_t loadPixel(const std::uint8_t* p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The visible-change rule shared by both passes: some channel differs by more than the tolerance.
class ChangeTest {
public:
    explicit ChangeTest(int tolerance) : tolerance_(tolerance) {}

    bool operator()(const std::uint8_t* pixel, std::uint32_t shown) const
    {
        if (tolerance_ == 0)
            return ((loadPixel(pixel) ^ shown) & rgbMask()) != 0;
        std::uint8_t s[4];
        std::memcpy(s, &shown, 4);
        for (int c = 0; c < 3; ++c) {
            if (std::abs(int{pixel[c]} - int{s[c]}) > tolerance_)
                return true;
        }
        return false;
    }

    // True if any of the four pixels at `pixels` (16 bytes) changes against `shown`. Lets the
    // planning pass skip still regions four pixels at a time.
    bool anyOfFour(const std::uint8_t* pixels, const std::uint32_t* shown) const
    {
        Bytes16 a, b;
        std::memcpy(&a, pixels, 16);
        std::memcpy(&b, shown, 16);
        const Bytes16 diff = (a > b) ? a - b : b - a;
        const Bytes16 over = (diff > static_cast<std::uint8_t>(tolerance_)) & rgbLanes();
        std::uint64_t halves[2];
        std::memcpy(halves, &over, 16);
        return (halves[0] | halves[1]) != 0;
    }

private:
    static std::uint32_t rgbMask()
    {
        const std::uint8_t m[4] = {0xFF, 0xFF, 0xFF, 0x00};
        std::uint32_t v;
        std::memcpy(&v, m, 4);
        return v;
    }
    static Bytes16 rgbLanes()
    {
        return Bytes16{0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0};
    }

    int tolerance_;
};

struct Box {
    int minX = 0, minY = 0, maxX = -1, maxY = -1;
    bool empty() const { return maxX < minX; }
};

// Everything the planning pass carries from frame to frame.
class Planner {
public:
    Planner(int width, int height, int tolerance, ColorHistogram* histogram)
        : width_(width), height_(height), test_(tolerance), histogram_(histogram),
          canvas_(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0)
    {
        const long long area = static_cast<long long>(width) * height;
        // The global histogram samples changed pixels: every 1st, 2nd or 4th by frame area.
        step_ = area <= 150000 ? 1 : area <= 600000 ? 2 : 4;
    }

    // Updates the canvas with the frame's visible changes; returns their bounding box.
    Box visit(const std::uint8_t* rgba, bool first)
    {
        Box box;
        box.minX = width_;
        box.minY = height_;
        sampleCounter_ = 0;
        for (int y = 0; y < height_; ++y) {
            const std::uint8_t* src = rgba + static_cast<std::size_t>(y) * width_ * 4;
            std::uint32_t* shown = canvas_.data() + static_cast<std::size_t>(y) * width_;
            int rowMin = width_, rowMax = -1;
            int x = 0;
            if (!first) {
                for (; x + 4 <= width_; x += 4) {
                    if (test_.anyOfFour(src + x * 4, shown + x))
                        visitPixels(src, shown, x, x + 4, false, rowMin, rowMax);
                }
            }
            visitPixels(src, shown, x, width_, first, rowMin, rowMax);
            if (rowMax >= 0) {
                box.minX = std::min(box.minX, rowMin);
                box.maxX = std::max(box.maxX, rowMax);
                box.minY = std::min(box.minY, y);
                box.maxY = y;
            }
        }
        return box;
    }

private:
    void visitPixels(const std::uint8_t* src, std::uint32_t* shown, int from, int to, bool all, int& rowMin,
                     int& rowMax)
    {
        for (int x = from; x < to; ++x) {
            const std::uint8_t* p = src + x * 4;
            if (!all && !test_(p, shown[x]))
                continue;
            shown[x] = loadPixel(p);
            rowMin = std::min(rowMin, x);
            rowMax = x;
            if (histogram_ && ++sampleCounter_ % step_ == 0)
                histogram_->add(p[0], p[1], p[2], static_cast<std::uint32_t>(step_));
        }
    }

    int width_, height_;
    ChangeTest test_;
    ColorHistogram* histogram_;
    Canvas canvas_;
    int step_ = 1;
    long long sampleCounter_ = 0;
};

// Cuts a plan's rectangle out of its frame against the second canvas, by the planning rule.
Patch cutPatch(const std::uint8_t* rgba, int width, const Plan& plan, bool first, const ChangeTest& test,
               Canvas& canvas)
{
    Patch patch;
    patch.x = plan.x;
    patch.y = plan.y;
    patch.w = plan.w;
    patch.h = plan.h;
    const std::size_t pixels = static_cast<std::size_t>(plan.w) * static_cast<std::size_t>(plan.h);
    patch.rgb.assign(pixels * 3, 0);
    patch.changed.assign(pixels, 0);
    for (int row = 0; row < plan.h; ++row) {
        const std::size_t offset = static_cast<std::size_t>(plan.y + row) * width + plan.x;
        const std::uint8_t* src = rgba + offset * 4;
        std::uint32_t* shown = canvas.data() + offset;
        std::uint8_t* rgb = patch.rgb.data() + static_cast<std::size_t>(row) * plan.w * 3;
        std::uint8_t* changed = patch.changed.data() + static_cast<std::size_t>(row) * plan.w;
        for (int x = 0; x < plan.w; ++x) {
            const std::uint8_t* p = src + x * 4;
            rgb[x * 3] = p[0];
            rgb[x * 3 + 1] = p[1];
            rgb[x * 3 + 2] = p[2];
            if (!first && !test(p, shown[x])) {
                patch.hasUnchanged = true;
                continue;
            }
            shown[x] = loadPixel(p);
            changed[x] = 1;
        }
    }
    return patch;
}

// A batch handed to the pool, and where its patches start among the planned frames.
struct Batch {
    std::size_t first = 0;
    std::vector<Patch> patches;
    std::vector<EncodedFrame> results;
};

// Whether the oldest started batch must be collected before the caller cuts the next one. The
// batches started before the newest stay in flight only while they hold fewer patches than there
// are tasks: with whole 1080p frames (three to a batch) two batches keep six tasks busy, while
// small frames fill one batch beyond the tasks and a second would only hold more memory.
bool mustCollect(const std::deque<Batch>& started, std::size_t tasks)
{
    std::size_t older = 0;
    for (std::size_t b = 0; b + 1 < started.size(); ++b)
        older += started[b].patches.size();
    return started.size() > 1 && older >= tasks;
}

} // namespace

int activeProcessors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        return std::max(1, CPU_COUNT(&set));
    // More CPUs than a cpu_set_t holds: ask with a larger set.
    const int most = 1 << 14;
    cpu_set_t* big = CPU_ALLOC(most);
    if (!big)
        return 1;
    const std::size_t size = CPU_ALLOC_SIZE(most);
    CPU_ZERO_S(size, big);
    int count = 1;
    if (sched_getaffinity(0, size, big) == 0)
        count = std::max(1, CPU_COUNT_S(size, big));
    CPU_FREE(big);
    return count;
}

void encode(const FrameProvider& frames, const GIFOptions& options, const Sink& sink,
            const Progress& progress, std::stop_token stop)
{
    const int width = frames.width();
    const int height = frames.height();
    const int count = frames.count();
    if (width < 1 || height < 1 || count < 1)
        throw GIFError::noFrames();
    const std::size_t frameBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
    const int tolerance = changeTolerance(options.quality);
    std::vector<std::uint8_t> scratch;

    // Planning: what changes visibly against what a viewer currently sees.
    std::optional<ColorHistogram> histogram;
    if (options.globalPalette)
        histogram.emplace();
    std::vector<Plan> plans;
    {
        Planner planner(width, height, tolerance, histogram ? &*histogram : nullptr);
        for (int i = 0; i < count; ++i) {
            checkStop(stop);
            const std::span<const std::uint8_t> rgba = frames.rgba(i, scratch);
            if (rgba.size() < frameBytes)
                throw GIFError::badFrame(i);
            const double duration = frames.duration(i);
            const Box box = planner.visit(rgba.data(), plans.empty());
            if (!box.empty())
                plans.push_back(
                    {i, box.minX, box.minY, box.maxX - box.minX + 1, box.maxY - box.minY + 1, duration});
            else
                plans.back().duration += duration; // folded into the frame still on screen
            if (progress)
                progress(0.35 * (i + 1) / count);
        }
    }

    std::optional<std::vector<PaletteColor>> globalPalette;
    if (histogram) {
        globalPalette =
            Quantizer::palette(*histogram, paletteLimit(options.quality), paletteTolerance(options.quality));
        histogram.reset();
    }

    // Patch encoding, batch by batch: the next batch is cut while the threads encode the one
    // before it (two, when they are few patches; see mustCollect). Batches hold half the limit
    // of patches, two at the least, so that the one being cut and the one being encoded hold
    // no more than one batch of the limit did (a film at 720 px on 6 cores: 93 MB, where whole
    // batches in flight took 101 MB).
    const int processors = activeProcessors();
    const std::size_t limit = static_cast<std::size_t>(batchLimit(processors));
    const std::size_t perBatch = std::max<std::size_t>(2, limit / 2);
    const ChangeTest test(tolerance);
    Canvas canvas(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    std::deque<Batch> started; // before the pool: its threads may still read them while it goes
    PatchPool pool(
        static_cast<int>(std::min<std::size_t>({limit, static_cast<std::size_t>(processors), plans.size()})),
        globalPalette, options);
    // Each batch goes to the sink as soon as it is encoded: memory holds few batches of encoded frames.
    FileWriter file(width, height, globalPalette, options.loopCount, sink);
    const auto collect = [&] {
        pool.finish();
        const Batch& done = started.front();
        for (std::size_t i = 0; i < done.results.size(); ++i)
            file.add(done.results[i], plans[done.first + i].duration);
        const std::size_t e = done.first + done.results.size();
        started.pop_front();
        if (progress)
            progress(e == plans.size() ? 1.0 : 0.35 + 0.65 * static_cast<double>(e) / plans.size());
    };
    for (std::size_t b = 0, e = 0; b < plans.size(); b = e) {
        checkStop(stop);
        e = batchEnd(plans, b, perBatch);
        Batch& batch = started.emplace_back();
        batch.first = b;
        batch.patches.reserve(e - b);
        for (std::size_t p = b; p < e; ++p) {
            const Plan& plan = plans[p];
            const std::span<const std::uint8_t> rgba = frames.rgba(plan.index, scratch);
            // The provider promised the same pixels twice; a short second read must not be
            // read past its end.
            if (rgba.size() < frameBytes)
                throw GIFError::badFrame(plan.index);
            batch.patches.push_back(cutPatch(rgba.data(), width, plan, p == 0, test, canvas));
        }
        pool.start(batch.patches, batch.results);
        while (mustCollect(started, pool.tasks()))
            collect();
    }
    while (!started.empty())
        collect();
    file.finish();
}

struct Stream::State {
    State(int width, int height, const GIFOptions& options, Sink sink)
        : width(width), height(height), options(options),
          frameBytes(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4),
          limit(static_cast<std::size_t>(batchLimit(activeProcessors()))),
          test(changeTolerance(options.quality)),
          planner(width, height, changeTolerance(options.quality), nullptr),
          canvas(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0),
          pool(static_cast<int>(std::min<std::size_t>(limit, static_cast<std::size_t>(activeProcessors()))),
               noPalette, this->options),
          file(width, height, noPalette, options.loopCount, std::move(sink))
    {
    }

    // A planned frame not yet in the file: its duration grows while the frames after it fold in.
    struct Pending {
        double duration;
        std::optional<EncodedFrame> frame; // empty while its patch waits in the batch
    };

    // Hands the batch being filled to the pool.
    void startBatch()
    {
        if (batch.empty())
            return;
        Batch& handed = started.emplace_back();
        handed.first = written + pending.size() - batch.size();
        handed.patches = std::move(batch);
        batch.clear();
        batchArea = 0;
        pool.start(handed.patches, handed.results);
    }

    // Moves the encoded batches, oldest first, into their pending frames: those the threads have
    // finished (and those too small for a thread, encoded here), or all of them with `all`.
    void collect(bool all)
    {
        while (!started.empty() && (all || pool.oldestReady())) {
            pool.finish();
            Batch& done = started.front();
            for (std::size_t i = 0; i < done.results.size(); ++i)
                pending[done.first + i - written].frame = std::move(done.results[i]);
            started.pop_front();
        }
    }

    // Writes the encoded frames whose durations are final: all but the newest plan, or all.
    void flush(bool all)
    {
        while (!pending.empty() && pending.front().frame && (all || pending.size() > 1)) {
            file.add(*pending.front().frame, pending.front().duration);
            pending.pop_front();
            ++written;
        }
    }

    int width, height;
    GIFOptions options;
    std::size_t frameBytes;
    std::size_t limit;
    ChangeTest test;
    Planner planner;
    Canvas canvas;
    const std::optional<std::vector<PaletteColor>> noPalette;
    std::deque<Batch> started; // before the pool: its threads may still read them while it goes
    std::size_t written = 0;   // plans in the file, popped from `pending`
    PatchPool pool;
    FileWriter file;
    std::vector<Patch> batch;
    std::size_t batchArea = 0;
    std::deque<Pending> pending;
    int index = 0;
};

Stream::Stream(int width, int height, const GIFOptions& options, Sink sink)
{
    assert(!options.globalPalette);
    if (width < 1 || height < 1)
        throw GIFError::noFrames();
    state_ = std::make_unique<State>(width, height, options, std::move(sink));
}

Stream::~Stream() = default;

void Stream::add(std::span<const std::uint8_t> rgba, double duration)
{
    State& s = *state_;
    if (rgba.size() < s.frameBytes)
        throw GIFError::badFrame(s.index);
    const bool first = s.index == 0;
    const Box box = s.planner.visit(rgba.data(), first);
    ++s.index;
    if (box.empty()) {
        s.pending.back().duration += duration; // folded into the frame still on screen
        return;
    }
    const Plan plan{s.index - 1, box.minX, box.minY, box.maxX - box.minX + 1, box.maxY - box.minY + 1,
                    duration};
    // Patches go to the threads in small batches, a quarter of encode()'s, as soon as one is
    // full, so that the threads never wait for the caller to fill a large one. What is held,
    // the patches not yet encoded and those being gathered, stays within the limit of encode()'s
    // one batch and twice its pixels: as much memory at small sizes (198 MB on a film at 720 px
    // on 6 cores), and six whole 1080p frames, one per core, at large ones.
    const std::size_t area = static_cast<std::size_t>(plan.w) * static_cast<std::size_t>(plan.h);
    const std::size_t most = std::max<std::size_t>(1, s.limit / 4);
    if (!s.batch.empty() && (s.batch.size() == most || s.batchArea + area > batchPixels / 4))
        s.startBatch();
    s.collect(false);
    const std::size_t patches = s.batch.size() + 1, pixels = s.batchArea + area;
    s.pool.waitForRoom(s.limit > patches ? s.limit - patches : 0,
                       2 * batchPixels > pixels ? 2 * batchPixels - pixels : 0);
    s.collect(false);
    s.batch.push_back(cutPatch(rgba.data(), s.width, plan, first, s.test, s.canvas));
    s.batchArea += area;
    s.pending.push_back({duration, std::nullopt});
    s.flush(false);
}

void Stream::finish()
{
    State& s = *state_;
    if (s.index == 0)
        throw GIFError::noFrames();
    s.startBatch();
    s.collect(true);
    s.flush(true);
    s.file.finish();
}

std::vector<std::uint8_t> encode(const FrameProvider& frames, const GIFOptions& options,
                                 const Progress& progress, std::stop_token stop)
{
    MemoryFile memory;
    encode(frames, options, memory.sink(), progress, stop);
    return memory.take();
}

} // namespace VelkoCore::GIFEncoder
