#pragma once

#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <array>
#include <filesystem>
#include <stop_token>
#include <string_view>
#include <utility>

namespace VelkoCore::Importer {

// The movie extensions a file picker should offer. The import itself accepts any file the video
// source can open.
inline constexpr std::array<std::string_view, 3> supportedExtensions = {"mov", "mp4", "m4v"};

// Makes a new recording in `library` from the movie at `url`: a bundle holding a copy of the
// movie ("capture." + its lower-case extension, "mov" without one), "project.json" with the
// import defaults (15 fps at most, longer side at most 720, quality 0.8, no idle trimming), an
// empty "cursors" directory and, when one can be made, "thumb.png". The source is only read.
// Fails with the video source's error before anything is created; a failure to copy or save
// removes the new bundle again. Stopping `stop` between steps removes it too (CancelledError).
// `Thumbnail::skip` is for a bundle that lives only as long as one conversion: nobody ever sees
// its thumbnail, and making one decodes half the movie. The "copy" is a reflink where the
// filesystem allows one; `Movie::link` (for the same short-lived bundle, whose movie nothing
// writes) also allows a hard link, so a long movie costs neither disk nor copying time.
enum class Thumbnail { make, skip };
enum class Movie { copy, link };
std::pair<ProjectBundle, Project> importVideo(const std::filesystem::path& url, const Library& library,
                                              std::stop_token stop = {},
                                              Thumbnail thumbnail = Thumbnail::make,
                                              Movie movie = Movie::copy);

} // namespace VelkoCore::Importer
