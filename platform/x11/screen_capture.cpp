#include "platform/x11/screen_capture.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "engine/capture/unavailable.hpp"
#include "engine/cursor/shape.hpp"
#include "platform/gpu/devices.hpp"

// The X headers come last: they define macros (Status, Bool, None) that would break ours.
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/shape.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>
#undef Status

#include "platform/x11/layered_windows.hpp"

namespace velmora::platform::x11 {
namespace {

constexpr std::size_t kMaxOutputs = 16;
// The longest single sleep of an acquisition, so that a broken connection is noticed.
constexpr std::chrono::milliseconds kLongestSleep{1000};
// Pointer pictures are handed on at most this size a side, on both paths: larger ones are
// scaled down (as the system's own duplication does not deliver them at all).
constexpr std::uint32_t kMaxCursorSide = 256;

struct Geometry {
    std::string name;
    std::int32_t x = 0, y = 0;
    std::uint32_t width = 0, height = 0;
};

// The layout of the root window's pixels.
struct PixelLayout {
    int depth = 0;
    int bits_per_pixel = 0;
    unsigned long red = 0, green = 0, blue = 0;
    bool lsb_first = true;
    int visual_class = TrueColor;

    bool bgrx() const {
        return bits_per_pixel == 32 && (depth == 24 || depth == 32) && red == 0xff0000 && green == 0xff00 &&
               blue == 0xff && lsb_first;
    }
    std::uint32_t format() const {
        if (bgrx()) return dxgi::kFormatB8G8R8A8;
        if (bits_per_pixel == 16 && red == 0xf800 && green == 0x7e0 && blue == 0x1f) return dxgi::kFormatB5G6R5;
        return dxgi::kFormatUnknown;
    }
    // Pixels carry their colour in bit fields; in the other visual classes they are colormap
    // indices, which read as colours would give a black picture.
    bool colour_fields() const { return red != 0 && green != 0 && blue != 0; }
    std::string name() const {
        static constexpr const char* kClasses[] = {"StaticGray", "GrayScale", "StaticColor",
                                                   "PseudoColor", "TrueColor", "DirectColor"};
        const char* c = visual_class >= 0 && visual_class < 6 ? kClasses[visual_class] : "unknown";
        return std::to_string(depth) + "-bit " + c;
    }
};

struct PointerQuery {
    bool same_screen = false;
    std::int32_t x = 0, y = 0;  // on the root window
};

struct CursorPicture {
    std::uint64_t serial = 0;
    std::uint32_t width = 0, height = 0;
    std::int32_t hot_x = 0, hot_y = 0;
    std::vector<std::uint32_t> argb;  // premultiplied, rows top first
};

// One colour component of a pixel value, scaled to 0..255; its shift is found once per image.
class Component {
public:
    explicit Component(unsigned long mask) : mask_(mask) {
        if (mask_ == 0) return;
        while (((mask_ >> shift_) & 1) == 0) ++shift_;
        max_ = mask_ >> shift_;
    }
    std::uint8_t operator()(unsigned long pixel) const {
        if (mask_ == 0) return 0;
        return static_cast<std::uint8_t>(((pixel & mask_) >> shift_) * 255 / max_);
    }

private:
    unsigned long mask_;
    int shift_ = 0;
    unsigned long max_ = 1;
};

// `c` at most kMaxCursorSide a side: scaled down (nearest neighbour, the aspect kept) with its hot spot.
CursorPicture fit_cursor(CursorPicture c) {
    if (c.width <= kMaxCursorSide && c.height <= kMaxCursorSide) return c;
    const std::uint32_t longer = std::max(c.width, c.height);
    const auto scaled = [&](std::uint32_t v) {
        return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(std::uint64_t{v} * kMaxCursorSide / longer));
    };
    CursorPicture out;
    out.serial = c.serial;
    out.width = scaled(c.width);
    out.height = scaled(c.height);
    out.hot_x = std::min<std::int32_t>(static_cast<std::int32_t>(std::int64_t{std::max(c.hot_x, 0)} * kMaxCursorSide / longer),
                                       static_cast<std::int32_t>(out.width - 1));
    out.hot_y = std::min<std::int32_t>(static_cast<std::int32_t>(std::int64_t{std::max(c.hot_y, 0)} * kMaxCursorSide / longer),
                                       static_cast<std::int32_t>(out.height - 1));
    out.argb.resize(std::size_t{out.width} * out.height);
    for (std::uint32_t y = 0; y < out.height; ++y) {
        const std::size_t sy = std::uint64_t{y} * c.height / out.height;
        for (std::uint32_t x = 0; x < out.width; ++x)
            out.argb[std::size_t{y} * out.width + x] = c.argb[sy * c.width + std::uint64_t{x} * c.width / out.width];
    }
    return out;
}

// Every row of an image of any server layout as blue, green, red, unused, `width` × 4 bytes a row.
void to_bgrx(XImage* image, const PixelLayout& layout, std::uint8_t* out) {
    const auto w = static_cast<std::uint32_t>(image->width), h = static_cast<std::uint32_t>(image->height);
    const std::size_t row = std::size_t{w} * 4;
    if (layout.bgrx() && image->bits_per_pixel == 32) {
        for (std::uint32_t y = 0; y < h; ++y)
            std::memcpy(out + y * row, image->data + static_cast<std::size_t>(y) * image->bytes_per_line, row);
        return;
    }
    const Component blue(image->blue_mask), green(image->green_mask), red(image->red_mask);
    for (std::uint32_t y = 0; y < h; ++y) {
        std::uint8_t* o = out + y * row;
        for (std::uint32_t x = 0; x < w; ++x) {
            const unsigned long p = XGetPixel(image, static_cast<int>(x), static_cast<int>(y));
            o[x * 4] = blue(p);
            o[x * 4 + 1] = green(p);
            o[x * 4 + 2] = red(p);
            o[x * 4 + 3] = 0;
        }
    }
}

}  // namespace

class OutputDuplication;

struct ScreenCapture::Impl {
    Connection x;
    Display* display = nullptr;
    Window root = 0;
    Visual* visual = nullptr;
    PixelLayout layout;
    bool shm = false;
    int damage_event = -1, fixes_event = -1, randr_event = -1, xi_opcode = -1;
    std::vector<Geometry> outputs;
    // The first request of the reading of `outputs`: a configuration event newer than it may
    // not be in them.
    unsigned long outputs_serial = 0;
    std::vector<OutputDuplication*> live;
    std::optional<CursorPicture> cursor;

