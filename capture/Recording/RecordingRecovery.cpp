#include "capture/Recording/RecordingRecovery.h"

#include "capture/Recording/InputTracker.h"

#include "Media/MovieEncoder.h"
#include "Model/InputTracksJSON.h"
#include "Model/ProjectJSON.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"
#include "Storage/Leftovers.h"
#include "Storage/UniqueFd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <string_view>

namespace VelkoCapture {

namespace {

namespace fs = std::filesystem;
using VelkoCore::InputTracks;
using VelkoCore::ProjectBundle;

// The journal's complete lines, joined; a line cut off by the kill, or damaged, is left out.
InputTracks readJournal(const fs::path& path, double duration)
{
    InputTracks tracks;
    std::string bytes;
    try {
        bytes = VelkoCore::readFile(path, ProjectBundle::maxTracksBytes);
    } catch (const std::exception&) {
        return tracks;
    }
    std::set<std::string> shapes;
    std::vector<VelkoCore::ClickEvent> clicks;
    for (std::size_t start = 0, end; (end = bytes.find('\n', start)) != std::string::npos; start = end + 1) {
        InputTracks piece;
        try {
            piece = VelkoCore::decodeInputTracks(std::string_view(bytes).substr(start, end - start));
        } catch (const std::exception&) {
            continue;
        }
        tracks.cursor.insert(tracks.cursor.end(), piece.cursor.begin(), piece.cursor.end());
        clicks.insert(clicks.end(), piece.clicks.begin(), piece.clicks.end());
        tracks.keys.insert(tracks.keys.end(), piece.keys.begin(), piece.keys.end());
        for (VelkoCore::CursorShape& shape : piece.shapes)
            if (shapes.insert(shape.id).second)
                tracks.shapes.push_back(std::move(shape));
    }
    // What was tracked after the last picture that reached the disk belongs to no picture.
    auto late = [&](const auto& item) { return item.t > duration; };
    std::erase_if(tracks.cursor, late);
    std::erase_if(clicks, late);
    std::erase_if(tracks.keys, late);
    tracks.clicks = mergeClicks(std::move(clicks));
    return tracks;
}

std::optional<VelkoCore::Project> recover(const ProjectBundle& bundle,
                                          const RecordingSession::Thumbnailer& thumbnailer)
{
    const fs::path note = bundle.url() / recordingNoteFile;
    VelkoCore::Project project =
        VelkoCore::decodeProject(VelkoCore::readFile(note, ProjectBundle::maxProjectBytes));
    // An index that a killed stop was writing.
    VelkoCore::Leftovers::sweepAsideFiles(bundle.url());

    VelkoCore::FFmpeg::CopiedMovie movie;
    std::optional<VelkoCore::AsideFile> indexed;
    std::error_code error;
    if (fs::is_regular_file(fs::symlink_status(bundle.captureURL(), error))) {
        indexed.emplace(bundle.captureURL());
        // A failure (of reading or writing) leaves the bundle for a later run.
        movie = VelkoCore::FFmpeg::copyIndexed(bundle.captureURL().string(), indexed->handle(), "mov");
    }
    if (movie.pictures == 0) {
        indexed.reset();
        fs::remove_all(bundle.url(), error);
        return std::nullopt;
    }
    indexed->commit();

    project.duration = movie.end;
    if (project.pixelWidth <= 0 || project.pixelHeight <= 0) {
        project.pixelWidth = movie.width;
        project.pixelHeight = movie.height;
    }
    const fs::path journal = bundle.url() / inputJournalFile;
    if (project.hasCursorTrack || fs::exists(journal, error)) {
        const InputTracks tracks = readJournal(journal, movie.end);
        bundle.save(tracks);
        project.hasKeyTrack = !tracks.keys.empty();
    }
    bundle.save(project);
    fs::remove(note, error);
    fs::remove(journal, error);
    try {
        if (std::optional<VelkoCore::RGBAImage> thumbnail =
                thumbnailer ? thumbnailer(bundle, project) : std::nullopt)
            bundle.saveThumbnail(*thumbnail);
    } catch (const std::exception&) {
        // Best effort, as for a recording that finished.
    }
    return project;
}

} // namespace

std::vector<VelkoCore::Library::Entry>
recoverInterruptedRecordings(const VelkoCore::Library& library,
                             const RecordingSession::Thumbnailer& thumbnailer)
{
    std::vector<VelkoCore::Library::Entry> recovered;
    std::error_code error;
    fs::directory_iterator it(library.root(), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const fs::path& path = it->path();
        const ProjectBundle bundle(path);
        std::error_code ignored;
        if (path.extension() != std::string(".") + ProjectBundle::fileExtension ||
            !fs::exists(path / recordingNoteFile, ignored) || fs::exists(bundle.projectURL(), ignored))
            continue;
        const VelkoCore::UniqueFd lock(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        struct stat info {};
        if (!lock || ::fstat(lock.get(), &info) != 0 || info.st_uid != ::geteuid())
            continue;
        // Held by the process recording it; a finished one has its project by now.
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0 || fs::exists(bundle.projectURL(), ignored))
            continue;
        try {
            if (std::optional<VelkoCore::Project> project = recover(bundle, thumbnailer))
                recovered.push_back({bundle, std::move(*project)});
        } catch (const std::exception&) {
            // Left as it is, for a later run.
        }
    }
    return recovered;
}

} // namespace VelkoCapture
