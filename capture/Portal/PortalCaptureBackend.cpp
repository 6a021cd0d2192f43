// Wayland capture through the xdg-desktop-portal ScreenCast interface (D-Bus through GDBus):
// the portal's dialog lets the user pick a monitor or a window, and its PipeWire remote gives
// the frames and the cursor.
#include "capture/Portal/PipeWireStream.h"
#include "capture/Portal/PortalBackend.h"
#include "capture/Portal/PortalReply.h"
#include "capture/Portal/RestoreToken.h"
#include "capture/Portal/WaylandRegionPicker.h"
#include "capture/Recording/RecordingTypes.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace VelkoCapture::Portal {

namespace {

constexpr const char* desktopName = "org.freedesktop.portal.Desktop";
constexpr const char* desktopPath = "/org/freedesktop/portal/desktop";
constexpr const char* screenCast = "org.freedesktop.portal.ScreenCast";

// The portal's values: source types and cursor modes are bit sets.
constexpr std::uint32_t monitorSource = 1, windowSource = 2;
constexpr std::uint32_t cursorHidden = 1, cursorEmbedded = 2, cursorMetadata = 4;
constexpr std::uint32_t persistUntilRevoked = 2;

struct VariantUnref {
    void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;
struct ObjectUnref {
    void operator()(gpointer o) const { g_object_unref(o); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;
struct ContextUnref {
    void operator()(GMainContext* c) const { g_main_context_unref(c); }
};

const std::string noPortal =
    "Wayland 会话里没有可用的屏幕录制门户（xdg-desktop-portal 的 ScreenCast 接口，版本 4 "
    "或更高）";
const std::string checkPortal = "请检查 xdg-desktop-portal 服务：systemctl --user status xdg-desktop-portal";

// The portal process went away (crashed, restarted) or its bus closed while a request waited.
VelkoCore::MessageError portalGone()
{
    return VelkoCore::MessageError("屏幕共享门户在请求中途退出了。" + checkPortal);
}

// The portal answered that the request failed for a reason other than the user.
VelkoCore::MessageError portalFailed()
{
    return VelkoCore::MessageError("屏幕共享门户出错，请求没有完成。" + checkPortal);
}

// Whether two pictures of a stream agree on a grid of points (the cursor drawn into one may
// cover a few).
bool samePicture(const PipeWireStream::Frame& a, const PipeWireStream::Frame& b)
{
    if (a.width != b.width || a.height != b.height || a.width <= 0 || a.height <= 0)
        return false;
    int differing = 0;
    for (int gy = 0; gy < 8; ++gy)
        for (int gx = 0; gx < 8; ++gx) {
            const std::size_t at = (std::size_t(a.height * (2 * gy + 1) / 16) * a.width +
                                    std::size_t(a.width * (2 * gx + 1) / 16)) *
                                   4;
            for (int c = 0; c < 3; ++c)
                if (std::abs(int(a.bgra[at + c]) - int(b.bgra[at + c])) > 8) {
                    ++differing;
                    break;
                }
        }
    return differing <= 2;
}

std::optional<std::uint32_t> uintProperty(GVariant* properties, const char* name)
{
    std::uint32_t value = 0;
    if (g_variant_lookup(properties, name, "u", &value))
        return value;
    return std::nullopt;
}

struct Selection {
    SourceKind kind = SourceKind::monitor;
    bool cursorInVideo = false;
    std::uint32_t cursorMode = cursorHidden;
    std::string sessionHandle;
    std::uint32_t node = 0;
    VelkoCore::Rect frame; // logical units; windows have no position
    double scale = 1;      // stream pixels per logical unit
    std::shared_ptr<PipeWireStream> stream;
};

class PortalCaptureBackend final : public CaptureBackend {
public:
    PortalCaptureBackend(ConnectionPtr bus, std::uint32_t sourceTypes, std::uint32_t cursorModes)
        : bus_(std::move(bus)), context_(g_main_context_new()), sourceTypes_(sourceTypes),
          cursorModes_(cursorModes)
    {
        // Request paths carry the unique name without its colon and with dots as underscores.
        std::string name = g_dbus_connection_get_unique_name(bus_.get());
        if (!name.empty() && name[0] == ':')
            name.erase(0, 1);
        for (char& ch : name)
            if (ch == '.')
                ch = '_';
        sender_ = name;
    }

    ~PortalCaptureBackend() override
    {
        std::lock_guard guard(lock_);
        closeSession();
        g_dbus_connection_flush_sync(bus_.get(), nullptr, nullptr);
    }

    void selectSource(SourceKind kind, bool cursorInVideo, std::stop_token stop) override
    {
        std::lock_guard guard(lock_);
        select(kind, cursorInVideo, stop);
    }

    bool windowsByNumber() const override { return false; }

    BackendFeatures features() const override
    {
        std::lock_guard guard(lock_);
        BackendFeatures f;
        f.clicksAndKeys = false;
        f.cursorTrack = selection_ && selection_->cursorMode == cursorMetadata;
        return f;
    }

    std::vector<DisplayInfo> displays() override
    {
        std::lock_guard guard(lock_);
        if (!selection_ || selection_->kind != SourceKind::monitor)
            select(SourceKind::monitor, false, {});
        // The monitor picked in the dialog is the one display there is to record.
        DisplayInfo info;
        info.displayID = selection_->node;
        info.frame = selection_->frame;
        info.primary = true;
        info.scale = scale();
        return {info};
    }

    std::optional<WindowInfo> window(std::uint32_t windowID) override
    {
        std::lock_guard guard(lock_);
        if (!selection_ || selection_->kind != SourceKind::window)
            select(SourceKind::window, false, {});
        // Wayland tells clients neither a window's title nor its application.
        WindowInfo info;
        info.windowID = windowID;
        info.frame = selection_->frame;
        info.scale = scale();
        return info;
    }

    VelkoCore::Rect pickRegion(std::stop_token stop, const std::function<void()>& ready) override
    {
        std::shared_ptr<PipeWireStream> stream;
        VelkoCore::Rect monitor;
        {
            std::lock_guard guard(lock_);
            if (!selection_ || selection_->kind != SourceKind::monitor)
                select(SourceKind::monitor, false, stop);
            stream = selection_->stream;
            monitor = selection_->frame;
        }
        // The first picture of the stream is what the user drags over.
        if (!stream->waitForFrame(5.0))
            throw RecorderError::targetNotFound();
        PipeWireStream::Frame picture;
        std::uint64_t seen = 0;
        stream->takeFrame(seen, picture);
        const VelkoCore::Rect r = pickOnPicture(picture, stop, ready);
        // The surface is gone (the compositor has answered since), but pictures drawn while it
        // was up may still be on their way, and they carry no mark of it: the recording starts
        // once the stream shows the screen as it was before the picker again. A screen that
        // changed meanwhile never does; then a second and a half is the limit.
        PipeWireStream::Frame latest;
        for (int i = 0; i < 150; ++i) {
            if (stream->takeFrame(seen, latest) && samePicture(latest, picture))
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return {monitor.x + r.x, monitor.y + r.y, r.width, r.height};
    }

    std::unique_ptr<FrameSource> openFrames(const CaptureArea& area) override
    {
        std::lock_guard guard(lock_);
        if (!selection_)
            select(area.windowID ? SourceKind::window : SourceKind::monitor, area.drawCursor, {});
        return openFrameSource(selection_->stream, area, placement());
    }

    std::unique_ptr<InputSource> openInput(bool) override
    {
        std::lock_guard guard(lock_);
        if (!selection_)
            return nullptr;
        return openInputSource(selection_->stream, placement());
    }

private:
    double scale() const { return selection_->scale; }

    StreamPlacement placement() const { return {selection_->frame.x, selection_->frame.y, scale()}; }

    void select(SourceKind kind, bool cursorInVideo, std::stop_token stop)
    {
        if (selection_ && selection_->kind == kind && selection_->cursorInVideo == cursorInVideo)
            return;
        closeSession();
        const std::uint32_t type = kind == SourceKind::window ? windowSource : monitorSource;
        if (!(sourceTypes_ & type))
            throw VelkoCore::MessageError(kind == SourceKind::window ? "屏幕录制门户不能录制单个窗口"
                                                                     : "屏幕录制门户不能录制整个屏幕");
        Selection s;
        s.kind = kind;
        s.cursorInVideo = cursorInVideo;
        // Metadata keeps the cursor out of the picture and gives its position and shape; a
        // portal without it (wlroots) can at least draw it in.
        if (!cursorInVideo && (cursorModes_ & cursorMetadata))
            s.cursorMode = cursorMetadata;
        else if (cursorModes_ & cursorEmbedded)
            s.cursorMode = cursorEmbedded;
        else
            s.cursorMode = cursorHidden;

        std::optional<std::string> token = RestoreToken::load(kind);
        std::optional<StartReply> reply = start(s, token, stop);
        if (!reply && token) {
            // A token the portal will not take is dropped, and the dialog comes again.
            RestoreToken::drop(kind);
            token.reset();
            reply = start(s, token, stop);
        }
        if (!reply) {
            closeHandle(s.sessionHandle);
            throw portalFailed();
        }
        if (reply->restoreToken)
            RestoreToken::store(kind, *reply->restoreToken);
        else if (token)
            RestoreToken::drop(kind); // used up and not renewed
        try {
            // The choice was made: a stream we cannot use is an error, never a reason to ask again.
            if (!reply->stream)
                throw VelkoCore::MessageError("屏幕共享门户没有给出可录制的视频流。" + checkPortal);
            const StartedStream& started = *reply->stream;
            s.node = started.node;
            s.stream = std::make_shared<PipeWireStream>(openRemote(s.sessionHandle), s.node);
            adoptSize(s, started);
        } catch (...) {
            s.stream.reset();
            closeHandle(s.sessionHandle);
            throw;
        }
        selection_ = std::move(s);
    }

    static void adoptSize(Selection& s, const StartedStream& started)
    {
        std::optional<std::pair<int, int>> picture;
        if (s.kind == SourceKind::window && s.stream->waitForFrame(2.0))
            picture = s.stream->pictureSize();
        const SourceGeometry geometry =
            sourceGeometry(s.kind, started, {s.stream->width(), s.stream->height()}, picture);
        s.frame = geometry.frame;
        s.scale = geometry.scale;
    }

    // One CreateSession, SelectSources and Start. The Start reply, or nothing when the portal
    // failed for a reason other than the user.
    std::optional<StartReply> start(Selection& s, const std::optional<std::string>& token,
                                    std::stop_token stop)
    {
        closeHandle(s.sessionHandle);
        s.sessionHandle.clear();
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        const std::string sessionToken = newToken();
        g_variant_builder_add(&options, "{sv}", "session_handle_token",
                              g_variant_new_string(sessionToken.c_str()));
        auto [code, results] = request("CreateSession", &options, nullptr, stop, s);
        const char* handle = nullptr;
        if (code != 0 || !g_variant_lookup(results.get(), "session_handle", "&s", &handle) || !handle)
            return std::nullopt;
        s.sessionHandle = handle;

        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        const std::uint32_t type = s.kind == SourceKind::window ? windowSource : monitorSource;
        g_variant_builder_add(&options, "{sv}", "types", g_variant_new_uint32(type));
        g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(false));
        g_variant_builder_add(&options, "{sv}", "cursor_mode", g_variant_new_uint32(s.cursorMode));
        g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(persistUntilRevoked));
        if (token)
            g_variant_builder_add(&options, "{sv}", "restore_token", g_variant_new_string(token->c_str()));
        std::tie(code, results) = request("SelectSources", &options, s.sessionHandle.c_str(), stop, s);
        if (code != 0)
            return std::nullopt;

        // Without a token the dialog opens now, and may wait unseen behind other windows.
        if (!token && onDialog)
            onDialog();
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        std::tie(code, results) = request("Start", &options, s.sessionHandle.c_str(), stop, s);
        if (code == 1) {
            closeHandle(s.sessionHandle);
            throw VelkoCore::MessageError("没有屏幕录制权限：屏幕共享请求被拒绝");
        }
        if (code != 0 || !results)
            return std::nullopt;
        return parseStartReply(results.get());
    }

    // Calls a ScreenCast method that answers through a Request object and waits for its
    // Response. A stop request closes the request and the session and throws CancelledError.
    std::pair<std::uint32_t, VariantPtr> request(const char* method, GVariantBuilder* options,
                                                 const char* session, std::stop_token stop, Selection& s)
    {
        const std::string token = newToken();
        const std::string path = std::string(desktopPath) + "/request/" + sender_ + "/" + token;
        g_variant_builder_add(options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
        GVariant* parameters = nullptr;
        if (!session)
            parameters = g_variant_new("(a{sv})", options);
        else if (std::string(method) == "Start")
            parameters = g_variant_new("(osa{sv})", session, "", options);
        else
            parameters = g_variant_new("(oa{sv})", session, options);

        struct Waiter {
            bool done = false;
            bool vanished = false;
            std::uint32_t code = 2;
            VariantPtr results;
        } waiter;
        // Signals go to the context that is the thread's default when subscribing; subscribed
        // before the call, so a quick answer cannot be missed.
        g_main_context_push_thread_default(context_.get());
        const guint subscription = g_dbus_connection_signal_subscribe(
            bus_.get(), nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                auto* w = static_cast<Waiter*>(data);
                GVariant* results = nullptr;
                g_variant_get(parameters, "(u@a{sv})", &w->code, &results);
                w->results.reset(results);
                w->done = true;
            },
            &waiter, nullptr);
        // A portal that goes away (crashed, restarted) never answers: that ends the wait too.
        const guint ownerWatch = g_dbus_connection_signal_subscribe(
            bus_.get(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
            "/org/freedesktop/DBus", desktopName, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               gpointer data) {
                const char* newOwner = nullptr;
                g_variant_get(parameters, "(&s&s&s)", nullptr, nullptr, &newOwner);
                if (!newOwner || !*newOwner) {
                    auto* w = static_cast<Waiter*>(data);
                    w->vanished = true;
                    w->done = true;
                }
            },
            &waiter, nullptr);
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), desktopName, desktopPath, screenCast, method,
                                                     parameters, G_VARIANT_TYPE("(o)"),
                                                     G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &rawError));
        ErrorPtr error(rawError);
        {
            std::stop_callback wake(stop, [this] { g_main_context_wakeup(context_.get()); });
            while (reply && !waiter.done && !stop.stop_requested() &&
                   !g_dbus_connection_is_closed(bus_.get()))
                g_main_context_iteration(context_.get(), TRUE);
        }
        g_dbus_connection_signal_unsubscribe(bus_.get(), subscription);
        g_dbus_connection_signal_unsubscribe(bus_.get(), ownerWatch);
        g_main_context_pop_thread_default(context_.get());
        if (!reply)
            return {2, nullptr};
        if (!waiter.done || waiter.vanished) {
            closeHandle(path, "org.freedesktop.portal.Request");
            closeHandle(s.sessionHandle);
            s.sessionHandle.clear();
            VelkoCore::checkStop(stop);
            throw portalGone();
        }
        return {waiter.code, std::move(waiter.results)};
    }

