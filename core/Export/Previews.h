#pragma once

#include "Model/Image.h"
#include "Model/Progress.h"
#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <vector>

namespace VelkoCore::Exporter {

struct Inputs; // Export/Exporter.h

// One frame of a preview animation.
struct PreviewFrame {
    // Output frames that show the same source instant share one picture.
    std::shared_ptr<const RGBAImage> image;
    double duration = 0;   // display time in seconds
    double sourceTime = 0; // the source instant it shows
};

// The project's export settings with the size factor lowered so that the larger output side is
// at most maxDimension (the output size's own rounding, cap and floor still apply).
ExportSettings previewSettings(const Project& project, int maxDimension);

// Every output frame of the project's export, rendered at preview size. Progress is the render's.
std::vector<PreviewFrame> previewFrames(const Inputs& inputs, const Project& project, int maxDimension,
                                        const Progress& progress = {}, std::stop_token stop = {});

// The source picture half-way through the movie (trim, speed and loop do not apply), with the
// cursor and clicks but no key caption, at preview size. Nothing when no picture can be made.
std::optional<RGBAImage> thumbnail(const Inputs& inputs, const Project& project, int maxDimension);

// The longer side of the thumbnail a bundle keeps ("thumb.png").
constexpr int bundleThumbnailDimension = 480;

// That thumbnail for a bundle's own inputs; the reader's error when its movie cannot be opened.
std::optional<RGBAImage> bundleThumbnail(const ProjectBundle& bundle, const Project& project);

} // namespace VelkoCore::Exporter