    explicit Impl(Connection c) : x(std::move(c)), display(x.get()) {}

    void pump();
    void select_cursor_input(bool on);
    void select_motion(bool on);
    // The server's current pointer picture, kept in `cursor`; null when it cannot be read.
    const CursorPicture* fetch_cursor();
    const CursorPicture* cursor_for(std::uint64_t handle) {
        if (!cursor || cursor->serial != handle) fetch_cursor();
        return cursor && cursor->serial == handle ? &*cursor : nullptr;
    }
    // Where the pointer is on the root window, and whether it is on this screen; null when it cannot be read.
    std::optional<PointerQuery> query_pointer();

    // The windows left out of captured pictures, as this connection learns of them from the
    // root window's events: no request is made for them while none is shown. While one is, the
    // top-level windows are read once after each change of the window tree (in one batch), and
    // each shown window's own damage tells what changed beneath the ones left out.
    struct TopWindow {
        Window id = 0;
        int x = 0, y = 0;  // of its inside, on the root window
        int width = 0, height = 0, border = 0, depth = 0;
        bool excluded = false;
        std::vector<XRectangle> shape;  // what its bounding shape shows, from the inside's corner
        // With a border: the picture the server keeps of the whole window, border included.
        Pixmap outer = 0;
    };
    struct Exclusion {
        Atom property = None;
        std::set<Window> shown;          // mapped top-level windows that carry the property
        bool stale = true;               // the window tree changed since `windows` was read
        std::vector<TopWindow> windows;  // bottom first; read only while one is shown
        std::map<Window, Damage> damage;  // of each shown window that is not left out
        bool blended = false;             // a compositing manager shows 32-bit windows with their alpha
        // Counts the changes that make the whole picture new: a window that moved, mapped,
        // changed its shape, or an exclusion that began or ended.
        std::uint64_t generation = 0;
    } exclusion;
    int shape_event = -1;

    void follow_windows();
    // The root window's children, bottom first; none when they cannot be read.
    std::vector<xcb_window_t> top_level_windows();
    // Whether `w`, a window that was just mapped, carries the exclusion property.
    bool carries_exclusion(Window w);
    void window_tree_event(const XEvent& event);
    // Reads the top-level windows again when the tree changed and an excluded window is shown.
    void refresh_exclusion();
    void drop_window_damage();
    void free_outer_pictures();
    // Over `out`, which holds the root window's picture of the rectangle as the screen shows it,
    // the picture without the windows left out: beneath each of them, the windows it covers as
    // the server keeps them while they are redirected (Composite), which whoever shows an
    // excluded window does. Elsewhere the screen's own pixels stay. Where no window lies beneath
    // an excluded one the root window's drawing was never kept, and that stays black.
    void compose(int x, int y, unsigned w, unsigned h, std::uint8_t* out, std::size_t stride);
};

void ScreenCapture::Impl::follow_windows() {
    XSelectInput(display, root, SubstructureNotifyMask);
    exclusion.property = XInternAtom(display, kExcludedProperty, True);
    if (exclusion.property == None) return;  // no client ever named it: nothing carries it
    // The windows mapped before this connection heard of them, in one batch.
    xcb_connection_t* c = XGetXCBConnection(display);
    const std::vector<xcb_window_t> children = top_level_windows();
    const auto n = children.size();
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_property_cookie_t> properties;
    for (std::size_t i = 0; i < n; ++i) {
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
        properties.push_back(xcb_get_property(c, 0, children[i], static_cast<xcb_atom_t>(exclusion.property),
                                              XCB_GET_PROPERTY_TYPE_ANY, 0, 1));
    }
    for (std::size_t i = 0; i < n; ++i) {
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, attributes[i], nullptr);
        xcb_get_property_reply_t* p = xcb_get_property_reply(c, properties[i], nullptr);
        if (a != nullptr && p != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE && p->type != XCB_NONE)
            exclusion.shown.insert(children[i]);
        std::free(a);
        std::free(p);
    }
    if (!exclusion.shown.empty()) ++exclusion.generation;
}

std::vector<xcb_window_t> ScreenCapture::Impl::top_level_windows() {
    xcb_connection_t* c = XGetXCBConnection(display);
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, static_cast<xcb_window_t>(root)), nullptr);
    if (tree == nullptr) return {};
    const xcb_window_t* children = xcb_query_tree_children(tree);
    std::vector<xcb_window_t> out(children, children + xcb_query_tree_children_length(tree));
    std::free(tree);
    return out;
}

bool ScreenCapture::Impl::carries_exclusion(Window w) {
    if (exclusion.property == None) exclusion.property = XInternAtom(display, kExcludedProperty, True);
    if (exclusion.property == None) return false;
    Connection::Trap trap(x);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty(display, w, exclusion.property, 0, 1, False, AnyPropertyType, &type, &format,
                                        &count, &after, &data) == Success &&
                     type != None;
    if (data != nullptr) XFree(data);
    return has;
}

void ScreenCapture::Impl::window_tree_event(const XEvent& event) {
    const bool before = !exclusion.shown.empty();
    switch (event.type) {
        case MapNotify:
            if (event.xmap.event == root && carries_exclusion(event.xmap.window))
                exclusion.shown.insert(event.xmap.window);
            break;
        case UnmapNotify:
            exclusion.shown.erase(event.xunmap.window);
            break;
        case DestroyNotify:
            exclusion.shown.erase(event.xdestroywindow.window);
            exclusion.damage.erase(event.xdestroywindow.window);  // the server dropped it with the window
            break;
        case ReparentNotify:
            if (event.xreparent.parent != root) exclusion.shown.erase(event.xreparent.window);
            break;
        default:
            break;
    }
    exclusion.stale = true;
    if (before || !exclusion.shown.empty()) ++exclusion.generation;
}

void ScreenCapture::Impl::drop_window_damage() {
    Connection::Trap trap(x);  // a window gone meanwhile took its damage with it
    for (const auto& [w, d] : exclusion.damage) XDamageDestroy(display, d);
    exclusion.damage.clear();
    free_outer_pictures();
    exclusion.windows.clear();
}

void ScreenCapture::Impl::free_outer_pictures() {
    for (const TopWindow& t : exclusion.windows)
        if (t.outer != 0) XFreePixmap(display, t.outer);
}