    int openRemote(const std::string& session)
    {
        GVariantBuilder options;
        g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
        GUnixFDList* fds = nullptr;
        GError* rawError = nullptr;
        VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
            bus_.get(), desktopName, desktopPath, screenCast, "OpenPipeWireRemote",
            g_variant_new("(oa{sv})", session.c_str(), &options), G_VARIANT_TYPE("(h)"),
            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &fds, nullptr, &rawError));
        ErrorPtr error(rawError);
        std::unique_ptr<GUnixFDList, ObjectUnref> fdList(fds);
        if (!reply || !fdList)
            throw RecorderError::targetNotFound();
        gint32 index = -1;
        g_variant_get(reply.get(), "(h)", &index);
        const int fd = g_unix_fd_list_get(fdList.get(), index, nullptr);
        if (fd < 0)
            throw RecorderError::targetNotFound();
        return fd;
    }

    void closeHandle(const std::string& path, const char* interface = "org.freedesktop.portal.Session")
    {
        if (path.empty())
            return;
        VariantPtr reply(g_dbus_connection_call_sync(bus_.get(), desktopName, path.c_str(), interface,
                                                     "Close", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000,
                                                     nullptr, nullptr));
    }

    void closeSession()
    {
        if (!selection_)
            return;
        selection_->stream.reset();
        closeHandle(selection_->sessionHandle);
        selection_.reset();
    }

    std::string newToken()
    {
        return "velko" + std::to_string(++counter_) + "_" + std::to_string(g_random_int());
    }

    ConnectionPtr bus_;
    std::unique_ptr<GMainContext, ContextUnref> context_;
    std::string sender_;
    std::uint32_t sourceTypes_;
    std::uint32_t cursorModes_;
    mutable std::mutex lock_;
    std::optional<Selection> selection_;
    std::uint64_t counter_ = 0;
};

} // namespace

