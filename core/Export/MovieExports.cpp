// The project-level MP4 and APNG exports: render into a frame store, then hand it to the writer.
#include "Export/Exporter.h"
#include "Export/MovieWriters.h"

namespace VelkoCore::Exporter {

namespace {

// Maps a phase's own 0…1 onto its share of the whole bar.
Progress slice(const Progress& progress, double start, double share)
{
    if (!progress)
        return {};
    return [progress, start, share](double p) { progress(start + share * p); };
}

} // namespace

std::int64_t mp4(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& requested,
                 const std::filesystem::path& destination, const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = requested.value_or(project.exportSettings);
    Size size = project.outputSize(settings);
    // H.264 in 4:2:0 wants even dimensions; render at them rather than crop afterwards.
    size.width &= ~1;
    size.height &= ~1;
    std::unique_ptr<FrameStore> store =
        render(inputs, project, settings, size, slice(progress, 0, 0.5), stop);
    return writeMP4(*store, destination, slice(progress, 0.5, 0.5), stop);
}

std::int64_t apng(const Inputs& inputs, const Project& project,
                  const std::optional<ExportSettings>& requested, const std::filesystem::path& destination,
                  const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = requested.value_or(project.exportSettings);
    std::unique_ptr<FrameStore> store =
        render(inputs, project, settings, std::nullopt, slice(progress, 0, 0.6), stop);
    return writeAPNG(*store, settings.loopCount, destination, slice(progress, 0.6, 0.4), stop);
}

} // namespace VelkoCore::Exporter
