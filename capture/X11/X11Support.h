#pragma once

// Internal to the X11 backend: ownership helpers and the few queries its parts share.

#include "capture/Recording/CaptureBackend.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace VelkoCapture::X11 {

template <class T> using XcbReply = std::unique_ptr<T, decltype(&std::free)>;

template <class T> XcbReply<T> reply(T* raw)
{
    return XcbReply<T>(raw, &std::free);
}

struct ConnectionClose {
    void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};
using ConnectionPtr = std::unique_ptr<xcb_connection_t, ConnectionClose>;

// A connection with its default screen, or nothing when the display cannot be opened.
struct Connection {
    ConnectionPtr connection;
    xcb_screen_t* screen = nullptr;

    xcb_connection_t* get() const { return connection.get(); }
    xcb_window_t root() const { return screen->root; }
};
std::optional<Connection> connect();

xcb_atom_t internAtom(xcb_connection_t* c, const char* name);

// Frame of a viewable window in root coordinates, without its border.
std::optional<VelkoCore::Rect> windowFrame(xcb_connection_t* c, xcb_window_t root, xcb_window_t window);

std::optional<CursorPicture> cursorPicture(xcb_connection_t* c);

} // namespace VelkoCapture::X11