void ScreenCapture::Impl::refresh_exclusion() {
    if (exclusion.shown.empty()) {
        if (!exclusion.damage.empty() || !exclusion.windows.empty()) drop_window_damage();
        exclusion.stale = true;
        return;
    }
    if (!exclusion.stale || x.broken()) return;
    exclusion.stale = false;
    Connection::Trap trap(x);
    const std::string manager = "_NET_WM_CM_S" + std::to_string(DefaultScreen(display));
    exclusion.blended = XGetSelectionOwner(display, XInternAtom(display, manager.c_str(), False)) != None;
    xcb_connection_t* c = XGetXCBConnection(display);
    const std::vector<xcb_window_t> children = top_level_windows();
    const auto n = children.size();
    std::vector<xcb_get_window_attributes_cookie_t> attributes;
    std::vector<xcb_get_geometry_cookie_t> geometries;
    for (std::size_t i = 0; i < n; ++i) {
        attributes.push_back(xcb_get_window_attributes(c, children[i]));
        geometries.push_back(xcb_get_geometry(c, children[i]));
    }
    std::vector<TopWindow> windows;
    for (std::size_t i = 0; i < n; ++i) {
        xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, attributes[i], nullptr);
        xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, geometries[i], nullptr);
        if (a != nullptr && g != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE &&
            a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            windows.push_back({children[i], g->x + g->border_width, g->y + g->border_width, g->width, g->height,
                               g->border_width, g->depth, exclusion.shown.contains(children[i]), {}});
        std::free(a);
        std::free(g);
    }
    // Shapes, in a second batch; a shape change is told as an event from now on.
    // Whether each is shaped at all: the rectangles a server gives for an unshaped window can
    // leave out its right and bottom border.
    std::vector<xcb_shape_query_extents_cookie_t> extents;
    std::vector<xcb_shape_get_rectangles_cookie_t> shapes;
    for (const TopWindow& t : windows) {
        extents.push_back(xcb_shape_query_extents(c, static_cast<xcb_window_t>(t.id)));
        shapes.push_back(xcb_shape_get_rectangles(c, static_cast<xcb_window_t>(t.id), XCB_SHAPE_SK_BOUNDING));
        if (shape_event >= 0) xcb_shape_select_input(c, static_cast<xcb_window_t>(t.id), 1);
    }
    for (std::size_t i = 0; i < windows.size(); ++i) {
        TopWindow& t = windows[i];
        xcb_shape_query_extents_reply_t* e = xcb_shape_query_extents_reply(c, extents[i], nullptr);
        xcb_shape_get_rectangles_reply_t* r = xcb_shape_get_rectangles_reply(c, shapes[i], nullptr);
        if (e != nullptr && e->bounding_shaped != 0 && r != nullptr) {
            const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r);
            for (int k = 0; k < xcb_shape_get_rectangles_rectangles_length(r); ++k)
                t.shape.push_back({rects[k].x, rects[k].y, rects[k].width, rects[k].height});
        }
        std::free(e);
        std::free(r);
        if (t.shape.empty()) {
            t.shape.push_back({static_cast<short>(-t.border), static_cast<short>(-t.border),
                               static_cast<unsigned short>(t.width + 2 * t.border),
                               static_cast<unsigned short>(t.height + 2 * t.border)});
        }
        // A window's own picture has no border; the one the server keeps while it is redirected has.
        if (t.border > 0 && !t.excluded) t.outer = XCompositeNameWindowPixmap(display, t.id);
    }
    // Damage on each window that shows, to see changes beneath the excluded ones.
    std::map<Window, Damage> damage;
    for (const TopWindow& t : windows) {
        if (t.excluded) continue;
        if (auto found = exclusion.damage.find(t.id); found != exclusion.damage.end()) {
            damage.insert(exclusion.damage.extract(found));
        } else if (damage_event >= 0) {
            damage[t.id] = XDamageCreate(display, t.id, XDamageReportBoundingBox);
        }
    }
    for (const auto& [w, d] : exclusion.damage) XDamageDestroy(display, d);
    exclusion.damage = std::move(damage);
    free_outer_pictures();
    exclusion.windows = std::move(windows);
}