StartReply parseStartReply(GVariant* results)
{
    StartReply reply;
    const char* token = nullptr;
    if (g_variant_lookup(results, "restore_token", "&s", &token) && token && *token)
        reply.restoreToken = token;
    VariantPtr streams(g_variant_lookup_value(results, "streams", G_VARIANT_TYPE("a(ua{sv})")));
    if (!streams || g_variant_n_children(streams.get()) < 1)
        return reply;
    StartedStream stream;
    GVariant* properties = nullptr;
    g_variant_get_child(streams.get(), 0, "(u@a{sv})", &stream.node, &properties);
    VariantPtr propertiesOwned(properties);
    std::int32_t x = 0, y = 0, width = 0, height = 0;
    if (g_variant_lookup(properties, "position", "(ii)", &x, &y)) {
        stream.x = x;
        stream.y = y;
    }
    // A size of 0 (or none: KDE's windows) leaves the size to the negotiated format.
    if (g_variant_lookup(properties, "size", "(ii)", &width, &height) && width > 0 && height > 0) {
        stream.width = width;
        stream.height = height;
    }
    reply.stream = stream;
    return reply;
}

SourceGeometry sourceGeometry(SourceKind kind, const StartedStream& started, std::pair<int, int> negotiated,
                              std::optional<std::pair<int, int>> picture)
{
    const auto [streamWidth, streamHeight] = negotiated;
    SourceGeometry g;
    g.scale = started.width && streamWidth > 0 ? double(streamWidth) / *started.width : 1.0;
    if (kind == SourceKind::window) {
        // mutter's window streams are as large as the monitor, with the window in the VideoCrop
        // area; KWin's are the window's size. Either way the cut picture is the window.
        const auto [width, height] = picture.value_or(negotiated);
        g.frame = {0, 0, width / g.scale, height / g.scale};
        return g;
    }
    g.frame = {double(started.x.value_or(0)), double(started.y.value_or(0)),
               started.width ? double(*started.width) : streamWidth / g.scale,
               started.height ? double(*started.height) : streamHeight / g.scale};
    return g;
}

