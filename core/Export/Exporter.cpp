#include "Exporter.h"

#include "Export/MovieWriters.h"
#include "GIF/GIFEncoder.h"
#include "GIF/GIFError.h"
#include "Model/Error.h"
#include "Storage/FileIO.h"
#include "Timeline/Timeline.h"

#include <algorithm>
#include <future>
#include <limits>

namespace VelkoCore::Exporter {
namespace {

void checkStop(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancelledError();
}

} // namespace

Inputs Inputs::load(const ProjectBundle& bundle)
{
    VideoSource video = VideoSource::load(bundle.videoURL());
    std::optional<InputTracks> tracks = bundle.loadTracks();
    return Inputs{bundle, std::move(video), std::move(tracks), bundle.loadCursorImages()};
}

std::vector<OutputFrame> outputFrames(const Inputs& inputs, const Project& project, const ExportSettings& settings)
{
    const std::vector<double> activity = inputs.tracks ? inputs.tracks->activityTimes() : std::vector<double>{};
    return Timeline::frames(inputs.video.duration, inputs.video.frameTimes, activity, project.edits, settings.fps);
}

RenderSpec::PointSize compositorPointSize(const Inputs& inputs, const Project& project)
{
    if (project.source.kind == CaptureSource::Kind::video)
        return {static_cast<double>(inputs.video.pixelWidth), static_cast<double>(inputs.video.pixelHeight)};
    return project.pointSize();
}

Compositor makeCompositor(const Inputs& inputs, const Project& project, Size size, bool showKeys)
{
    RenderSpec spec;
    spec.width = size.width;
    spec.height = size.height;
    spec.pointSize = compositorPointSize(inputs, project);
    spec.cursor = project.edits.cursor;
    spec.showKeys = showKeys && project.edits.keys && project.hasKeyTrack;
    // Overlays belong to recordings whose tracks were taken; a stray "input.json" draws nothing.
    std::optional<InputTracks> tracks = project.hasCursorTrack ? inputs.tracks : std::nullopt;
    return Compositor(spec, std::move(tracks), inputs.cursorImages);
}

std::unique_ptr<FrameStore> render(const Inputs& inputs, const Project& project, const ExportSettings& settings,
                                   std::optional<Size> size, const Progress& progress, std::stop_token stop)
{
    const std::vector<OutputFrame> frames = outputFrames(inputs, project, settings);
    if (frames.empty())
        throw GIFError::noFrames();
    const Size out = size ? *size : project.outputSize(settings);
    if (out.width <= 0 || out.height <= 0)
        throw GIFError::noFrames();
    const Compositor compositor = makeCompositor(inputs, project, out, true);

    // Slot k holds the k-th distinct instant. Visiting them in ascending order keeps the reader
    // moving forward, also for reversed loops, and the return half of a ping-pong costs nothing.
    std::vector<double> instants;
    instants.reserve(frames.size());
    for (const OutputFrame& frame : frames)
        instants.push_back(frame.sourceTime);
    std::sort(instants.begin(), instants.end());
    instants.erase(std::unique(instants.begin(), instants.end()), instants.end());

    // The writer removes its file if anything below throws.
    FrameStore::Writer writer;
    FrameReader reader = inputs.video.makeReader();
    // Two output bitmaps in memory, however long the export: while one is written to the raw file
    // (at 1080p that copy is about a third of the time), the next instant is decoded and drawn
    // into the other. Writes stay in slot order, one at a time.
    const std::size_t bytes = static_cast<std::size_t>(out.width) * static_cast<std::size_t>(out.height) * 4;
    std::vector<std::uint8_t> bitmaps[2] = {std::vector<std::uint8_t>(bytes), std::vector<std::uint8_t>(bytes)};
    // Declared after the writer so that an unfinished write is waited for before the writer goes.
    std::future<void> pending;
    for (std::size_t k = 0; k < instants.size(); ++k) {
        checkStop(stop);
        const double t = instants[k];
        std::vector<std::uint8_t>& bitmap = bitmaps[k % 2];
        const std::shared_ptr<const VideoFrame> picture = reader.image(t);
        compositor.renderInto(bitmap.data(), picture.get(), t);
        if (pending.valid())
            pending.get(); // the previous slot is on disk (or its failure is thrown here)
        pending = std::async(std::launch::async, [&writer, &bitmap] { writer.append(bitmap); });
        if (progress)
            progress(static_cast<double>(k + 1) / static_cast<double>(instants.size()));
    }
    if (pending.valid())
        pending.get();
    writer.close();

    std::vector<int> order;
    std::vector<double> durations;
    order.reserve(frames.size());
    durations.reserve(frames.size());
    for (const OutputFrame& frame : frames) {
        const auto slot = std::lower_bound(instants.begin(), instants.end(), frame.sourceTime);
        order.push_back(static_cast<int>(slot - instants.begin()));
        durations.push_back(frame.duration);
    }
    return std::make_unique<FrameStore>(std::move(writer), out.width, out.height, std::move(order),
                                        std::move(durations));
}

GIFResult gif(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& requested,
              const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = requested.value_or(project.exportSettings);
    const auto attempt = [&](const ExportSettings& current, const Progress& renderProgress,
                             const Progress& encodeProgress) {
        SizeTarget::AttemptOutput out;
        // The store, and with it the raw file, is released as soon as this attempt is encoded.
        const std::unique_ptr<FrameStore> store =
            render(inputs, project, current, std::nullopt, renderProgress, stop);
        GIFOptions options;
        options.quality = current.quality;
        options.loopCount = static_cast<int>(std::clamp<std::int64_t>(settings.loopCount, 0, 65535));
        // A movie's colours change from scene to scene; a screen recording's stay put.
        options.globalPalette = project.source.kind != CaptureSource::Kind::video;
        out.data = GIFEncoder::encode(*store, options, encodeProgress, stop);
        out.width = store->width();
        out.height = store->height();
        out.frameCount = store->count();
        return out;
    };
    return SizeTarget::search(settings, attempt, progress, stop);
}

ExportSettings exportTo(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& requested,
                        const std::filesystem::path& destination, const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = requested.value_or(project.exportSettings);
    switch (settings.format) {
    case ExportFormat::gif: {
        GIFResult result = gif(inputs, project, settings, progress, stop);
        checkStop(stop);
        writeFileAtomically(destination, result.data);
        return result.settings;
    }
    case ExportFormat::mp4:
        mp4(inputs, project, settings, destination, progress, stop);
        return settings;
    case ExportFormat::apng:
        apng(inputs, project, settings, destination, progress, stop);
        return settings;
    }
    return settings;
}

} // namespace VelkoCore::Exporter
