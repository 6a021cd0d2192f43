#include "capture/Portal/RestoreToken.h"

#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"

#include <sys/stat.h>

#include <cctype>

#include <cstdlib>

namespace VelkoCapture::RestoreToken {

namespace {

bool plausible(const std::string& token)
{
    if (token.empty() || token.size() > 256)
        return false;
    for (unsigned char ch : token)
        if (!std::isalnum(ch) && ch != '-' && ch != '_')
            return false;
    return true;
}

} // namespace

std::filesystem::path location(SourceKind kind)
{
    std::filesystem::path state;
    if (const char* home = std::getenv("XDG_STATE_HOME"); home && *home == '/')
        state = home;
    else
        state = VelkoCore::homeDirectory() / ".local" / "state";
    return state / "Velko" /
           (kind == SourceKind::window ? "screencast-window.token" : "screencast-monitor.token");
}

std::optional<std::string> load(SourceKind kind)
{
    try {
        std::string token = VelkoCore::readFile(location(kind), 4096);
        while (!token.empty() && (token.back() == '\n' || token.back() == '\r'))
            token.pop_back();
        if (plausible(token))
            return token;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

void store(SourceKind kind, const std::string& token)
{
    if (!plausible(token))
        return drop(kind);
    const std::filesystem::path path = location(kind);
    try {
        std::error_code ignored;
        if (std::filesystem::create_directories(path.parent_path(), ignored))
            ::chmod(path.parent_path().c_str(), 0700);
        VelkoCore::AsideFile file(path);
        // The token lets whoever holds it record the screen without asking: the user's alone.
        if (::fchmod(file.handle(), 0600) != 0)
            return;
        const std::string line = token + "\n";
        file.write({reinterpret_cast<const std::uint8_t*>(line.data()), line.size()});
        file.commit();
    } catch (const std::exception&) {
    }
}

void drop(SourceKind kind)
{
    std::error_code ignored;
    std::filesystem::remove(location(kind), ignored);
}

} // namespace VelkoCapture::RestoreToken
