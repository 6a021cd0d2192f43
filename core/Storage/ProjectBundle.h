#pragma once

#include "Model/Image.h"
#include "Model/InputTracks.h"
#include "Model/Project.h"
#include "Model/Uuid.h"
#include "Storage/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace VelkoCore {

// One recording on disk. The value is only the directory's location: every operation goes to the
// file system, and every write is atomic.
class ProjectBundle {
public:
    static constexpr const char* fileExtension = "velko";
    // Larger documents are refused unread; real ones are a few kilobytes.
    static constexpr std::uintmax_t maxProjectBytes = 16 * 1024 * 1024;
    static constexpr std::uintmax_t maxTracksBytes = 512 * 1024 * 1024;

    explicit ProjectBundle(std::filesystem::path url) : url_(std::move(url)) {}

    const std::filesystem::path& url() const { return url_; }
    std::filesystem::path projectURL() const { return url_ / "project.json"; }
    std::filesystem::path inputURL() const { return url_ / "input.json"; }
    std::filesystem::path cursorsURL() const { return url_ / "cursors"; }
    std::filesystem::path thumbnailURL() const { return url_ / "thumb.png"; }
    std::filesystem::path exportsURL() const { return url_ / "exports"; }
    std::filesystem::path captureURL() const { return url_ / "capture.mov"; }
    // "capture.mov" if present, else the first "capture.*" entry in listing order, else
    // "capture.mov". Never fails.
    std::filesystem::path videoURL() const;

    // Creates the bundle directory and its "cursors" directory, with missing parents.
    void createDirectories() const;

    void save(const Project& project) const;
    Project loadProject() const;

    // An exclusive lock on the bundle directory (flock(2)) for as long as it lives. Every
    // read-modify-write of a bundle holds it, so that two processes changing one project follow
    // one another instead of one silently undoing the other. Waits while another holds it.
    class Lock {
    public:
        explicit Lock(const ProjectBundle& bundle);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        UniqueFd fd_; // the lock is released with it
    };

    // Under the bundle's lock: loads the project, hands it to `change` and saves what that
    // returns. Whatever `change` throws propagates, with nothing written.
    Project update(const std::function<Project(const Project&)>& change) const;

    void save(const InputTracks& tracks) const;
    // Nothing when "input.json" is missing, unreadable or malformed.
    std::optional<InputTracks> loadTracks() const;

    // Writes the PNG bytes unchanged to cursors/<id>.png, creating "cursors" when missing.
    // The id must be a plain file name (no "/", not "." or ".."), else MessageError.
    void saveCursorImage(const std::string& id, std::span<const std::uint8_t> png) const;
    // Shape id to premultiplied image for every readable cursors/*.png. Never fails.
    std::map<std::string, RGBAImage> loadCursorImages() const;

    // Encodes and writes "thumb.png"; an image the encoder refuses writes nothing, silently.
    void saveThumbnail(const RGBAImage& image) const;

    friend bool operator==(const ProjectBundle&, const ProjectBundle&) = default;

private:
    std::filesystem::path url_;
};

// The folder of all recordings, one "<UPPER-UUID>.velko" bundle directory each.
class Library {
public:
    struct Entry {
        ProjectBundle bundle;
        Project project;
    };

    explicit Library(std::filesystem::path root) : root_(std::move(root)) {}

    // $XDG_DATA_HOME (when set and absolute), else $HOME/.local/share, joined with Velko/Recordings.
    // Creates nothing.
    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }

    // root/<UPPER-UUID>.velko with its directories created (root included, by prepareRoot).
    ProjectBundle newBundle(const Uuid& id) const;
    // Creates root with its missing parents, readable by the owner only (0700): recordings show
    // the user's screen. A root made by an earlier version, open to others, loses the group and
    // other permissions once; the marker file ".permissions-tightened" in it records that, so a
    // mode the user sets afterwards is left alone. Only the root changes, not the bundles in it.
    void prepareRoot() const;
    // The same location, without touching the disk.
    ProjectBundle bundle(const Uuid& id) const;
    // Every bundle with a readable project, newest createdAt first (stable). Never fails.
    std::vector<Entry> list() const;
    // Moves the bundle directory to the user's trash (freedesktop.org, through GIO).
    void trash(const ProjectBundle& bundle) const;
    // Trashes unstarred recordings created before now − days × 86400 s; returns how many.
    int cleanup(std::int64_t olderThanDays, Date now) const;

private:
    std::filesystem::path root_;
};

} // namespace VelkoCore

template <> struct std::hash<VelkoCore::ProjectBundle> {
    std::size_t operator()(const VelkoCore::ProjectBundle& bundle) const noexcept
    {
        return std::filesystem::hash_value(bundle.url());
    }
};