void ScreenCapture::Impl::compose(int cx, int cy, unsigned cw, unsigned ch, std::uint8_t* out, std::size_t stride) {
    struct Piece {
        int left, top, right, bottom;  // on the root window
        Piece cut(const Piece& o) const {
            return {std::max(left, o.left), std::max(top, o.top), std::min(right, o.right), std::min(bottom, o.bottom)};
        }
        bool empty() const { return left >= right || top >= bottom; }
    };
    const Piece asked{cx, cy, cx + static_cast<int>(cw), cy + static_cast<int>(ch)};
    // The areas that an excluded window covers, border included.
    std::vector<Piece> covered;
    for (const TopWindow& t : exclusion.windows)
        if (t.excluded)
            if (const Piece p = Piece{t.x - t.border, t.y - t.border, t.x + t.width + t.border, t.y + t.height + t.border}
                                    .cut(asked);
                !p.empty())
                covered.push_back(p);
    if (covered.empty()) return;
    // In each, the windows beneath, bottom first: the pieces of their inside that their shape
    // shows. Their pictures are asked for in one batch.
    struct Job {
        const TopWindow* window;
        Piece piece;
        xcb_get_image_cookie_t cookie;
    };
    xcb_connection_t* c = XGetXCBConnection(display);
    std::vector<std::vector<Job>> jobs(covered.size());
    for (std::size_t a = 0; a < covered.size(); ++a)
        for (const TopWindow& t : exclusion.windows) {
            if (t.excluded) continue;
            // The border too where the server keeps the whole window's picture.
            const int edge = t.outer != 0 ? t.border : 0;
            const int ox = t.x - edge, oy = t.y - edge;
            const Piece bounds{ox, oy, t.x + t.width + edge, t.y + t.height + edge};
            const auto drawable = static_cast<xcb_drawable_t>(t.outer != 0 ? t.outer : t.id);
            for (const XRectangle& r : t.shape) {
                const Piece p =
                    Piece{t.x + r.x, t.y + r.y, t.x + r.x + r.width, t.y + r.y + r.height}.cut(bounds).cut(covered[a]);
                if (p.empty()) continue;
                jobs[a].push_back({&t, p,
                                   xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable,
                                                 static_cast<std::int16_t>(p.left - ox),
                                                 static_cast<std::int16_t>(p.top - oy),
                                                 static_cast<std::uint16_t>(p.right - p.left),
                                                 static_cast<std::uint16_t>(p.bottom - p.top), ~0u)});
            }
        }
    std::vector<std::uint8_t> pixels;
    for (std::size_t a = 0; a < covered.size(); ++a) {
        const Piece& area = covered[a];
        for (int row = area.top; row < area.bottom; ++row)
            std::memset(out + static_cast<std::size_t>(row - cy) * stride + static_cast<std::size_t>(area.left - cx) * 4,
                        0, static_cast<std::size_t>(area.right - area.left) * 4);
        for (const Job& job : jobs[a]) {
            xcb_get_image_reply_t* reply = xcb_get_image_reply(c, job.cookie, nullptr);
            if (reply == nullptr) continue;  // the window went meanwhile
            const auto w = static_cast<unsigned>(job.piece.right - job.piece.left);
            const auto h = static_cast<unsigned>(job.piece.bottom - job.piece.top);
            // A 32-bit window blends over what lies beneath only where a compositing manager
            // shows it so; otherwise the screen shows its colour as it is.
            const bool alpha = job.window->depth == 32 && exclusion.blended;
            const std::uint8_t* data = xcb_get_image_data(reply);
            std::size_t line = xcb_get_image_data_length(reply) / std::max(h, 1u);
            if (!layout.bgrx() || (job.window->depth != 24 && job.window->depth != 32)) {
                // In the screen's own layout: converted as the root window's pixels are.
                if (job.window->depth != layout.depth) {
                    std::free(reply);  // nothing to read it with: left black
                    continue;
                }
                pixels.resize(std::size_t{w} * h * 4);
                XImage* image = XCreateImage(display, visual, static_cast<unsigned>(layout.depth), ZPixmap, 0,
                                             reinterpret_cast<char*>(const_cast<std::uint8_t*>(data)), w, h, 32,
                                             static_cast<int>(line));
                if (image == nullptr) {
                    std::free(reply);
                    continue;
                }
                to_bgrx(image, layout, pixels.data());
                image->data = nullptr;  // the reply's
                XDestroyImage(image);
                data = pixels.data();
                line = std::size_t{w} * 4;
            }
            if (line < std::size_t{w} * 4) {
                std::free(reply);
                continue;
            }
            for (unsigned r = 0; r < h; ++r) {
                std::uint8_t* o = out + static_cast<std::size_t>(job.piece.top - cy + static_cast<int>(r)) * stride +
                                  static_cast<std::size_t>(job.piece.left - cx) * 4;
                const std::uint8_t* p = data + std::size_t{r} * line;
                if (!alpha) {
                    std::memcpy(o, p, std::size_t{w} * 4);
                    continue;
                }
                for (unsigned k = 0; k < w; ++k) {
                    const std::uint32_t al = p[k * 4 + 3];
                    for (int k2 = 0; k2 < 3; ++k2)
                        o[k * 4 + k2] = static_cast<std::uint8_t>(
                            std::min<std::uint32_t>(255, p[k * 4 + k2] + (o[k * 4 + k2] * (255 - al) + 127) / 255));
                }
            }
            std::free(reply);
        }
    }
}

namespace {

// The newest picture as the server holds it: copied when asked.
class ScreenPicture final : public dxgi::DesktopResource {
public:
    explicit ScreenPicture(dxgi::TextureDesc desc) : desc_(desc) {}
    dxgi::TextureDesc desc() const override { return desc_; }
    const velmora::gpu::Texture* texture() const override { return nullptr; }

private:
    dxgi::TextureDesc desc_;
};

// A shared-memory image that the server copies the output into.
class SharedImage final : public dxgi::StagedSurface {
public:
    static Result<std::unique_ptr<SharedImage>> make(ScreenCapture::Impl& impl, std::uint32_t w, std::uint32_t h) {
        auto s = std::unique_ptr<SharedImage>(new SharedImage(impl));
        Connection::Trap trap(impl.x);
        s->image_ = XShmCreateImage(impl.display, impl.visual, static_cast<unsigned>(impl.layout.depth), ZPixmap,
                                    nullptr, &s->info_, w, h);
        if (s->image_ == nullptr) return fail("Cannot make a shared-memory image");
        const std::size_t bytes = static_cast<std::size_t>(s->image_->bytes_per_line) * h;
        s->info_.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (s->info_.shmid < 0) return fail_errno("Cannot allocate shared memory for the screen");
        void* at = shmat(s->info_.shmid, nullptr, 0);
        if (at == reinterpret_cast<void*>(-1)) {
            shmctl(s->info_.shmid, IPC_RMID, nullptr);
            s->info_.shmid = -1;
            return fail_errno("Cannot attach shared memory for the screen");
        }
        s->info_.shmaddr = s->image_->data = static_cast<char*>(at);
        s->info_.readOnly = False;
        const bool attached = XShmAttach(impl.display, &s->info_) != 0;
        const int error = trap.sync();
        // Marked for removal at once: the segment goes with the last process that detaches.
        shmctl(s->info_.shmid, IPC_RMID, nullptr);
        if (!attached || error != 0) return fail("The X server cannot attach shared memory: " + trap.text());
        s->attached_ = true;
        return s;
    }
    ~SharedImage() override {
        if (attached_ && !impl_.x.broken()) {
            XShmDetach(impl_.display, &info_);
            XSync(impl_.display, False);
        }
        if (info_.shmaddr != nullptr) shmdt(info_.shmaddr);
        if (image_ != nullptr) {
            image_->data = nullptr;
            XDestroyImage(image_);
        }
    }
    std::uint32_t width() const override { return static_cast<std::uint32_t>(image_->width); }
    std::uint32_t height() const override { return static_cast<std::uint32_t>(image_->height); }
    Result<velmora::gpu::MappedSurface> map() override {
        return velmora::gpu::MappedSurface{reinterpret_cast<const std::uint8_t*>(image_->data),
                                           static_cast<std::size_t>(image_->bytes_per_line)};
    }
    void unmap() override {}

