#include "platform/x11/dock_windows.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status  // Xlib's, which hides ours

#include "platform/x11/connection.hpp"

namespace velmora::platform::x11 {
namespace {

struct Atoms {
    Atom window_type;
    Atom dock;
};

// The window's type list names a dock. A window that went meanwhile has none.
bool is_dock(Display* d, const Atoms& atoms, Window w) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* value = nullptr;
    if (XGetWindowProperty(d, w, atoms.window_type, 0, 16, False, XA_ATOM, &type, &format, &items, &after, &value) !=
            Success ||
        value == nullptr)
        return false;
    bool dock = false;
    if (type == XA_ATOM && format == 32) {
        const auto* list = reinterpret_cast<const Atom*>(value);
        for (unsigned long i = 0; i < items && !dock; ++i) dock = list[i] == atoms.dock;
    }
    XFree(value);
    return dock;
}

bool viewable(Display* d, Window w) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(d, w, &attributes) != 0 && attributes.map_state == IsViewable;
}

// A mapped dock among `parent`'s children, looking `depth` levels down.
bool dock_below(Display* d, const Atoms& atoms, Window parent, int depth) {
    Window root = 0, above = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(d, parent, &root, &above, &children, &count) == 0) return false;
    bool found = false;
    for (unsigned i = 0; i < count && !found; ++i) {
        if (!viewable(d, children[i])) continue;
        found = is_dock(d, atoms, children[i]) || (depth > 1 && dock_below(d, atoms, children[i], depth - 1));
    }
    if (children != nullptr) XFree(children);
    return found;
}

}  // namespace

Result<bool> dock_window_shown(const std::string& display) {
    auto connection = Connection::open(display);
    if (!connection) return fail(connection.error());
    Display* d = connection->get();
    // Windows of other programs may go between the listing and the look at them: their errors
    // only mean they are not a dock.
    Connection::Trap gone(*connection);
    const Atoms atoms{XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False)};
    // A reparenting window manager puts each client window in a frame of its own.
    const bool shown = dock_below(d, atoms, DefaultRootWindow(d), 2);
    (void)gone.sync();
    if (connection->broken()) return fail("The X display " + connection->name() + " went away");
    return shown;
}

}  // namespace velmora::platform::x11
