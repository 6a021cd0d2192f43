#pragma once

#include "Export/FrameStore.h"
#include "Export/GIFResult.h"
#include "Media/VideoSource.h"
#include "Model/Image.h"
#include "Model/InputTracks.h"
#include "Model/Progress.h"
#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace VelkoCore {

struct OutputFrame;

// Turns a project into finished output. The front half (inputs, output frames, rendering into a
// frame store) is shared by every format; the GIF back end and the format dispatch live here too.
namespace Exporter {

// Everything an export reads from a bundle.
struct Inputs {
    ProjectBundle bundle;
    VideoSource video;
    std::optional<InputTracks> tracks; // none when "input.json" is missing or unreadable
    std::map<std::string, RGBAImage> cursorImages;

    // Loads the bundle's movie (VideoError when it cannot be read), tracks and cursor pictures.
    static Inputs load(const ProjectBundle& bundle);
};

// The longest side of a frame an export can draw (that of a Cairo image surface).
constexpr int maxOutputSide = 32767;

// Fails with ExportError::tooLarge when the frames of `project` exported with `settings` would be
// wider or taller than maxOutputSide, naming the stored field that makes them so. Reads nothing
// but the project, so a command can check before it loads or renders anything.
void checkOutputSize(const Project& project, const ExportSettings& settings);

// The output frames of an export: the timeline over the movie's frame times, the tracks'
// activity times, the project's edits and the settings' frame rate.
std::vector<OutputFrame> outputFrames(const Inputs& inputs, const Project& project,
                                      const ExportSettings& settings);

// Renders every output frame into a frame store at `size` (default: the settings' output size),
// decoding and drawing each distinct source instant once, in ascending order. Fails with
// ExportError::noFrames for an empty frame list, VideoError::noDecodableFrame when the movie has not
// one picture that decodes, CancelledError when stopped, or the reader's and the file's errors
// (one that says the temporary folder is too small among them); the frame file never outlives
// the store.
std::unique_ptr<FrameStore> render(const Inputs& inputs, const Project& project,
                                   const ExportSettings& settings, std::optional<Size> size = std::nullopt,
                                   const Progress& progress = {}, std::stop_token stop = {});

// A GIF of the project with `settings` (default: the project's own), at 50 frames a second at
// most (GIF delays are whole centiseconds, 2 at the least); the result's settings carry the rate
// used. With a byte target it is re-rendered at lower frame rate, size and quality until it fits
// or seven attempts are spent.
GIFResult gif(const Inputs& inputs, const Project& project,
              const std::optional<ExportSettings>& settings = std::nullopt, const Progress& progress = {},
              std::stop_token stop = {});

// What exportTo wrote.
struct Exported {
    ExportSettings settings; // those actually used: for a GIF the size search's, else the given ones
    std::int64_t bytes = 0;  // the output's size
};

// Writes the project in the settings' format to `destination` (written aside and moved into
// place, so a failed or cancelled export leaves whatever was there; a stream destination such as
// standard output or a FIFO is written into instead, see AsideFile.h). A GIF is streamed into the
// aside file as it is encoded: nothing proportional to the recording's length stays in memory.
// (`export` itself is a C++ keyword.)
Exported exportTo(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& settings,
                  const std::filesystem::path& destination, const Progress& progress = {},
                  std::stop_token stop = {});

} // namespace Exporter
} // namespace VelkoCore
