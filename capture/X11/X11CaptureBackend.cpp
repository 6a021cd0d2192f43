#include "capture/X11/X11Backend.h"
#include "capture/X11/X11Pickers.h"
#include "capture/X11/X11Support.h"

#include "capture/Recording/RecordingTypes.h"

#include <xcb/randr.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string_view>

namespace VelkoCapture {

namespace X11 {

std::unique_ptr<FrameSource> openFrameSource(const CaptureArea& area);
std::unique_ptr<InputSource> openInputSource(bool keys);

std::optional<Connection> connect()
{
    int screenNumber = 0;
    ConnectionPtr c(xcb_connect(nullptr, &screenNumber));
    if (!c || xcb_connection_has_error(c.get()))
        return std::nullopt;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return std::nullopt;
    return Connection{std::move(c), it.data};
}

xcb_atom_t internAtom(xcb_connection_t* c, const char* name)
{
    auto r = reply(xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr));
    return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
}

std::optional<VelkoCore::Rect> windowFrame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window)
{
    auto attributesCookie = xcb_get_window_attributes(c, window);
    auto geometryCookie = xcb_get_geometry(c, window);
    auto translateCookie = xcb_translate_coordinates(c, window, root, 0, 0);
    auto attributes = reply(xcb_get_window_attributes_reply(c, attributesCookie, nullptr));
    auto geometry = reply(xcb_get_geometry_reply(c, geometryCookie, nullptr));
    auto translated = reply(xcb_translate_coordinates_reply(c, translateCookie, nullptr));
    if (!attributes || !geometry || !translated || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    return VelkoCore::Rect{double(translated->dst_x), double(translated->dst_y), double(geometry->width),
                           double(geometry->height)};
}

std::optional<CursorPicture> cursorPicture(xcb_connection_t* c)
{
    auto image = reply(xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    if (!image || image->width == 0 || image->height == 0)
        return std::nullopt;
    CursorPicture picture;
    picture.width = image->width;
    picture.height = image->height;
    picture.hotX = image->xhot;
    picture.hotY = image->yhot;
    picture.serial = image->cursor_serial;
    const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(image.get());
    picture.argb.assign(pixels, pixels + std::size_t(image->width) * image->height);
    return picture;
}

namespace {

std::optional<std::string> textProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                        xcb_atom_t type)
{
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    auto r =
        reply(xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr));
    if (!r || r->type == XCB_ATOM_NONE)
        return std::nullopt;
    const char* data = static_cast<const char*>(xcb_get_property_value(r.get()));
    return std::string(data, xcb_get_property_value_length(r.get()));
}

// WM_NAME and WM_CLASS are Latin-1 (type STRING).
std::string latin1ToUTF8(const std::string& text)
{
    std::string out;
    for (unsigned char ch : text) {
        if (ch < 0x80) {
            out += char(ch);
        } else {
            out += char(0xC0 | (ch >> 6));
            out += char(0x80 | (ch & 0x3F));
        }
    }
    return out;
}

std::optional<std::string> nonEmpty(std::optional<std::string> text)
{
    if (text && text->empty())
        return std::nullopt;
    return text;
}

// Xwayland 23.1 and later announce themselves with an extension; earlier ones (Debian 12 has
// 22.1) name every RandR output XWAYLAND0, XWAYLAND1, ...
bool serverIsXWayland(xcb_connection_t* c, xcb_window_t root)
{
    constexpr std::string_view extension = "XWAYLAND";
    auto present = reply(
        xcb_query_extension_reply(c, xcb_query_extension(c, extension.size(), extension.data()), nullptr));
    if (present && present->present)
        return true;
    // The version is announced before any other RandR request, as the extension asks.
    if (!reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 3), nullptr)))
        return false;
    auto resources = reply(xcb_randr_get_screen_resources_current_reply(
        c, xcb_randr_get_screen_resources_current(c, root), nullptr));
    if (!resources)
        return false;
    const xcb_randr_output_t* outputs = xcb_randr_get_screen_resources_current_outputs(resources.get());
    const int count = xcb_randr_get_screen_resources_current_outputs_length(resources.get());
    for (int i = 0; i < count; ++i) {
        auto output = reply(xcb_randr_get_output_info_reply(
            c, xcb_randr_get_output_info(c, outputs[i], resources->config_timestamp), nullptr));
        if (!output)
            continue;
        const std::string_view name(
            reinterpret_cast<const char*>(xcb_randr_get_output_info_name(output.get())),
            xcb_randr_get_output_info_name_length(output.get()));
        if (name.starts_with(extension))
            return true;
    }
    return false;
}