    // Copies rows [first, end) of the rectangle at (x, y) into the same rows of the image.
    velmora::Status copy_rows(std::int32_t x, std::int32_t y, std::uint32_t first, std::uint32_t end) {
        if (first >= end) return {};
        XImage band = *image_;
        band.data = image_->data + static_cast<std::size_t>(first) * image_->bytes_per_line;
        band.height = static_cast<int>(end - first);
        Connection::Trap trap(impl_.x);
        const bool copied = XShmGetImage(impl_.display, impl_.root, &band, x, y + static_cast<int>(first), AllPlanes) != 0;
        if (copied && trap.error() == 0) {
            impl_.compose(x, y + static_cast<int>(first), width(), end - first,
                          reinterpret_cast<std::uint8_t*>(band.data), static_cast<std::size_t>(band.bytes_per_line));
            return {};
        }
        const std::string text = "The screen could not be copied: " + trap.text();
        // The rectangle no longer lies on the root window: the screen changed after the
        // duplication read its geometry.
        if (trap.error() == BadMatch) return fail(Error::platform(text, dxgi::kErrorAccessLost));
        return fail(text);
    }

private:
    explicit SharedImage(ScreenCapture::Impl& impl) : impl_(impl) { info_.shmid = -1; }
    ScreenCapture::Impl& impl_;
    XImage* image_ = nullptr;
    XShmSegmentInfo info_{};
    bool attached_ = false;
};

struct Seen {
    std::int32_t x = 0, y = 0;
    bool visible = false;
    friend bool operator==(const Seen&, const Seen&) = default;
};

}  // namespace

class OutputDuplication final : public dxgi::Duplication {
public:
    OutputDuplication(ScreenCapture::Impl& impl, Geometry g, unsigned long since, Damage damage, XserverRegion region)
        : impl_(impl),
          g_(std::move(g)),
          since_(since),
          damage_(damage),
          region_(region),
          exclusion_seen_(impl.exclusion.generation) {
        if (impl_.live.empty()) impl_.select_cursor_input(true);
        impl_.live.push_back(this);
    }
    ~OutputDuplication() override {
        std::erase(impl_.live, this);
        if (!impl_.x.broken()) {
            XDamageDestroy(impl_.display, damage_);
            XFixesDestroyRegion(impl_.display, region_);
            if (impl_.live.empty()) impl_.select_cursor_input(false);
            XSync(impl_.display, False);
        }
    }

    // Told by the event pump.
    Damage damage() const { return damage_; }
    void mark_damaged() { damaged_ = true; }
    void mark_cursor_changed() { cursor_changed_ = true; }
    void mark_moved() { moved_ = true; }
    // Damage of a window, on the root window.
    void add_damage(std::int64_t left, std::int64_t top, std::int64_t right, std::int64_t bottom) {
        left = std::max<std::int64_t>(left, g_.x) - g_.x;
        top = std::max<std::int64_t>(top, g_.y) - g_.y;
        right = std::min<std::int64_t>(right, std::int64_t{g_.x} + g_.width) - g_.x;
        bottom = std::min<std::int64_t>(bottom, std::int64_t{g_.y} + g_.height) - g_.y;
        if (left >= right || top >= bottom) return;
        pending_.push_back({static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                            static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)});
    }
    // A configuration change the server reported with `serial`; one the geometry was read after
    // (the answer to the selection, or a change the reading saw) is no loss.
    void configuration_changed(unsigned long serial) {
        if (serial >= since_) lost_ = true;
    }

    Result<std::optional<dxgi::FrameInfo>> acquire_next_frame(std::uint32_t timeout_ms) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        // Pointer motion is listened to only while acquiring: between acquisitions nobody reads
        // the connection, and the server would keep every motion for it. Motion in between is
        // found by asking for the pointer once.
        struct Listening {
            ScreenCapture::Impl& impl;
            explicit Listening(ScreenCapture::Impl& i) : impl(i) { impl.select_motion(true); }
            ~Listening() { impl.select_motion(false); }
        } listening(impl_);
        moved_ = true;
        while (true) {
            impl_.pump();
            if (impl_.x.broken()) return fail("The X server connection was lost");
            // A window that moved, mapped or changed its shape while one is left out, or an
            // exclusion that began or ended, makes the whole picture new: the root window's
            // damage does not tell what lies beneath an excluded window. Changes inside the
            // windows beneath come as their own damage.
            impl_.refresh_exclusion();
            if (exclusion_seen_ != impl_.exclusion.generation) {
                exclusion_seen_ = impl_.exclusion.generation;
                pending_.push_back({0, 0, static_cast<std::int32_t>(g_.width), static_cast<std::int32_t>(g_.height)});
            }
            if (lost_) return fail(Error::platform("The X screen configuration changed", dxgi::kErrorAccessLost));
            if (damaged_) take_damage();
            std::optional<Seen> pointer;
            if (first_ || moved_ || cursor_changed_) pointer = query_pointer();
            moved_ = false;
            // A pointer that stays off this output is no news for it.
            const bool pointer_new =
                pointer && (!seen_ || (*pointer != *seen_ && (pointer->visible || seen_->visible)));
            if (first_ || !pending_.empty() || cursor_changed_ || pointer_new) return frame(pointer);
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) {
                // Motion that raised no event (a warp) still counts.
                pointer = query_pointer();
                if (pointer && seen_ && *pointer != *seen_) return frame(pointer);
                return std::optional<dxgi::FrameInfo>{};
            }
            impl_.x.wait_for_events(std::min(std::chrono::ceil<std::chrono::milliseconds>(left), kLongestSleep));
        }
    }

    velmora::Status release_frame() override { return {}; }

    Result<std::uint32_t> move_rects(std::span<dxgi::MoveRect>) override { return 0u; }

    Result<std::uint32_t> dirty_rects(std::span<dxgi::Rect> buffer) override {
        std::copy_n(frame_rects_.begin(), std::min(buffer.size(), frame_rects_.size()), buffer.begin());
        return static_cast<std::uint32_t>(frame_rects_.size() * dxgi::kDirtyRectBytes);
    }

    Result<std::pair<dxgi::PointerShapeInfo, std::uint32_t>> pointer_shape(std::span<std::uint8_t> buffer) override {
        if (shape_.empty()) return fail("No new pointer shape");
        std::copy_n(shape_.begin(), std::min(buffer.size(), shape_.size()), buffer.begin());
        return std::pair{shape_info_, static_cast<std::uint32_t>(shape_.size())};
    }

    Result<std::shared_ptr<dxgi::DesktopResource>> desktop_resource() override {
        if (!picture_) return std::shared_ptr<dxgi::DesktopResource>();
        return std::shared_ptr<dxgi::DesktopResource>(
            std::make_shared<ScreenPicture>(dxgi::TextureDesc{g_.width, g_.height, impl_.layout.format()}));
    }

    Result<std::unique_ptr<dxgi::StagedSurface>> create_staging(const dxgi::TextureDesc& desc) override {
        auto made = SharedImage::make(impl_, desc.width, desc.height);
        if (!made) return std::unexpected(gone_if_lost(made.error()));
        return std::unique_ptr<dxgi::StagedSurface>(std::move(*made));
    }

    velmora::Status copy_resource(const dxgi::DesktopResource& from, dxgi::StagedSurface& to) override {
        auto& image = static_cast<SharedImage&>(to);
        const dxgi::TextureDesc d = from.desc();
        if (image.width() != d.width || image.height() != d.height) return fail("Staging image of another size");
        // Only the rows damaged since this image's last copy, unless it has never held the whole output.
        const bool whole = synced_ != &image || !unsynced_.known;
        const auto first = whole ? 0u : static_cast<std::uint32_t>(unsynced_.first);
        const auto end = whole ? d.height : static_cast<std::uint32_t>(std::min<std::uint64_t>(unsynced_.end, d.height));
        if (auto s = image.copy_rows(g_.x, g_.y, first, end); !s) {
            synced_ = nullptr;
            return std::unexpected(gone_if_lost(s.error()));
        }
        synced_ = &image;
        unsynced_ = video::ChangedRows::none();
        return {};
    }

