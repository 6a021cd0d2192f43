#include "Export/Previews.h"

#include "Export/ExportCompositor.h"
#include "Export/Exporter.h"
#include "Timeline/Timeline.h"

#include <algorithm>
#include <map>

namespace VelkoCore::Exporter {

ExportSettings previewSettings(const Project& project, int maxDimension)
{
    ExportSettings settings = project.exportSettings;
    const Size size = project.outputSize(settings);
    const int larger = std::max(size.width, size.height);
    if (larger > maxDimension && larger > 0)
        settings.sizeScale *= static_cast<double>(maxDimension) / larger;
    return settings;
}

std::vector<PreviewFrame> previewFrames(const Inputs& inputs, const Project& project, int maxDimension,
                                        const Progress& progress, std::stop_token stop)
{
    const ExportSettings settings = previewSettings(project, maxDimension);
    const std::vector<OutputFrame> frames = outputFrames(inputs, project, project.exportSettings);
    std::unique_ptr<FrameStore> store = render(inputs, project, settings, std::nullopt, progress, stop);

    // Each stored slot becomes one picture however many output frames show it.
    std::map<int, std::shared_ptr<const RGBAImage>> pictures;
    std::vector<PreviewFrame> previews;
    const int count = std::min(store->count(), static_cast<int>(frames.size()));
    previews.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int slot = store->order()[static_cast<std::size_t>(i)];
        auto& picture = pictures[slot];
        if (!picture)
            picture = std::make_shared<const RGBAImage>(store->image(i));
        previews.push_back({picture, store->duration(i), frames[static_cast<std::size_t>(i)].sourceTime});
    }
    return previews;
}

std::optional<RGBAImage> thumbnail(const Inputs& inputs, const Project& project, int maxDimension)
{
    const Size size = project.outputSize(previewSettings(project, maxDimension));
    Compositor compositor = makeCompositor(inputs, project, size, /*showKeys=*/false);
    FrameReader reader = inputs.video.makeReader();
    const double t = inputs.video.duration / 2;
    std::shared_ptr<const VideoFrame> picture = reader.image(t);
    return compositor.renderImage(picture.get(), t);
}

std::optional<RGBAImage> bundleThumbnail(const ProjectBundle& bundle, const Project& project)
{
    return thumbnail(Inputs::load(bundle), project, bundleThumbnailDimension);
}

} // namespace VelkoCore::Exporter
