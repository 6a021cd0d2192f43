#include "HeadlessWayland.h"

#include <gio/gio.h>

#include <algorithm>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace VelkoTest {

namespace {

bool installed(const char* program)
{
    const std::string command = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

std::string shellQuote(const std::string& text)
{
    std::string out = "'";
    for (char ch : text)
        out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    return out + "'";
}

std::string readAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Processes whose environment names our runtime folder: what the bus activated for the session
// (the document portal, the permission store, the accessibility bus …) besides our own children.
std::vector<pid_t> sessionProcesses(const fs::path& runtime)
{
    std::vector<pid_t> found;
    const std::string marker = "XDG_RUNTIME_DIR=" + runtime.string();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = std::stoi(name);
        if (pid == getpid())
            continue;
        const std::string env = readAll(entry.path() / "environ");
        std::size_t at = 0;
        while (at < env.size()) {
            const std::size_t end = env.find('\0', at);
            if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, marker) == 0) {
                found.push_back(pid);
                break;
            }
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
    }
    return found;
}

// Not our child: watched by its process id until it is gone.
void stopOther(pid_t pid)
{
    if (kill(pid, SIGTERM) != 0)
        return;
    for (int i = 0; i < 100; ++i) {
        if (kill(pid, 0) != 0)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid, SIGKILL);
}

bool mounted(const fs::path& path)
{
    const std::string mounts = readAll("/proc/self/mounts");
    return mounts.find(" " + path.string() + " ") != std::string::npos;
}

} // namespace