std::shared_ptr<CaptureBackend> openBackend()
{
    // A private connection: when it closes, the portal ends our sessions with it.
    GError* rawError = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &rawError);
    ErrorPtr error(rawError);
    if (!address)
        throw VelkoCore::MessageError(noPortal);
    GDBusConnection* raw = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &rawError);
    g_free(address);
    error.reset(rawError);
    if (!raw)
        throw VelkoCore::MessageError(noPortal);
    ConnectionPtr bus(raw);
    g_dbus_connection_set_exit_on_close(bus.get(), false);

    rawError = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(bus.get(), desktopName, desktopPath,
                                                 "org.freedesktop.DBus.Properties", "GetAll",
                                                 g_variant_new("(s)", screenCast), G_VARIANT_TYPE("(a{sv})"),
                                                 G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &rawError));
    error.reset(rawError);
    if (!reply)
        throw VelkoCore::MessageError(noPortal);
    VariantPtr properties(g_variant_get_child_value(reply.get(), 0));
    const std::uint32_t version = uintProperty(properties.get(), "version").value_or(0);
    const std::uint32_t types = uintProperty(properties.get(), "AvailableSourceTypes").value_or(0);
    const std::uint32_t cursors = uintProperty(properties.get(), "AvailableCursorModes").value_or(0);
    // Version 4 brings restore tokens; without them every recording would ask again.
    if (version < 4 || !(types & (monitorSource | windowSource)))
        throw VelkoCore::MessageError(noPortal);
    return std::make_shared<PortalCaptureBackend>(std::move(bus), types, cursors);
}

} // namespace VelkoCapture::Portal