private:
    // A server gone in the middle of a staging call is the device gone, as the next acquisition
    // would have found: the capturer then sets capture up again instead of ending on the call.
    Error gone_if_lost(Error e) const {
        if (!impl_.x.broken() || dxgi::has_code(e, dxgi::kErrorDeviceRemoved)) return e;
        return Error::platform(e.message(), dxgi::kErrorDeviceRemoved);
    }

    // The damage so far, as rectangles of this output.
    void take_damage() {
        damaged_ = false;
        Connection::Trap trap(impl_.x);
        XDamageSubtract(impl_.display, damage_, None, region_);
        int n = 0;
        XRectangle* rects = XFixesFetchRegion(impl_.display, region_, &n);
        for (int i = 0; rects != nullptr && i < n; ++i) {
            const std::int64_t left = std::max<std::int64_t>(rects[i].x, g_.x);
            const std::int64_t top = std::max<std::int64_t>(rects[i].y, g_.y);
            const std::int64_t right = std::min<std::int64_t>(std::int64_t{rects[i].x} + rects[i].width,
                                                              std::int64_t{g_.x} + g_.width);
            const std::int64_t bottom = std::min<std::int64_t>(std::int64_t{rects[i].y} + rects[i].height,
                                                               std::int64_t{g_.y} + g_.height);
            if (left >= right || top >= bottom) continue;
            pending_.push_back({static_cast<std::int32_t>(left - g_.x), static_cast<std::int32_t>(top - g_.y),
                                static_cast<std::int32_t>(right - g_.x), static_cast<std::int32_t>(bottom - g_.y)});
        }
        if (rects != nullptr) XFree(rects);
    }

    std::optional<Seen> query_pointer() {
        const auto q = impl_.query_pointer();
        if (!q) return std::nullopt;
        Seen s{q->x - g_.x, q->y - g_.y, false};
        s.visible = q->same_screen && s.x >= 0 && s.y >= 0 && static_cast<std::uint32_t>(s.x) < g_.width &&
                    static_cast<std::uint32_t>(s.y) < g_.height;
        return s;
    }

    Result<std::optional<dxgi::FrameInfo>> frame(const std::optional<Seen>& pointer) {
        dxgi::FrameInfo info;
        const std::int64_t stamp = ++counter_;
        picture_ = first_ || !pending_.empty();
        frame_rects_.clear();
        if (picture_) {
            info.last_present_time = stamp;
            info.accumulated_frames = 1;
            if (first_) {
                unsynced_ = video::ChangedRows::unknown();
            } else {
                for (const dxgi::Rect& r : pending_)
                    unsynced_.add(static_cast<std::uint32_t>(r.top), static_cast<std::uint32_t>(r.bottom));
                frame_rects_ = std::move(pending_);
                info.total_metadata_buffer_size = static_cast<std::uint32_t>(frame_rects_.size() * dxgi::kDirtyRectBytes);
            }
            pending_.clear();
        }
        if (pointer && (first_ || !seen_ || *pointer != *seen_)) {
            info.last_mouse_update_time = stamp;
            info.pointer = {pointer->x, pointer->y, pointer->visible};
            seen_ = pointer;
        }
        shape_.clear();
        if (first_ || cursor_changed_) {
            if (auto c = impl_.fetch_cursor(); c && c->width > 0 && c->height > 0) {
                shape_.resize(std::size_t{c->width} * c->height * 4);
                for (std::size_t i = 0; i < c->argb.size(); ++i) {
                    const std::uint32_t p = c->argb[i];
                    const std::uint32_t a = p >> 24;
                    auto straight = [a](std::uint32_t v) {
                        return static_cast<std::uint8_t>(a == 0 ? 0 : std::min<std::uint32_t>(255, (v * 255 + a / 2) / a));
                    };
                    shape_[i * 4] = straight(p & 0xff);
                    shape_[i * 4 + 1] = straight((p >> 8) & 0xff);
                    shape_[i * 4 + 2] = straight((p >> 16) & 0xff);
                    shape_[i * 4 + 3] = static_cast<std::uint8_t>(a);
                }
                shape_info_ = {cursor::kPointerColor, c->width, c->height, c->width * 4, c->hot_x, c->hot_y};
                info.pointer_shape_buffer_size = static_cast<std::uint32_t>(shape_.size());
            }
        }
        first_ = false;
        cursor_changed_ = false;
        return std::optional<dxgi::FrameInfo>{info};
    }

    ScreenCapture::Impl& impl_;
    Geometry g_;
    unsigned long since_;  // the request from which its geometry was read
    Damage damage_;
    XserverRegion region_;
    bool first_ = true;  // the first frame is the whole picture with the pointer
    bool damaged_ = false, cursor_changed_ = false, moved_ = false, lost_ = false;
    std::vector<dxgi::Rect> pending_;      // damage not yet in a frame
    std::vector<dxgi::Rect> frame_rects_;  // the acquired frame's damage
    bool picture_ = false;                 // the acquired frame has a new picture
    std::optional<Seen> seen_;
    std::vector<std::uint8_t> shape_;  // the acquired frame's new pointer shape, straight alpha
    dxgi::PointerShapeInfo shape_info_;
    std::int64_t counter_ = 0;
    // Rows damaged since the staged image was last copied; unknown until it has held the whole output.
    video::ChangedRows unsynced_ = video::ChangedRows::unknown();
    const SharedImage* synced_ = nullptr;
    std::uint64_t exclusion_seen_;  // the exclusion's changes that a frame has shown
};