HeadlessWayland::HeadlessWayland(int width, int height, bool shell, bool xwayland)
{
    for (const char* program :
         {shell ? "gnome-shell" : "mutter", "pipewire", "wireplumber", "dbus-daemon", "gdbus"})
        if (!installed(program)) {
            whyNot_ = std::string(program) + " is not installed (scripts/setup.sh installs it)";
            return;
        }
    if (xwayland && !installed("Xwayland")) {
        whyNot_ = "Xwayland is not installed (scripts/setup.sh installs it)";
        return;
    }
    for (const char* program : {"/usr/libexec/xdg-desktop-portal", "/usr/libexec/xdg-desktop-portal-gnome"})
        if (access(program, X_OK) != 0) {
            whyNot_ = std::string(program) + " is not installed (scripts/setup.sh installs it)";
            return;
        }

    root_ = fs::temp_directory_path() / ("velko-wayland-" + std::to_string(getpid()));
    fs::remove_all(root_);
    runtime_ = root_ / "runtime";
    home_ = root_ / "home";
    fs::create_directories(runtime_);
    fs::create_directories(home_);
    chmod(runtime_.c_str(), 0700);

    const std::string bus = "unix:path=" + (runtime_ / "bus").string();
    variables_ = {
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"HOME", home_.string()},
        {"XDG_CONFIG_HOME", (home_ / ".config").string()},
        {"XDG_DATA_HOME", (home_ / ".local" / "share").string()},
        {"XDG_STATE_HOME", (home_ / ".local" / "state").string()},
        {"XDG_CURRENT_DESKTOP", "GNOME"},
        {"XDG_SESSION_TYPE", "wayland"},
        {"WAYLAND_DISPLAY", "wayland-0"},
        {"DBUS_SESSION_BUS_ADDRESS", bus},
        {"GSETTINGS_BACKEND", "memory"},
        {"NO_AT_BRIDGE", "1"},
    };
    for (const auto& [name, value] : variables_) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        setenv(name.c_str(), value.c_str(), 1);
    }
    const char* display = std::getenv("DISPLAY");
    saved_["DISPLAY"] = display ? std::optional<std::string>(display) : std::nullopt;
    unsetenv("DISPLAY");

    auto waitFor = [](const fs::path& path, double seconds) {
        for (int i = 0; i < int(seconds * 100); ++i) {
            if (fs::exists(path))
                return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // A bus that stays up on its own, so the session outlives any one call.
    spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, "dbus.log");
    if (!waitFor(runtime_ / "bus", 5)) {
        whyNot_ = "the private D-Bus daemon did not start";
        return;
    }
    if (shell) {
        // gnome-shell wants a system bus too; a private one keeps the machine's out of it.
        const std::string system = "unix:path=" + (runtime_ / "system-bus").string();
        const fs::path config = root_ / "system-bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
               "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>system</type><listen>"
            << system
            << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
               "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
               "<allow own=\"*\"/></policy></busconfig>\n";
        spawn({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile"},
              "system-bus.log");
        if (!waitFor(runtime_ / "system-bus", 5)) {
            whyNot_ = "the private system bus did not start: " + readAll(root_ / "system-bus.log");
            return;
        }
        variables_["DBUS_SYSTEM_BUS_ADDRESS"] = system;
        const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
        saved_["DBUS_SYSTEM_BUS_ADDRESS"] = old ? std::optional<std::string>(old) : std::nullopt;
        setenv("DBUS_SYSTEM_BUS_ADDRESS", system.c_str(), 1);
    }
    // WirePlumber started before PipeWire's socket exists leaves every stream paused.
    spawn({"pipewire"}, "pipewire.log");
    if (!waitFor(runtime_ / "pipewire-0", 5)) {
        whyNot_ = "PipeWire did not start: " + readAll(root_ / "pipewire.log");
        return;
    }
    spawn({"wireplumber"}, "wireplumber.log");
    const std::string monitor = std::to_string(width) + "x" + std::to_string(height);
    std::vector<std::string> compositor = {shell ? "gnome-shell" : "mutter", "--headless", "--wayland",
                                           "--virtual-monitor", monitor};
    if (!xwayland)
        compositor.push_back("--no-x11");
    compositor_ = spawn(compositor, "mutter.log");
    if (!waitFor(runtime_ / "wayland-0", 10)) {
        whyNot_ = "mutter cannot run here: " + readAll(root_ / "mutter.log");
        return;
    }
    if (xwayland && !findXwayland()) {
        whyNot_ = "mutter started no Xwayland: " + readAll(root_ / "mutter.log");
        return;
    }
    // Services the bus activates (the portal's helpers) need the session's variables too.
    std::vector<std::string> update = {"dbus-update-activation-environment"};
    for (const auto& [name, value] : variables_)
        update.push_back(name);
    launch(update, "update.log").wait();
    // The portal only once its GNOME backend owns its name; otherwise it activates a second one.
    spawn({"/usr/libexec/xdg-desktop-portal-gnome"}, "portal-gnome.log");
    if (!waitForName("org.freedesktop.impl.portal.desktop.gnome", 10)) {
        whyNot_ = "xdg-desktop-portal-gnome did not start: " + readAll(root_ / "portal-gnome.log");
        return;
    }
    spawn({"/usr/libexec/xdg-desktop-portal"}, "portal.log");
    portal_ = processes_.size() - 1;
    if (!waitForName("org.freedesktop.portal.Desktop", 10)) {
        whyNot_ = "xdg-desktop-portal did not start: " + readAll(root_ / "portal.log");
        return;
    }
    ready_ = true;
}

// Mutter names the display it gives X11 clients in its log, and keeps Xwayland's cookie in the
// runtime folder; the display is ready once a client can connect.
bool HeadlessWayland::findXwayland()
{
    const std::regex announced("Using public X11 display (:[0-9]+)");
    for (int i = 0; i < 1000; ++i) {
        std::smatch match;
        const std::string log = readAll(root_ / "mutter.log");
        if (xDisplay_.empty() && std::regex_search(log, match, announced))
            xDisplay_ = match[1];
        if (xAuthority_.empty()) {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(runtime_, ec))
                if (entry.path().filename().string().starts_with(".mutter-Xwaylandauth."))
                    xAuthority_ = entry.path();
        }
        if (!xDisplay_.empty() && !xAuthority_.empty()) {
            const std::string probe = "DISPLAY=" + xDisplay_ +
                                      " XAUTHORITY=" + shellQuote(xAuthority_.string()) +
                                      " xdpyinfo >/dev/null 2>&1";
            if (std::system(probe.c_str()) == 0)
                return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

HeadlessWayland::~HeadlessWayland()
{
    stopAll();
    for (const auto& [name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
    if (!root_.empty()) {
        // The document portal's FUSE mount can outlive a crash; the folder cannot go with it.
        if (mounted(runtime_ / "doc")) {
            const std::string command = "fusermount3 -u -z " + shellQuote((runtime_ / "doc").string()) +
                                        " >/dev/null 2>&1 || fusermount -u -z " +
                                        shellQuote((runtime_ / "doc").string()) + " >/dev/null 2>&1";
            [[maybe_unused]] int ignored = std::system(command.c_str());
        }
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
}

void HeadlessWayland::killPortal()
{
    if (portal_ < processes_.size())
        processes_[portal_].kill();
}

bool HeadlessWayland::restartPortal()
{
    // A call to the portal's name after the crash may have had the bus start one already.
    if (waitForName("org.freedesktop.portal.Desktop", 0.5))
        return true;
    if (spawn({"/usr/libexec/xdg-desktop-portal"}, "portal-again.log") < 0)
        return false;
    portal_ = processes_.size() - 1;
    return waitForName("org.freedesktop.portal.Desktop", 10);
}

void HeadlessWayland::stopAll()
{
    // The portals and the compositor first, the bus last: each goes down while what it talks
    // to is still there.
    constexpr auto grace = 1s;
    for (std::size_t i = processes_.size(); i-- > 1;)
        processes_[i].stop(grace);
    if (!runtime_.empty())
        for (pid_t pid : sessionProcesses(runtime_))
            if (std::none_of(processes_.begin(), processes_.end(),
                             [&](const Process& process) { return process.pid() == pid; }))
                stopOther(pid);
    if (!processes_.empty())
        processes_.front().stop(grace);
    processes_.clear();
}

std::vector<std::string> HeadlessWayland::environment() const
{
    std::vector<std::string> env;
    env.reserve(variables_.size());
    for (const auto& [name, value] : variables_)
        env.push_back(std::string(name).append("=").append(value));
    return env;
}

Process HeadlessWayland::launch(const std::vector<std::string>& argv, const std::string& log) const
{
    std::vector<std::string> env = environment();
    env.push_back("PATH=/usr/bin:/bin:/usr/sbin:/sbin");
    SpawnOptions options;
    options.input = Stream::null();
    options.output = Stream::file(root_ / log);
    options.error = Stream::output();
    options.searchPath = true;
    return VelkoTest::spawn(argv, env, options);
}

pid_t HeadlessWayland::spawn(const std::vector<std::string>& argv, const std::string& log)
{
    Process process = launch(argv, log);
    if (!process.started())
        return -1;
    processes_.push_back(std::move(process));
    return processes_.back().pid();
}

bool HeadlessWayland::call(const std::string& arguments, std::string* output)
{
    const std::string command = "gdbus call --session " + arguments + " 2>&1";
    std::string out;
    int status = -1;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        status = pclose(pipe);
    }
    if (output)
        *output = out;
    return status == 0;
}

bool HeadlessWayland::waitForName(const std::string& name, double seconds)
{
    // NameHasOwner, not an introspection of the portal: that would activate a second one.
    for (int i = 0; i < int(seconds * 20); ++i) {
        std::string out;
        if (call("-d org.freedesktop.DBus -o /org/freedesktop/DBus -m org.freedesktop.DBus.NameHasOwner " +
                     name,
                 &out) &&
            out.find("true") != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

std::string HeadlessWayland::seedMonitorToken()
{
    std::string token;
    {
        std::ifstream in("/proc/sys/kernel/random/uuid");
        std::getline(in, token);
    }
    const std::string store =
        "-d org.freedesktop.impl.portal.PermissionStore -o /org/freedesktop/impl/portal/PermissionStore "
        "-m org.freedesktop.impl.portal.PermissionStore.";
    call(store + "SetPermission screencast true " + token + " '' \"['yes']\"");
    // xdg-desktop-portal-gnome's restore data: the headless virtual monitor, source type 1.
    call(store + "SetValue screencast true " + token +
         " \"<('GNOME', uint32 1, <(int64 0, int64 0, [(uint32 0, uint32 1, "
         "<'MetaVendor:MetaVirtualMonitor:0x00'>)])>)>\"");
    return token;
}

// The remote-desktop session lives as long as the connection that made it, so it keeps one.
struct RemoteInput::Bus {
    GDBusConnection* connection = nullptr;
    ~Bus()
    {
        if (connection)
            g_object_unref(connection);
    }

    GVariant* call(const char* name, const std::string& path, const char* interface, const char* method,
                   GVariant* parameters, const char* replyType = nullptr)
    {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            connection, name, path.c_str(), interface, method, parameters,
            replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
        if (error)
            g_error_free(error);
        return reply;
    }
};

RemoteInput::RemoteInput() : bus_(std::make_unique<Bus>())
{
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_error_free(error);
        return;
    }
    bus_->connection = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!bus_->connection) {
        g_error_free(error);
        return;
    }
    const char* remote = "org.gnome.Mutter.RemoteDesktop";
    const char* cast = "org.gnome.Mutter.ScreenCast";
    GVariant* reply =
        bus_->call(remote, "/org/gnome/Mutter/RemoteDesktop", remote, "CreateSession", nullptr, "(o)");
    if (!reply)
        return;
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    session_ = path;
    g_variant_unref(reply);

    reply = bus_->call(remote, session_, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.gnome.Mutter.RemoteDesktop.Session", "SessionId"), "(v)");
    if (!reply)
        return;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const std::string id = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);

    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&properties, "{sv}", "remote-desktop-session-id", g_variant_new_string(id.c_str()));
    reply = bus_->call(cast, "/org/gnome/Mutter/ScreenCast", cast, "CreateSession",
                       g_variant_new("(a{sv})", &properties), "(o)");
    if (!reply)
        return;
    g_variant_get(reply, "(&o)", &path);
    screenCastSession_ = path;
    g_variant_unref(reply);

    GVariantBuilder streamProperties;
    g_variant_builder_init(&streamProperties, G_VARIANT_TYPE_VARDICT);
    reply = bus_->call(cast, screenCastSession_, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
                       g_variant_new("(sa{sv})", "", &streamProperties), "(o)");
    if (!reply)
        return;
    g_variant_get(reply, "(&o)", &path);
    const std::string stream = path;
    g_variant_unref(reply);

    reply = bus_->call(remote, session_, "org.gnome.Mutter.RemoteDesktop.Session", "Start", nullptr);
    if (!reply)
        return;
    g_variant_unref(reply);
    stream_ = stream;
}

RemoteInput::~RemoteInput()
{
    if (!session_.empty() && bus_->connection)
        if (GVariant* reply = bus_->call("org.gnome.Mutter.RemoteDesktop", session_,
                                         "org.gnome.Mutter.RemoteDesktop.Session", "Stop", nullptr))
            g_variant_unref(reply);
}

bool RemoteInput::movePointer(double x, double y)
{
    if (stream_.empty())
        return false;
    // The stream's monitor mapping comes a moment after Start: retry briefly.
    for (int i = 0; i < 50; ++i) {
        if (GVariant* reply = bus_->call(
                "org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                "NotifyPointerMotionAbsolute", g_variant_new("(sdd)", stream_.c_str(), x, y))) {
            g_variant_unref(reply);
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

bool RemoteInput::key(std::uint32_t keysym)
{
    if (session_.empty())
        return false;
    for (bool pressed : {true, false}) {
        GVariant* reply =
            bus_->call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                       "NotifyKeyboardKeysym", g_variant_new("(ub)", keysym, pressed));
        if (!reply)
            return false;
        g_variant_unref(reply);
    }
    return true;
}

} // namespace VelkoTest

namespace VelkoTest {

bool RemoteInput::button(bool pressed, std::int32_t code)
{
    if (session_.empty())
        return false;
    GVariant* reply =
        bus_->call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                   "NotifyPointerButton", g_variant_new("(ib)", code, pressed));
    if (!reply)
        return false;
    g_variant_unref(reply);
    return true;
}

bool RemoteInput::click(double x, double y)
{
    if (!movePointer(x, y))
        return false;
    constexpr std::int32_t leftButton = 0x110; // BTN_LEFT
    for (bool pressed : {true, false}) {
        GVariant* reply =
            bus_->call("org.gnome.Mutter.RemoteDesktop", session_, "org.gnome.Mutter.RemoteDesktop.Session",
                       "NotifyPointerButton", g_variant_new("(ib)", leftButton, pressed));
        if (!reply)
            return false;
        g_variant_unref(reply);
        std::this_thread::sleep_for(30ms);
    }
    return true;
}

} // namespace VelkoTest
