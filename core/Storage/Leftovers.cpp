#include "Storage/Leftovers.h"

#include "Model/Error.h"
#include "Model/Uuid.h"
#include "Storage/FileIO.h"
#include "Storage/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

namespace VelkoCore::Leftovers {

namespace {

namespace fs = std::filesystem;

constexpr const char* scratchPrefix = ".convert-";
// Long enough that no live owner leaves its entry unlocked and untouched that long.
constexpr std::time_t reusedPidAge = 3600;

struct Registry {
    std::mutex lock;
    std::vector<fs::path> paths;

    static Registry& shared()
    {
        static Registry* registry = new Registry(); // never destroyed: the abrupt exit may come late
        return *registry;
    }
};

// The pid of a tag "p<digits>-<8 hex>" at the start of text; nothing for anything else.
std::optional<pid_t> tagOwner(std::string_view text)
{
    if (text.size() < 2 || text[0] != 'p')
        return std::nullopt;
    const std::size_t dash = text.find('-');
    if (dash == std::string_view::npos || text.size() != dash + 9)
        return std::nullopt;
    long pid = 0;
    const auto [end, error] = std::from_chars(text.data() + 1, text.data() + dash, pid);
    if (error != std::errc() || end != text.data() + dash || pid <= 0)
        return std::nullopt;
    if (!std::all_of(text.begin() + static_cast<std::ptrdiff_t>(dash) + 1, text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
        return std::nullopt;
    return static_cast<pid_t>(pid);
}

// The owner of an aside file's name ".<name>.<tag>.tmp".
std::optional<pid_t> asideOwner(const std::string& name)
{
    if (name.size() < 2 || name[0] != '.' || !name.ends_with(".tmp"))
        return std::nullopt;
    const std::string_view stem(name.data(), name.size() - 4);
    const std::size_t dot = stem.rfind('.');
    if (dot == 0 || dot == std::string_view::npos)
        return std::nullopt;
    return tagOwner(stem.substr(dot + 1));
}

std::optional<pid_t> scratchOwner(const std::string& name)
{
    if (!name.starts_with(scratchPrefix))
        return std::nullopt;
    return tagOwner(std::string_view(name).substr(std::char_traits<char>::length(scratchPrefix)));
}

bool processGone(pid_t pid)
{
    return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes `path` when its owner is gone, holding the entry's lock meanwhile so that the decision
// and the removal see the same state.
void removeIfOrphaned(const fs::path& path, pid_t owner, bool folder)
{
    if (owner == ::getpid())
        return;
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | (folder ? O_DIRECTORY : 0);
    const UniqueFd fd(::open(path.c_str(), flags));
    if (!fd)
        return;
    struct stat info {};
    const bool ours = ::fstat(fd.get(), &info) == 0 && info.st_uid == ::geteuid() &&
                      (folder ? S_ISDIR(info.st_mode) : S_ISREG(info.st_mode));
    if (ours && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
        (processGone(owner) || std::time(nullptr) - info.st_mtime > reusedPidAge)) {
        std::error_code ignored;
        if (folder)
            fs::remove_all(path, ignored);
        else
            fs::remove(path, ignored);
    }
}

// Removes a folder and everything in it with at most one descriptor open at a time (the
// standard library's remove_all keeps one per level open), so that a run that failed for want
// of descriptors can still clean up after itself. Links are removed, never followed. False when
// something is left.
bool removeTree(const fs::path& path)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno == ENOENT;
    if (!S_ISDIR(info.st_mode))
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                names.emplace_back(name);
        }
        ::closedir(dir);
    }
    bool all = true;
    for (const std::string& name : names)
        all = removeTree(path / name) && all;
    return ::rmdir(path.c_str()) == 0 || (all && errno == ENOENT);
}

} // namespace

std::string ownerTag()
{
    return "p" + std::to_string(::getpid()) + "-" + Uuid::random().lowerString().substr(0, 8);
}

void holdOwnerLock(int fd)
{
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EINTR) {
    }
}

void sweepAsideFiles(const fs::path& directory)
{
    std::error_code error;
    fs::directory_iterator it(directory, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const std::optional<pid_t> owner = asideOwner(name))
            removeIfOrphaned(it->path(), *owner, false);
    }
}

void removeAtAbruptExit(const fs::path& path)
{
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    registry.paths.push_back(path);
}

void keepAtAbruptExit(const fs::path& path)
{
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    const auto found = std::find(registry.paths.begin(), registry.paths.end(), path);
    if (found != registry.paths.end())
        registry.paths.erase(found);
}

void removeRegisteredNow()
{
    Registry& registry = Registry::shared();
    std::lock_guard guard(registry.lock);
    for (const fs::path& path : registry.paths) {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    registry.paths.clear();
}

void sweepScratchLibraries(const Library& library)
{
    std::error_code error;
    fs::directory_iterator it(library.root(), error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (const std::optional<pid_t> owner = scratchOwner(name))
            removeIfOrphaned(it->path(), *owner, true);
    }
}

ScratchLibrary::ScratchLibrary(const Library& library)
    : scratch_(library.root() / (scratchPrefix + ownerTag()))
{
    library.prepareRoot();
    sweepScratchLibraries(library);
    const fs::path& root = scratch_.root();
    if (::mkdir(root.c_str(), 0700) != 0)
        throw MessageError("无法创建目录「" + root.string() + "」：" + systemErrorText(errno));
    removeAtAbruptExit(root);
    lock_.reset(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (lock_)
        holdOwnerLock(lock_.get());
}

ScratchLibrary::~ScratchLibrary()
{
    // Under the lock where a descriptor is left for the removal; else without it, since a
    // folder left behind would stay until a later run sweeps it.
    if (!removeTree(scratch_.root())) {
        lock_.reset();
        removeTree(scratch_.root());
    }
    keepAtAbruptExit(scratch_.root());
}

} // namespace VelkoCore::Leftovers