void ScreenCapture::Impl::pump() {
    if (x.broken()) return;
    while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        if (damage_event >= 0 && event.type == damage_event + XDamageNotify) {
            const auto* d = reinterpret_cast<const XDamageNotifyEvent*>(&event);
            if (auto w = exclusion.damage.find(d->drawable); w != exclusion.damage.end() && w->second == d->damage) {
                // The bounding box so far, then emptied: the next drawing reports again.
                const std::int64_t left = std::int64_t{d->geometry.x} + d->area.x;
                const std::int64_t top = std::int64_t{d->geometry.y} + d->area.y;
                for (OutputDuplication* o : live) o->add_damage(left, top, left + d->area.width, top + d->area.height);
                XDamageSubtract(display, d->damage, None, None);
                continue;
            }
            for (OutputDuplication* o : live)
                if (o->damage() == d->damage) o->mark_damaged();
        } else if (event.type >= CreateNotify && event.type <= CirculateRequest) {
            window_tree_event(event);
        } else if (shape_event >= 0 && event.type == shape_event + ShapeNotify) {
            exclusion.stale = true;
            if (!exclusion.shown.empty()) ++exclusion.generation;
        } else if (fixes_event >= 0 && event.type == fixes_event + XFixesCursorNotify) {
            for (OutputDuplication* o : live) o->mark_cursor_changed();
        } else if (randr_event >= 0 && event.type == randr_event + RRScreenChangeNotify) {
            XRRUpdateConfiguration(&event);
            for (OutputDuplication* o : live) o->configuration_changed(event.xany.serial);
        } else if (randr_event >= 0 && event.type == randr_event + RRNotify) {
            const auto* n = reinterpret_cast<const XRRNotifyEvent*>(&event);
            if (n->subtype == RRNotify_CrtcChange || n->subtype == RRNotify_OutputChange)
                for (OutputDuplication* o : live) o->configuration_changed(event.xany.serial);
        } else if (event.type == GenericEvent && event.xcookie.extension == xi_opcode) {
            for (OutputDuplication* o : live) o->mark_moved();
        }
    }
}

void ScreenCapture::Impl::select_cursor_input(bool on) {
    if (x.broken() || fixes_event < 0) return;
    XFixesSelectCursorInput(display, root, on ? XFixesDisplayCursorNotifyMask : 0);
}

void ScreenCapture::Impl::select_motion(bool on) {
    if (x.broken() || xi_opcode < 0) return;
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    if (on) XISetMask(bits, XI_RawMotion);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(display, root, &mask, 1);
    // Sent now: until the server has it, motion keeps coming.
    XFlush(display);
}

const CursorPicture* ScreenCapture::Impl::fetch_cursor() {
    if (fixes_event < 0 || x.broken()) return nullptr;
    Connection::Trap trap(x);
    XFixesCursorImage* image = XFixesGetCursorImage(display);
    if (image == nullptr) return nullptr;
    CursorPicture c;
    c.serial = image->cursor_serial;
    c.width = image->width;
    c.height = image->height;
    c.hot_x = image->xhot;
    c.hot_y = image->yhot;
    c.argb.resize(std::size_t{c.width} * c.height);
    for (std::size_t i = 0; i < c.argb.size(); ++i) c.argb[i] = static_cast<std::uint32_t>(image->pixels[i]);
    XFree(image);
    cursor = fit_cursor(std::move(c));
    return &*cursor;
}

std::optional<PointerQuery> ScreenCapture::Impl::query_pointer() {
    Window root_return = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    Connection::Trap trap(x);
    const bool same = XQueryPointer(display, root, &root_return, &child, &rx, &ry, &wx, &wy, &mask) != 0;
    if (trap.error() != 0) return std::nullopt;
    return PointerQuery{same, rx, ry};
}

Result<std::unique_ptr<ScreenCapture>> ScreenCapture::open(const std::string& display) {
    auto x = Connection::open(display);
    if (!x) return fail("Cannot create capture context", x.error());
    auto impl = std::make_unique<Impl>(std::move(*x));
    Display* d = impl->display;
    const int screen = DefaultScreen(d);
    impl->root = RootWindow(d, screen);
    impl->visual = DefaultVisual(d, screen);
    impl->layout.depth = DefaultDepth(d, screen);
    impl->layout.red = impl->visual->red_mask;
    impl->layout.green = impl->visual->green_mask;
    impl->layout.blue = impl->visual->blue_mask;
    impl->layout.lsb_first = ImageByteOrder(d) == LSBFirst;
    impl->layout.visual_class = impl->visual->c_class;
    int count = 0;
    if (XPixmapFormatValues* formats = XListPixmapFormats(d, &count)) {
        for (int i = 0; i < count; ++i)
            if (formats[i].depth == impl->layout.depth) impl->layout.bits_per_pixel = formats[i].bits_per_pixel;
        XFree(formats);
    }
    impl->shm = XShmQueryExtension(d) != 0;
    int event = 0, error = 0, major = 0, minor = 0;
    if (XDamageQueryExtension(d, &event, &error)) impl->damage_event = event;
    if (XFixesQueryExtension(d, &event, &error)) {
        impl->fixes_event = event;
        major = 5, minor = 0;
        XFixesQueryVersion(d, &major, &minor);
    }
    if (XRRQueryExtension(d, &event, &error)) {
        impl->randr_event = event;
        // For the connection's life: the server answers every new selection with a
        // screen-change event, which must not be taken for a change after a duplication's set-up.
        XRRSelectInput(d, impl->root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    }
    if (XShapeQueryExtension(d, &event, &error)) impl->shape_event = event;
    impl->follow_windows();
    int opcode = 0;
    if (XQueryExtension(d, "XInputExtension", &opcode, &event, &error)) {
        major = 2, minor = 0;
        if (XIQueryVersion(d, &major, &minor) == Success) impl->xi_opcode = opcode;
    }
    return std::unique_ptr<ScreenCapture>(new ScreenCapture(std::move(impl)));
}

ScreenCapture::ScreenCapture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ScreenCapture::~ScreenCapture() = default;

const Connection& ScreenCapture::connection() const noexcept { return impl_->x; }

Result<std::vector<dxgi::OutputDesc>> ScreenCapture::outputs() {
    Impl& m = *impl_;
    if (m.x.broken()) return fail("The X server connection was lost");
    m.pump();  // changes already told go to the duplications that live
    std::vector<Geometry> found;
    m.outputs_serial = NextRequest(m.display);
    if (m.randr_event >= 0) {
        Connection::Trap trap(m.x);
        if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(m.display, m.root)) {
            for (int i = 0; i < res->noutput && found.size() < kMaxOutputs; ++i) {
                XRROutputInfo* o = XRRGetOutputInfo(m.display, res, res->outputs[i]);
                // An output driven by a CRTC is part of the desktop. Its connection state is not
                // asked: the cached one can lag behind until the server next probes its outputs.
                if (o != nullptr && o->crtc != 0) {
                    if (XRRCrtcInfo* c = XRRGetCrtcInfo(m.display, res, o->crtc)) {
                        if (c->mode != 0 && c->width > 0 && c->height > 0)
                            found.push_back({std::string(o->name, static_cast<std::size_t>(o->nameLen)), c->x, c->y,
                                             c->width, c->height});
                        XRRFreeCrtcInfo(c);
                    }
                }
                if (o != nullptr) XRRFreeOutputInfo(o);
            }
            XRRFreeScreenResources(res);
        }
    }
    if (found.empty()) {
        // The root window as the server has it now: Xlib's cached screen size follows only
        // the configuration events it was handed.
        Window root = 0;
        int x = 0, y = 0;
        unsigned width = 0, height = 0, border = 0, depth = 0;
        Connection::Trap trap(m.x);
        if (XGetGeometry(m.display, m.root, &root, &x, &y, &width, &height, &border, &depth) == 0 || trap.error() != 0)
            return fail("Cannot read the size of the X screen: " + trap.text());
        found.push_back({"screen", 0, 0, width, height});
    }
    m.outputs = found;
    std::vector<dxgi::OutputDesc> out;
    for (const Geometry& g : found)
        out.push_back({g.name,
                       {g.x, g.y, g.x + static_cast<std::int32_t>(g.width), g.y + static_cast<std::int32_t>(g.height)},
                       true,
                       dxgi::kRotationIdentity});  // the root window is already in screen orientation
    return out;
}

