#include "Exporter.h"

#include "Export/ExportCompositor.h"
#include "Export/ExportError.h"
#include "Export/MovieWriters.h"
#include "Export/SizeTarget.h"
#include "Export/WebPWriter.h"
#include "GIF/GIFEncoder.h"
#include "Model/BlockingQueue.h"
#include "Model/Error.h"
#include "Model/Worker.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"
#include "Timeline/Timeline.h"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <exception>
#include <mutex>
#include <thread>

namespace VelkoCore::Exporter {
namespace {

// How well frames compress is known only once some are: as soon as the first is stored its size
// stands for every frame, so a render the temporary folder cannot hold fails after a frame or
// two instead of after filling the folder. The running average is checked again
// every 64 frames, when the picture turns out busier than it began.
void checkProjectedRoom(const FrameStore::Writer& writer, std::size_t slots)
{
    const auto written = static_cast<std::size_t>(writer.count());
    if (written != 1 && written % 64 != 0)
        return;
    const std::uint64_t perSlot = writer.storedBytes() / written;
    FrameStore::checkRoom(writer.directory(), perSlot * (slots - written));
}

// Renders the distinct instants into the writer's slots, in ascending order. Three stages overlap:
// this thread decodes (the reader belongs to one thread), one worker draws (the frames of one
// reader are scaled from one thread at a time) and one hands the slots in order to `consume`
// (the frame store's writer, or a GIF stream that encodes as the render goes). At 1080p each
// stage costs about the same, so overlapping them roughly halves a render. At most three output
// bitmaps exist at once, however long the movie.
using SlotConsumer = std::function<void(std::span<const std::uint8_t> bitmap)>;

void renderSlots(FrameReader& reader, const Compositor& compositor, const std::vector<double>& instants,
                 Size out, const SlotConsumer& consume, const Progress& progress, const std::stop_token& stop)
{
    using Bitmap = std::vector<std::uint8_t>;
    struct Picture {
        double time;
        std::shared_ptr<const VideoFrame> frame;
    };
    const std::size_t bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4;
    BlockingQueue<Picture> toDraw(2);
    BlockingQueue<Bitmap> toWrite(1);
    BlockingQueue<Bitmap> spare(3);
    for (int i = 0; i < 3; ++i)
        (void)spare.push(Bitmap(bytes)); // room for all three: cannot fail

    std::mutex failureLock;
    std::exception_ptr failure;
    std::atomic<bool> failed = false;
    const auto fail = [&](std::exception_ptr error) {
        {
            std::lock_guard lock(failureLock);
            if (!failure)
                failure = std::move(error);
        }
        failed = true;
        toDraw.abort();
        toWrite.abort();
        spare.abort();
    };

    // A worker left joinable (the second one failed to start) asks its stage to stop on the way
    // out, and the stage ends the queues so that the join cannot wait for ever.
    const auto abortOnStop = [&](std::stop_token token) {
        return std::stop_callback(token, [&] {
            toDraw.abort();
            toWrite.abort();
            spare.abort();
        });
    };
    Worker drawer([&](std::stop_token token) {
        const auto aborting = abortOnStop(token);
        try {
            while (std::optional<Picture> picture = toDraw.pop()) {
                std::optional<Bitmap> bitmap = spare.pop();
                if (!bitmap)
                    return;
                compositor.renderInto(bitmap->data(), picture->frame.get(), picture->time);
                picture.reset(); // give the decoder its frame back early
                if (!toWrite.push(std::move(*bitmap)))
                    return;
            }
            toWrite.close();
        } catch (...) {
            fail(std::current_exception());
        }
    });
    Worker slotWriter([&](std::stop_token token) {
        const auto aborting = abortOnStop(token);
        try {
            std::size_t written = 0;
            while (std::optional<Bitmap> bitmap = toWrite.pop()) {
                consume(*bitmap);
                ++written;
                if (!spare.push(std::move(*bitmap)))
                    return; // aborted: the failure is on its way
                if (progress)
                    progress(static_cast<double>(written) / static_cast<double>(instants.size()));
            }
        } catch (...) {
            fail(std::current_exception());
        }
    });

    try {
        for (const double t : instants) {
            checkStop(stop);
            if (failed)
                break;
            std::shared_ptr<const VideoFrame> frame = reader.image(t);
            // Null only when not one picture of the movie could be decoded: an export of black
            // frames would pass a damaged or empty file off as a success.
            if (!frame)
                throw VideoError::noDecodableFrame();
            if (!toDraw.push(Picture{t, std::move(frame)}))
                break;
        }
        toDraw.close();
    } catch (...) {
        fail(std::current_exception());
    }
    // Joined here, not by the destructors, which would stop the stages before they drain.
    drawer.join();
    slotWriter.join();
    if (failure)
        std::rethrow_exception(failure);
}
} // namespace

void checkOutputSize(const Project& project, const ExportSettings& settings)
{
    const Size size = project.outputSize(settings);
    if (size.width > maxOutputSide)
        throw ExportError::tooLarge("pixelWidth", project.pixelWidth, maxOutputSide);
    if (size.height > maxOutputSide)
        throw ExportError::tooLarge("pixelHeight", project.pixelHeight, maxOutputSide);
}

Inputs Inputs::load(const ProjectBundle& bundle)
{
    VideoSource video = VideoSource::load(bundle.videoURL());
    std::optional<InputTracks> tracks = bundle.loadTracks();
    return Inputs{bundle, std::move(video), std::move(tracks), bundle.loadCursorImages()};
}

std::vector<OutputFrame> outputFrames(const Inputs& inputs, const Project& project,
                                      const ExportSettings& settings)
{
    const std::vector<double> activity =
        inputs.tracks ? inputs.tracks->activityTimes() : std::vector<double>{};
    return Timeline::frames(inputs.video.duration, inputs.video.frameTimes, activity, project.edits,
                            settings.fps);
}

namespace {

// What a render visits: slot k is the k-th distinct instant, and output frame j shows slot
// order[j] for durations[j].
struct RenderPlan {
    Size out;
    std::vector<double> instants;
    std::vector<int> order;
    std::vector<double> durations;

