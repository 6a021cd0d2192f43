// `--window pick` on X11: a crosshair over the whole screen, and the window under a click.
#include "capture/X11/X11PickerSupport.h"
#include "capture/X11/X11Pickers.h"

#include "Model/Error.h"

#include <deque>

namespace VelkoCapture::X11 {

namespace {

bool hasProperty(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property)
{
    auto r = reply(
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, XCB_ATOM_ANY, 0, 0), nullptr));
    return r && r->type != XCB_ATOM_NONE;
}

// The application's own window in what a click hit: a window manager puts each top-level window
// into a frame of its own (the decorations), and only the window inside carries WM_STATE. The
// search goes breadth first, so the outermost client wins; without a window manager (or for an
// override-redirect window) the hit window is the client.
xcb_window_t clientWindow(xcb_connection_t* c, xcb_window_t hit)
{
    const xcb_atom_t wmState = internAtom(c, "WM_STATE");
    if (wmState == XCB_ATOM_NONE)
        return hit;
    std::deque<xcb_window_t> queue{hit};
    for (int looked = 0; !queue.empty() && looked < 4096; ++looked) {
        const xcb_window_t window = queue.front();
        queue.pop_front();
        if (hasProperty(c, window, wmState))
            return window;
        auto tree = reply(xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr));
        if (!tree)
            continue;
        const xcb_window_t* children = xcb_query_tree_children(tree.get());
        queue.insert(queue.end(), children, children + xcb_query_tree_children_length(tree.get()));
    }
    return hit;
}

} // namespace

std::uint32_t pickWindow(std::stop_token stop, const std::function<void()>& ready)
{
    Connection x = connectForPicking();
    xcb_connection_t* c = x.get();
    const xcb_cursor_t crosshair = crosshairCursor(c);
    PickerGrab grab(c, x.root(), crosshair, XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE);
    if (ready)
        ready();
    xcb_window_t hit = XCB_NONE;
    for (;;) {
        const EventPtr event = grab.next(stop);
        switch (event->response_type & 0x7f) {
        case XCB_KEY_PRESS:
            if (grab.isEscape(reinterpret_cast<const xcb_key_press_event_t*>(event.get())))
                throw VelkoCore::CancelledError();
            break;
        case XCB_BUTTON_PRESS: {
            const auto* press = reinterpret_cast<const xcb_button_press_event_t*>(event.get());
            if (press->detail == XCB_BUTTON_INDEX_3)
                throw VelkoCore::CancelledError();
            // A click on the bare desktop picks nothing; the user may try again.
            if (press->detail == XCB_BUTTON_INDEX_1)
                hit = press->child;
            break;
        }
        case XCB_BUTTON_RELEASE: {
            // Chosen on the release, so the window never sees half a click.
            const auto* release = reinterpret_cast<const xcb_button_release_event_t*>(event.get());
            if (release->detail == XCB_BUTTON_INDEX_1 && hit != XCB_NONE)
                return clientWindow(c, hit);
            break;
        }
        default:
            break;
        }
    }
}

} // namespace VelkoCapture::X11