Result<velmora::gpu::DeviceSet> ScreenCapture::create_devices(std::size_t, bool) {
    return platform::gpu::create_devices();
}

Result<std::pair<std::unique_ptr<dxgi::Duplication>, dxgi::DuplicationDesc>> ScreenCapture::duplicate(
    std::size_t index, velmora::gpu::DeviceSet&) {
    Impl& m = *impl_;
    if (m.x.broken()) return fail("The X server connection was lost");
    if (index >= m.outputs.size()) return fail("No such output");
    if (!m.shm) return fail("The X server has no shared-memory images (MIT-SHM)");
    if (m.damage_event < 0) return fail("The X server does not report damage (DAMAGE)");
    if (m.fixes_event < 0) return fail("The X server has no XFIXES extension");
    // Whether the server can reach this process's shared memory (it cannot from another
    // user or IPC namespace) shows only when it attaches a segment; a refusal found now
    // lets plain copies serve instead of failing every copy.
    if (auto probe = SharedImage::make(m, 1, 1); !probe) return std::unexpected(probe.error());
    Connection::Trap trap(m.x);
    const Damage damage = XDamageCreate(m.display, m.root, XDamageReportNonEmpty);
    const XserverRegion region = XFixesCreateRegion(m.display, nullptr, 0);
    if (trap.sync() != 0) {
        if (damage != 0) XDamageDestroy(m.display, damage);
        if (region != 0) XFixesDestroyRegion(m.display, region);
        return fail("Cannot track damage of the screen: " + trap.text());
    }
    const Geometry g = m.outputs[index];
    std::unique_ptr<dxgi::Duplication> d = std::make_unique<OutputDuplication>(m, g, m.outputs_serial, damage, region);
    return std::pair{std::move(d), dxgi::DuplicationDesc{g.width, g.height}};
}

velmora::Status ScreenCapture::copy_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                                           std::span<std::uint8_t> out) {
    Impl& m = *impl_;
    if (m.x.broken()) return fail(capture::unavailable());
    if (out.size() < std::size_t{width} * 4 * height) return fail("Capture buffer too small");
    if (!m.layout.colour_fields()) return fail("The X screen's pixel format cannot be captured: " + m.layout.name());
    m.pump();
    m.refresh_exclusion();
    Connection::Trap trap(m.x);
    XImage* image = XGetImage(m.display, m.root, x, y, width, height, AllPlanes, ZPixmap);
    if (trap.error() != 0 || image == nullptr) {
        if (image != nullptr) XDestroyImage(image);
        return fail(capture::unavailable());
    }
    to_bgrx(image, m.layout, out.data());
    XDestroyImage(image);
    m.compose(x, y, width, height, out.data(), std::size_t{width} * 4);
    return {};
}

std::optional<capture::SystemCursor> ScreenCapture::cursor_info() {
    Impl& m = *impl_;
    if (m.x.broken()) return std::nullopt;
    const auto pointer = m.query_pointer();
    if (!pointer) return std::nullopt;
    const CursorPicture* picture = m.fetch_cursor();
    return capture::SystemCursor{pointer->same_screen, picture ? picture->serial : 0, pointer->x, pointer->y};
}

std::optional<capture::CursorIcon> ScreenCapture::icon_info(std::uint64_t handle) {
    const CursorPicture* c = impl_->cursor_for(handle);
    if (c == nullptr) return std::nullopt;
    return capture::CursorIcon{c->width, c->height, true, c->hot_x, c->hot_y};
}

bool ScreenCapture::draw_cursor(std::uint64_t handle, std::uint32_t width, std::uint32_t height,
                                std::span<std::uint8_t> canvas) {
    const CursorPicture* c = impl_->cursor_for(handle);
    if (c == nullptr || c->width == 0 || c->height == 0 || canvas.size() < std::size_t{width} * height * 4)
        return false;
    // Stretched to the asked size; premultiplied pixels over the canvas.
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint32_t sy = static_cast<std::uint32_t>(std::uint64_t{y} * c->height / height);
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t sx = static_cast<std::uint32_t>(std::uint64_t{x} * c->width / width);
            const std::uint32_t p = c->argb[std::size_t{sy} * c->width + sx];
            const std::uint32_t a = p >> 24;
            std::uint8_t* o = canvas.data() + (std::size_t{y} * width + x) * 4;
            for (int k = 0; k < 3; ++k) {
                const std::uint32_t v = (p >> (8 * k)) & 0xff;
                o[k] = static_cast<std::uint8_t>(std::min<std::uint32_t>(255, v + (o[k] * (255 - a) + 127) / 255));
            }
        }
    }
    return true;
}

}  // namespace velmora::platform::x11