    // True when the output frames show the slots in the order they are rendered, so that they
    // can be consumed as they come (not for reversed or ping-pong loops).
    bool inRenderOrder() const { return std::is_sorted(order.begin(), order.end()); }
};

RenderPlan planRender(const Inputs& inputs, const Project& project, const ExportSettings& settings,
                      std::optional<Size> size)
{
    const std::vector<OutputFrame> frames = outputFrames(inputs, project, settings);
    if (frames.empty())
        throw ExportError::noFrames();
    RenderPlan plan;
    if (!size)
        checkOutputSize(project, settings);
    plan.out = size ? *size : project.outputSize(settings);
    if (plan.out.width <= 0 || plan.out.height <= 0)
        throw ExportError::noFrames();

    // Slot k holds the k-th distinct instant. Visiting them in ascending order keeps the reader
    // moving forward, also for reversed loops, and the return half of a ping-pong costs nothing.
    plan.instants.reserve(frames.size());
    for (const OutputFrame& frame : frames)
        plan.instants.push_back(frame.sourceTime);
    std::sort(plan.instants.begin(), plan.instants.end());
    plan.instants.erase(std::unique(plan.instants.begin(), plan.instants.end()), plan.instants.end());

    plan.order.reserve(frames.size());
    plan.durations.reserve(frames.size());
    for (const OutputFrame& frame : frames) {
        const auto slot = std::lower_bound(plan.instants.begin(), plan.instants.end(), frame.sourceTime);
        plan.order.push_back(static_cast<int>(slot - plan.instants.begin()));
        plan.durations.push_back(frame.duration);
    }
    return plan;
}

std::unique_ptr<FrameStore> renderStore(const Inputs& inputs, const Project& project, RenderPlan plan,
                                        const Progress& progress, const std::stop_token& stop)
{
    const Compositor compositor = makeCompositor(inputs, project, plan.out, true);
    // The writer's file has no name: whatever happens below, nothing is left behind.
    FrameStore::Writer writer;
    FrameReader reader = inputs.video.makeReader();
    const std::size_t slots = plan.instants.size();
    renderSlots(
        reader, compositor, plan.instants, plan.out,
        [&](std::span<const std::uint8_t> bitmap) {
            writer.append(bitmap);
            checkProjectedRoom(writer, slots);
        },
        progress, stop);
    writer.close();
    return std::make_unique<FrameStore>(std::move(writer), plan.out.width, plan.out.height,
                                        std::move(plan.order), std::move(plan.durations));
}

// The part of an attempt's progress that the size search gives to rendering.
constexpr double renderShare = 0.4;

// Output frame by output frame: the bitmap and how long it is shown.
using FrameSink = std::function<void(std::span<const std::uint8_t> bitmap, double duration)>;

// Renders straight into an encoder (a GIF stream, a WebP animation), each output frame handed on
// as soon as it is drawn: no frame store, and the encoding overlaps the render. The plan must be
// in render order. Both progress callbacks follow the slots.
void renderStream(const Inputs& inputs, const Project& project, const RenderPlan& plan, const FrameSink& sink,
                  const Progress& renderProgress, const Progress& encodeProgress, const std::stop_token& stop)
{
    assert(plan.inRenderOrder());
    const Compositor compositor = makeCompositor(inputs, project, plan.out, true);
    FrameReader reader = inputs.video.makeReader();
    std::size_t next = 0; // the first output frame not yet handed to the stream
    std::size_t slot = 0;
    renderSlots(
        reader, compositor, plan.instants, plan.out,
        [&](std::span<const std::uint8_t> bitmap) {
            // A slot shown by several output frames in a row (a rate above the movie's) is
            // handed over once per frame, as the store would have read it back.
            for (; next < plan.order.size() && plan.order[next] == static_cast<int>(slot); ++next)
                sink(bitmap, plan.durations[next]);
            ++slot;
        },
        [&](double p) {
            // Rendering and encoding finish together here: the attempt's share of the bar is
            // walked through once, the render's part of it first, then the encoder's.
            if (p < renderShare) {
                if (renderProgress)
                    renderProgress(p / renderShare);
            } else if (encodeProgress) {
                encodeProgress((p - renderShare) / (1 - renderShare));
            }
        },
        stop);
}

} // namespace

std::unique_ptr<FrameStore> render(const Inputs& inputs, const Project& project,
                                   const ExportSettings& settings, std::optional<Size> size,
                                   const Progress& progress, std::stop_token stop)
{
    return renderStore(inputs, project, planRender(inputs, project, settings, size), progress, stop);
}

namespace {

// The fastest frame rate a GIF can play: its delays are whole centiseconds, 2 at the least.
constexpr std::int64_t gifMaxFps = 50;

// The size search over GIF attempts, each one encoded into memory or, given a destination,
// streamed into a file beside it as its batches are encoded.
GIFResult searchGIF(const Inputs& inputs, const Project& project,
                    const std::optional<ExportSettings>& requested, const std::filesystem::path* destination,
                    const Progress& progress, std::stop_token stop)
{
    ExportSettings settings = requested.value_or(project.exportSettings);
    // GIF delays are whole centiseconds and players show anything under 2 cs as 10 cs, so a GIF
    // cannot show more than 50 frames a second: a faster timeline would play slow (60 fps gave
    // 2 cs frames, 20 % slow). The search starts from, and reports, the rate the file really has.
    settings.fps = std::min(settings.fps, gifMaxFps);
    const auto attempt = [&](const ExportSettings& current, const Progress& renderProgress,
                             const Progress& encodeProgress) {
        SizeTarget::AttemptOutput out;
        // Made first, so that an output folder that cannot take the file fails before the render.
        // Without a target the one attempt is the export, written straight into a stream
        // destination; a size search keeps its attempts aside and the chosen one is copied in.
        if (destination)
            out.file = std::make_shared<AsideFile>(
                *destination, settings.maxBytes ? AsideFile::Writing::aside : AsideFile::Writing::straight);
        GIFOptions options;
        options.quality = current.quality;
        options.loopCount = static_cast<int>(std::clamp<std::int64_t>(settings.loopCount, 0, 65535));
        // A movie's colours change from scene to scene; a screen recording's stay put.
        options.globalPalette = project.source.kind != CaptureSource::Kind::video;
        RenderPlan plan = planRender(inputs, project, current, std::nullopt);
        out.width = plan.out.width;
        out.height = plan.out.height;
        out.frameCount = static_cast<int>(plan.order.size());
        const auto write = [&](std::span<const std::uint8_t> bytes) {
            out.file->write(bytes);
            out.byteCount += static_cast<std::int64_t>(bytes.size());
        };
        // Local palettes in render order: each frame is encoded as soon as it and the one before
        // it are drawn. A global palette needs every frame's colours first, and reversed or
        // ping-pong loops show the slots out of render order; those go through the store.
        if (out.file && !options.globalPalette && plan.inRenderOrder()) {
            GIFEncoder::Stream stream(plan.out.width, plan.out.height, options, write);
            renderStream(
                inputs, project, plan,
                [&](std::span<const std::uint8_t> bitmap, double duration) { stream.add(bitmap, duration); },
                renderProgress, encodeProgress, stop);
            stream.finish();
            return out;
        }
        // The store, and with it the frame file, is released as soon as this attempt is encoded.
        const std::unique_ptr<FrameStore> store =
            renderStore(inputs, project, std::move(plan), renderProgress, stop);
        if (out.file) {
            GIFEncoder::encode(*store, options, write, encodeProgress, stop);
        } else {
            out.data = GIFEncoder::encode(*store, options, encodeProgress, stop);
            out.byteCount = static_cast<std::int64_t>(out.data.size());
        }
        return out;
    };
    return SizeTarget::search(settings, attempt, progress, stop);
}

// The GIF of gif() streamed into a file beside `destination` (result.file, byteCount) as it is
// encoded, for the caller to commit: nothing proportional to the recording's length stays in
// memory. The file goes unless committed; an output folder it cannot be made in fails before
// any rendering.
GIFResult gifFile(const Inputs& inputs, const Project& project,
                  const std::optional<ExportSettings>& requested, const std::filesystem::path& destination,
                  const Progress& progress, std::stop_token stop)
{
    return searchGIF(inputs, project, requested, &destination, progress, stop);
}

// An animated WebP through the same size search as a GIF: the same plan, the same attempts,
// each one encoded by libwebp into a file beside `destination`. Millisecond delays need no
// frame-rate cap. Frames in render order are encoded as they are drawn; reversed and ping-pong
// loops go through the store, as for a GIF.
GIFResult webpFile(const Inputs& inputs, const Project& project, const ExportSettings& settings,
                   const std::filesystem::path& destination, const Progress& progress, std::stop_token stop)
{
    const auto attempt = [&](const ExportSettings& current, const Progress& renderProgress,
                             const Progress& encodeProgress) {
        SizeTarget::AttemptOutput out;
        // As for a GIF: only a size search keeps its attempts aside from a stream destination.
        out.file = std::make_shared<AsideFile>(destination, settings.maxBytes ? AsideFile::Writing::aside
                                                                              : AsideFile::Writing::straight);
        RenderPlan plan = planRender(inputs, project, current, std::nullopt);
        out.width = plan.out.width;
        out.height = plan.out.height;
        out.frameCount = static_cast<int>(plan.order.size());
        WebPAnimation animation(plan.out.width, plan.out.height, current.quality, settings.loopCount);
        if (plan.inRenderOrder()) {
            renderStream(
                inputs, project, plan,
                [&](std::span<const std::uint8_t> bitmap, double duration) {
                    animation.add(bitmap, duration);
                },
                renderProgress, encodeProgress, stop);
        } else {
            const std::unique_ptr<FrameStore> store =
                renderStore(inputs, project, std::move(plan), renderProgress, stop);
            std::vector<std::uint8_t> scratch;
            for (int i = 0; i < store->count(); ++i) {
                checkStop(stop);
                animation.add(store->rgba(i, scratch), store->duration(i));
                if (encodeProgress)
                    encodeProgress(static_cast<double>(i + 1) / store->count());
            }
        }
        checkStop(stop);
        const std::vector<std::uint8_t> bytes = animation.finish();
        out.file->write(bytes);
        out.byteCount = static_cast<std::int64_t>(bytes.size());
        return out;
    };
    return SizeTarget::search(settings, attempt, progress, stop);
}

} // namespace

GIFResult gif(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& requested,
              const Progress& progress, std::stop_token stop)
{
    return searchGIF(inputs, project, requested, nullptr, progress, stop);
}

namespace {

// What each output format runs; a writer returns the settings it used (the size search may
// lower them) and the size it wrote.
using FormatWriter = Exported (*)(const Inputs&, const Project&, const ExportSettings&,
                                  const std::filesystem::path&, const Progress&, std::stop_token);

struct FormatEntry {
    ExportFormat format;
    FormatWriter write;
};

constexpr FormatEntry formatWriters[] = {
    {ExportFormat::gif,
     [](const Inputs& inputs, const Project& project, const ExportSettings& settings,
        const std::filesystem::path& destination, const Progress& progress, std::stop_token stop) {
         GIFResult result = gifFile(inputs, project, settings, destination, progress, stop);
         checkStop(stop);
         const std::int64_t size = result.file->commit();
         return Exported{result.settings, size};
     }},
    {ExportFormat::mp4,
     [](const Inputs& inputs, const Project& project, const ExportSettings& settings,
        const std::filesystem::path& destination, const Progress& progress, std::stop_token stop) {
         return Exported{settings, mp4(inputs, project, settings, destination, progress, stop)};
     }},
    {ExportFormat::apng,
     [](const Inputs& inputs, const Project& project, const ExportSettings& settings,
        const std::filesystem::path& destination, const Progress& progress, std::stop_token stop) {
         return Exported{settings, apng(inputs, project, settings, destination, progress, stop)};
     }},
    {ExportFormat::webp,
     [](const Inputs& inputs, const Project& project, const ExportSettings& settings,
        const std::filesystem::path& destination, const Progress& progress, std::stop_token stop) {
         GIFResult result = webpFile(inputs, project, settings, destination, progress, stop);
         checkStop(stop);
         const std::int64_t size = result.file->commit();
         return Exported{result.settings, size};
     }},
};

} // namespace

Exported exportTo(const Inputs& inputs, const Project& project,
                  const std::optional<ExportSettings>& requested, const std::filesystem::path& destination,
                  const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = requested.value_or(project.exportSettings);
    for (const FormatEntry& entry : formatWriters)
        if (entry.format == settings.format)
            return entry.write(inputs, project, settings, destination, progress, std::move(stop));
    return Exported{settings, 0};
}

} // namespace VelkoCore::Exporter
