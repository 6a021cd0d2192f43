#include "ExportCompositor.h"

#include "Export/Exporter.h"

namespace VelkoCore::Exporter {
namespace {

// The size of the captured area the compositor maps track points from: an imported movie's own
// pixel size, else the project's point size.
RenderSpec::PointSize compositorPointSize(const Inputs& inputs, const Project& project)
{
    if (project.source.kind == CaptureSource::Kind::video)
        return {static_cast<double>(inputs.video.pixelWidth), static_cast<double>(inputs.video.pixelHeight)};
    return project.pointSize();
}

} // namespace

Compositor makeCompositor(const Inputs& inputs, const Project& project, Size size, bool showKeys)
{
    RenderSpec renderSpec;
    renderSpec.width = size.width;
    renderSpec.height = size.height;
    renderSpec.pointSize = compositorPointSize(inputs, project);
    renderSpec.cursor = project.edits.cursor;
    renderSpec.showKeys = showKeys && project.edits.keys && project.hasKeyTrack;
    // Overlays belong to recordings whose tracks were taken; a stray "input.json" draws nothing.
    std::optional<InputTracks> tracks = project.hasCursorTrack ? inputs.tracks : std::nullopt;
    return Compositor(renderSpec, std::move(tracks), inputs.cursorImages);
}

} // namespace VelkoCore::Exporter