class X11CaptureBackend final : public CaptureBackend {
public:
    explicit X11CaptureBackend(Connection connection) : x_(std::move(connection))
    {
        xcb_connection_t* c = x_.get();
        netWMName_ = internAtom(c, "_NET_WM_NAME");
        utf8String_ = internAtom(c, "UTF8_STRING");
        auto version = reply(xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
        hasMonitors_ = version && (version->major_version > 1 || version->minor_version >= 5);
        // XFixes must be announced once per connection before its requests are used.
        reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    }

    std::vector<DisplayInfo> displays() override
    {
        std::lock_guard guard(lock_);
        std::vector<DisplayInfo> list;
        xcb_connection_t* c = x_.get();
        if (hasMonitors_) {
            auto r = reply(xcb_randr_get_monitors_reply(c, xcb_randr_get_monitors(c, x_.root(), 1), nullptr));
            if (r) {
                for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
                     xcb_randr_monitor_info_next(&it)) {
                    const xcb_randr_monitor_info_t* m = it.data;
                    DisplayInfo info;
                    // A monitor's first output is its stable id; a monitor without outputs
                    // (set up by hand) is named by its atom instead.
                    info.displayID = xcb_randr_monitor_info_outputs_length(m) > 0
                                         ? xcb_randr_monitor_info_outputs(m)[0]
                                         : m->name;
                    info.frame = {double(m->x), double(m->y), double(m->width), double(m->height)};
                    info.primary = m->primary;
                    list.push_back(info);
                }
            }
        }
        if (list.empty()) // no RandR 1.5: the whole root window is the one display
            list.push_back(
                {0, {0, 0, double(x_.screen->width_in_pixels), double(x_.screen->height_in_pixels)}, true});
        std::stable_partition(list.begin(), list.end(), [](const DisplayInfo& d) { return d.primary; });
        return list;
    }

    std::optional<WindowInfo> window(std::uint32_t windowID) override
    {
        std::lock_guard guard(lock_);
        xcb_connection_t* c = x_.get();
        auto frame = windowFrame(c, x_.root(), windowID);
        if (!frame)
            return std::nullopt;
        WindowInfo info;
        info.windowID = windowID;
        info.frame = *frame;
        info.title = nonEmpty(textProperty(c, windowID, netWMName_, utf8String_));
        if (!info.title) {
            auto legacy = textProperty(c, windowID, XCB_ATOM_WM_NAME, XCB_ATOM_STRING);
            info.title = nonEmpty(legacy ? std::optional(latin1ToUTF8(*legacy)) : std::nullopt);
        }
        // WM_CLASS holds the instance name and then the class name, each NUL-terminated;
        // the class is the application's name as desktops show it.
        if (auto wmClass = textProperty(c, windowID, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING)) {
            const std::string& raw = *wmClass;
            const std::size_t split = raw.find('\0');
            std::string instance = raw.substr(0, split);
            std::string className;
            if (split != std::string::npos) {
                className = raw.substr(split + 1);
                className = className.substr(0, className.find('\0'));
            }
            info.appName = nonEmpty(latin1ToUTF8(className.empty() ? instance : className));
        }
        return info;
    }

    std::optional<std::uint32_t> pickWindow(std::stop_token stop, const std::function<void()>& ready) override
    {
        return X11::pickWindow(stop, ready);
    }

    VelkoCore::Rect pickRegion(std::stop_token stop, const std::function<void()>& ready) override
    {
        return X11::pickRegion(stop, ready);
    }

    std::unique_ptr<FrameSource> openFrames(const CaptureArea& area) override
    {
        return openFrameSource(area);
    }
    std::unique_ptr<InputSource> openInput(bool keys) override { return openInputSource(keys); }

private:
    std::mutex lock_;
    Connection x_;
    xcb_atom_t netWMName_ = XCB_ATOM_NONE;
    xcb_atom_t utf8String_ = XCB_ATOM_NONE;
    bool hasMonitors_ = false;
};

} // namespace

std::shared_ptr<CaptureBackend> openBackend(bool& xwayland)
{
    auto connection = connect();
    if (!connection)
        return nullptr;
    xwayland = serverIsXWayland(connection->get(), connection->root());
    return std::make_shared<X11CaptureBackend>(std::move(*connection));
}

} // namespace X11

} // namespace VelkoCapture
