#include "ProjectBundle.h"

#include "FileIO.h"
#include "Leftovers.h"
#include "PNG.h"

#include "Model/Error.h"
#include "Model/InputTracksJSON.h"
#include "Model/ProjectJSON.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace VelkoCore {

namespace fs = std::filesystem;

namespace {

// A bundle's folders are the user's alone (0700) whatever the umask: a recording shows the
// screen, and the library root's own mode stops guarding it once a bundle is moved to the trash.
void createDirectory(const fs::path& path)
{
    std::error_code error;
    if (fs::create_directories(path, error))
        fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error)
        throw MessageError("无法创建目录「" + path.string() + "」：" + systemErrorText(error.value()));
}

} // namespace

fs::path ProjectBundle::videoURL() const
{
    std::error_code error;
    if (fs::exists(captureURL(), error))
        return captureURL();
    fs::directory_iterator it(url_, error);
    if (error)
        return captureURL();
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        if (name.rfind("capture.", 0) == 0)
            return it->path();
    }
    return captureURL();
}

void ProjectBundle::createDirectories() const
{
    createDirectory(url_);
    createDirectory(cursorsURL());
}

void ProjectBundle::save(const Project& project) const
{
    writeFileAtomically(projectURL(), encodeProject(project));
}

Project ProjectBundle::loadProject() const
{
    return decodeProject(readFile(projectURL(), maxProjectBytes));
}

ProjectBundle::Lock::Lock(const ProjectBundle& bundle)
{
    fd_.reset(::open(bundle.url().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd_)
        throw MessageError("无法读取「" + bundle.url().string() + "」：" + systemErrorText(errno));
    while (::flock(fd_.get(), LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        // A file system without locks (some network mounts) still lets the user edit, as before.
        if (errno == ENOLCK || errno == EOPNOTSUPP)
            break;
        const int error = errno;
        throw MessageError("无法锁定「" + bundle.url().string() + "」：" + systemErrorText(error));
    }
}

ProjectBundle::Lock::~Lock() = default;

Project ProjectBundle::update(const std::function<Project(const Project&)>& change) const
{
    const Lock lock(*this);
    // Aside files of writes that were killed halfway; a live writer's are locked and stay.
    Leftovers::sweepAsideFiles(url_);
    Project project = change(loadProject());
    save(project);
    return project;
}

void ProjectBundle::save(const InputTracks& tracks) const
{
    writeFileAtomically(inputURL(), encodeInputTracks(tracks));
}

std::optional<InputTracks> ProjectBundle::loadTracks() const
{
    try {
        return decodeInputTracks(readFile(inputURL(), maxTracksBytes));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ProjectBundle::saveCursorImage(const std::string& id, std::span<const std::uint8_t> png) const
{
    // The id names a file inside "cursors"; anything that could point elsewhere is refused.
    if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos ||
        id.find('\0') != std::string::npos)
        throw MessageError("光标图像 id 无效：" + id);
    createDirectory(cursorsURL());
    writeFileAtomically(cursorsURL() / (id + ".png"), png);
}

std::map<std::string, RGBAImage> ProjectBundle::loadCursorImages() const
{
    std::map<std::string, RGBAImage> images;
    std::error_code error;
    fs::directory_iterator it(cursorsURL(), error);
    if (error)
        return images;
    for (; it != fs::directory_iterator(); it.increment(error)) {
        if (error)
            break;
        const std::string name = it->path().filename().string();
        if (!name.ends_with(".png"))
            continue;
        try {
            std::string bytes = readFile(it->path(), 64 * 1024 * 1024);
            images.emplace(
                name.substr(0, name.size() - 4),
                PNG::decode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size())));
        } catch (const std::exception&) {
            // Unreadable or corrupt pictures are skipped: the cursor is then drawn without them.
        }
    }
    return images;
}

void ProjectBundle::saveThumbnail(const RGBAImage& image) const
{
    std::vector<std::uint8_t> png;
    try {
        png = PNG::encode(image);
    } catch (const Error&) {
        return;
    }
    writeFileAtomically(thumbnailURL(), std::span<const std::uint8_t>(png));
}

} // namespace VelkoCore
