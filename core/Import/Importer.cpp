#include "Import/Importer.h"

#include "Export/Previews.h"
#include "Media/VideoSource.h"
#include "Model/Error.h"
#include "Model/Text.h"
#include "Storage/FileIO.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace VelkoCore::Importer {

namespace {

namespace fs = std::filesystem;

constexpr int longestSide = 720;
constexpr std::int64_t defaultFps = 15;

std::string copyExtension(const fs::path& url)
{
    std::string extension = url.extension().string();
    if (!extension.empty())
        extension.erase(0, 1); // the dot
    return extension.empty() ? "mov" : asciiLowercased(extension);
}

std::int64_t exportFps(double nominalFrameRate)
{
    if (!(nominalFrameRate > 0))
        return defaultFps;
    return std::min<std::int64_t>(defaultFps, std::llround(nominalFrameRate)); // halves away from zero
}

double exportSizeScale(int pixelWidth, int pixelHeight)
{
    const int larger = std::max(pixelWidth, pixelHeight);
    return larger <= longestSide ? 1.0 : static_cast<double>(longestSide) / larger;
}

Project makeProject(const Uuid& id, const fs::path& url, const VideoSource& video)
{
    Project project;
    project.id = id;
    project.title = url.stem().string();
    // The document keeps milliseconds; keeping no more here makes the returned project equal
    // the one read back.
    project.createdAt = std::chrono::floor<std::chrono::milliseconds>(std::chrono::system_clock::now());
    project.duration = video.duration;
    project.pixelWidth = video.pixelWidth;
    project.pixelHeight = video.pixelHeight;
    project.source.kind = CaptureSource::Kind::video;
    project.source.rect = {0, 0, static_cast<double>(video.pixelWidth),
                           static_cast<double>(video.pixelHeight)};
    project.source.scale = 1;
    project.source.originalFileName = url.filename().string();
    project.hasCursorTrack = false;
    project.hasKeyTrack = false;
    project.starred = false;
    // A movie has no pointer or keyboard activity to measure idleness by.
    project.edits.idleTrim = false;
    project.exportSettings.format = ExportFormat::gif;
    project.exportSettings.fps = exportFps(video.nominalFrameRate);
    project.exportSettings.sizeScale = exportSizeScale(video.pixelWidth, video.pixelHeight);
    project.exportSettings.quality = 0.8;
    project.exportSettings.maxBytes.reset();
    project.exportSettings.loopCount = 0;
    return project;
}

// Best effort: an import without a thumbnail is still complete.
void saveThumbnail(const ProjectBundle& bundle, const Project& project)
{
    try {
        if (std::optional<RGBAImage> picture = Exporter::bundleThumbnail(bundle, project))
            bundle.saveThumbnail(*picture);
    } catch (const std::exception&) {
    }
}

} // namespace

std::pair<ProjectBundle, Project> importVideo(const fs::path& url, const Library& library,
                                              std::stop_token stop, Thumbnail thumbnail, Movie movie)
{
    checkStop(stop);
    const VideoSource video = VideoSource::load(url);
    const Uuid id = Uuid::random();
    const ProjectBundle bundle = library.newBundle(id);

    Project project = makeProject(id, url, video);
    try {
        checkStop(stop);
        // Never a move: the user's file stays where it is, as it is.
        placeFile(url, bundle.url() / ("capture." + copyExtension(url)), movie == Movie::link);
        checkStop(stop);
        bundle.save(project);
        checkStop(stop);
        if (thumbnail == Thumbnail::make)
            saveThumbnail(bundle, project);
        checkStop(stop);
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(bundle.url(), ignored);
        throw;
    }
    return {bundle, project};
}

} // namespace VelkoCore::Importer
