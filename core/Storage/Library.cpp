#include "ProjectBundle.h"

#include "FileIO.h"
#include "UniqueFd.h"

#include "Model/Error.h"
#include "Model/ProjectJSON.h"

#include <gio/gio.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

namespace VelkoCore {

namespace fs = std::filesystem;

namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

} // namespace

fs::path Library::defaultRoot()
{
    fs::path base;
    // The XDG base-directory rules ignore a relative $XDG_DATA_HOME.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
        base = data;
    else
        base = homeDirectory() / ".local" / "share";
    return base / "Velko" / "Recordings";
}

ProjectBundle Library::bundle(const Uuid& id) const
{
    return ProjectBundle(root_ / (id.upperString() + "." + ProjectBundle::fileExtension));
}

ProjectBundle Library::newBundle(const Uuid& id) const
{
    prepareRoot();
    ProjectBundle result = bundle(id);
    result.createDirectories();
    return result;
}

void Library::prepareRoot() const
{
    std::error_code error;
    if (const fs::path parent = root_.parent_path(); !parent.empty()) {
        fs::create_directories(parent, error);
        if (error)
            throw MessageError("无法创建目录「" + parent.string() + "」：" + systemErrorText(error.value()));
    }
    if (::mkdir(root_.c_str(), 0700) == 0) {
        // The umask may take bits away but never adds any; the owner needs all three.
        ::chmod(root_.c_str(), 0700);
        return;
    }
    if (errno != EEXIST)
        throw MessageError("无法创建目录「" + root_.string() + "」：" + systemErrorText(errno));
    struct stat info {};
    if (::stat(root_.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || (info.st_mode & 077) == 0 ||
        info.st_uid != ::geteuid())
        return; // private already, not ours, or not a folder (creating the bundle reports that)
    const fs::path marker = root_ / ".permissions-tightened";
    if (fs::exists(fs::symlink_status(marker, error)))
        return; // tightened once already: the user opened it again on purpose
    // Best effort: a root we cannot tighten still holds recordings as before.
    if (::chmod(root_.c_str(), info.st_mode & 0700) == 0) {
        const UniqueFd marked(::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600)); // empty
    }
}

std::vector<Library::Entry> Library::list() const
{
    std::vector<Entry> entries;
    std::error_code error;
    fs::directory_iterator it(root_, error);
    if (error)
        return entries;
    const std::string suffix = std::string(".") + ProjectBundle::fileExtension;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(suffix))
            continue;
        ProjectBundle bundle(root_ / name);
        try {
            entries.push_back(Entry{bundle, bundle.loadProject()});
        } catch (const std::exception&) {
            // Unreadable or malformed documents are left out of the listing.
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.project.createdAt > b.project.createdAt;
    });
    return entries;
}

void Library::trash(const ProjectBundle& bundle) const
{
    std::unique_ptr<GFile, GObjectUnref> file(g_file_new_for_path(bundle.url().c_str()));
    GError* raw = nullptr;
    if (!g_file_trash(file.get(), nullptr, &raw)) {
        std::unique_ptr<GError, GErrorFree> error(raw);
        throw MessageError("无法移到废纸篓「" + bundle.url().string() + "」：" +
                           (error && error->message ? error->message : "未知错误"));
    }
}

int Library::cleanup(std::int64_t olderThanDays, Date now) const
{
    if (olderThanDays < 1)
        return 0;
    // Saturate instead of overflowing: a cutoff before the clock's range trashes nothing.
    using namespace std::chrono;
    const std::int64_t maxDays = duration_cast<seconds>(Date::duration::max()).count() / 86400 / 2;
    if (olderThanDays > maxDays)
        return 0;
    const Date cutoff = now - seconds(olderThanDays * 86400);
    int count = 0;
    for (const Entry& entry : list()) {
        if (entry.project.starred || !(entry.project.createdAt < cutoff))
            continue;
        try {
            trash(entry.bundle);
            ++count;
        } catch (const std::exception&) {
            // A bundle that cannot be trashed stays where it is.
        }
    }
    return count;
}

} // namespace VelkoCore
