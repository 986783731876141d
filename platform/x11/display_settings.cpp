#include "platform/x11/display_settings.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status  // Xlib's, which hides ours

#include <algorithm>
#include <cmath>
#include <map>

#include "platform/x11/connection.hpp"
#include "platform/x11/root_size.hpp"

namespace velmora::platform::x11 {

using desktop::ChangeResult;
using desktop::DisplayMode;

namespace {

constexpr auto code(ChangeResult r) { return static_cast<std::int32_t>(r); }

std::uint32_t orientation_of(Rotation r) {
    switch (r & 0xF) {
        case RR_Rotate_90: return 1;
        case RR_Rotate_180: return 2;
        case RR_Rotate_270: return 3;
        default: return 0;
    }
}

std::uint32_t frequency_of(const XRRModeInfo& m) {
    if (m.hTotal == 0 || m.vTotal == 0) return 0;
    return static_cast<std::uint32_t>(std::lround(static_cast<double>(m.dotClock) / (static_cast<double>(m.hTotal) * m.vTotal)));
}

template <class T, void (*Free)(T*)>
struct Owned {
    T* p = nullptr;
    ~Owned() {
        if (p != nullptr) Free(p);
    }
    T* operator->() const { return p; }
    explicit operator bool() const { return p != nullptr; }
};
using Resources = Owned<XRRScreenResources, XRRFreeScreenResources>;
using OutputInfo = Owned<XRROutputInfo, XRRFreeOutputInfo>;
using CrtcInfo = Owned<XRRCrtcInfo, XRRFreeCrtcInfo>;

}  // namespace

struct RandrDisplays::Impl {
    Connection connection;
    bool randr = false;
    std::map<std::string, RRMode> own;  // the mode of each output before our first change

    Display* d() const { return connection.get(); }
    Window root() const { return DefaultRootWindow(d()); }

    std::uint32_t bits_per_pixel() const {
        int n = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(d(), &n);
        std::uint32_t bpp = static_cast<std::uint32_t>(DefaultDepth(d(), DefaultScreen(d())));
        for (int i = 0; i < n; ++i)
            if (formats[i].depth == DefaultDepth(d(), DefaultScreen(d())))
                bpp = static_cast<std::uint32_t>(formats[i].bits_per_pixel);
        if (formats != nullptr) XFree(formats);
        return bpp;
    }

    const XRRModeInfo* mode_info(const Resources& res, RRMode id) const {
        for (int i = 0; i < res->nmode; ++i)
            if (res->modes[i].id == id) return &res->modes[i];
        return nullptr;
    }

    // The output named `device` with its CRTC, when it shows something.
    bool find(const Resources& res, const std::string& device, RROutput& output, OutputInfo& info, CrtcInfo& crtc) {
        for (int i = 0; i < res->noutput; ++i) {
            OutputInfo o{XRRGetOutputInfo(d(), res.p, res->outputs[i])};
            if (!o || o->name != device) continue;
            if (o->crtc == 0) return false;
            crtc.p = XRRGetCrtcInfo(d(), res.p, o->crtc);
            output = res->outputs[i];
            info.p = std::exchange(o.p, nullptr);
            return crtc.p != nullptr;
        }
        return false;
    }

    std::int32_t set_mode(const std::string& device, RRMode mode, bool test, bool remember) {
        Resources res{XRRGetScreenResourcesCurrent(d(), root())};
        if (!res) return code(ChangeResult::failed);
        RROutput output = 0;
        OutputInfo info;
        CrtcInfo crtc;
        if (!find(res, device, output, info, crtc)) return code(ChangeResult::bad_param);
        const XRRModeInfo* m = mode_info(res, mode);
        if (m == nullptr || std::find(info->modes, info->modes + info->nmode, mode) == info->modes + info->nmode)
            return code(ChangeResult::bad_mode);
        const bool turned = orientation_of(crtc->rotation) % 2 == 1;
        const int w = static_cast<int>(turned ? m->height : m->width), h = static_cast<int>(turned ? m->width : m->height);
        // The screen must hold every CRTC with this one at its new size.
        int need_w = crtc->x + w, need_h = crtc->y + h;
        for (int i = 0; i < res->ncrtc; ++i) {
            if (res->crtcs[i] == info->crtc) continue;
            CrtcInfo other{XRRGetCrtcInfo(d(), res.p, res->crtcs[i])};
            if (!other || other->mode == 0) continue;
            need_w = std::max(need_w, other->x + static_cast<int>(other->width));
            need_h = std::max(need_h, other->y + static_cast<int>(other->height));
        }
        int min_w = 0, min_h = 0, max_w = 0, max_h = 0;
        XRRGetScreenSizeRange(d(), root(), &min_w, &min_h, &max_w, &max_h);
        if (need_w > max_w || need_h > max_h) return code(ChangeResult::bad_mode);
        need_w = std::max(need_w, min_w);
        need_h = std::max(need_h, min_h);
        if (test) return code(ChangeResult::successful);

        Connection::Trap trap(connection);
        const auto [now_w, now_h] = root_size(d());
        auto resize = [&](int sw, int sh) {
            XRRSetScreenSize(d(), root(), sw, sh, static_cast<int>(std::lround(sw * 25.4 / 96)),
                             static_cast<int>(std::lround(sh * 25.4 / 96)));
        };
        Resources fresh;
        if (need_w > now_w || need_h > now_h) {
            resize(std::max(need_w, now_w), std::max(need_h, now_h));
            // A CRTC change names the configuration it applies to: the one after the resize.
            fresh.p = XRRGetScreenResourcesCurrent(d(), root());
            if (!fresh) return code(ChangeResult::failed);
        }
        if (remember) own.try_emplace(device, crtc->mode);
        const int set = XRRSetCrtcConfig(d(), fresh ? fresh.p : res.p, info->crtc, CurrentTime, crtc->x, crtc->y, mode,
                                              crtc->rotation, crtc->outputs, crtc->noutput);
        if (set != RRSetConfigSuccess) return code(ChangeResult::failed);
        if (need_w != now_w || need_h != now_h) resize(need_w, need_h);
        if (trap.sync() != 0) return code(ChangeResult::failed);
        return code(ChangeResult::successful);
    }
};

Result<std::unique_ptr<RandrDisplays>> RandrDisplays::open(const std::string& display) {
    auto connection = Connection::open(display);
    if (!connection) return fail(connection.error());
    auto impl = std::make_unique<Impl>(std::move(*connection));
    int event = 0, error = 0, major = 0, minor = 0;
    impl->randr = XRRQueryExtension(impl->d(), &event, &error) && XRRQueryVersion(impl->d(), &major, &minor) &&
                  (major > 1 || minor >= 5);
    return std::unique_ptr<RandrDisplays>(new RandrDisplays(std::move(impl)));
}

RandrDisplays::RandrDisplays(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RandrDisplays::~RandrDisplays() = default;

Result<std::vector<desktop::Display>> RandrDisplays::monitors() {
    if (impl_->connection.broken()) return fail("The X server " + impl_->connection.name() + " went away");
    std::vector<desktop::Display> list;
    auto add = [&](int x, int y, int w, int h) {
        list.push_back({"Screen " + std::to_string(list.size() + 1), x, y, w, h});
    };
    if (impl_->randr) {
        int n = 0;
        XRRMonitorInfo* m = XRRGetMonitors(impl_->d(), impl_->root(), True, &n);
        for (int i = 0; i < n; ++i) add(m[i].x, m[i].y, m[i].width, m[i].height);
        if (m != nullptr) XRRFreeMonitors(m);
    }
    if (list.empty()) {
        const auto [w, h] = root_size(impl_->d());
        add(0, 0, w, h);
    }
    // A server that went away during the queries answered them with zeros: that is no layout.
    if (impl_->connection.broken()) return fail("The X server " + impl_->connection.name() + " went away");
    return list;
}

Result<std::string> RandrDisplays::monitor_device_at(const desktop::Display& display) {
    const int cx = display.left + display.width / 2, cy = display.top + display.height / 2;
    if (impl_->randr) {
        Resources res{XRRGetScreenResourcesCurrent(impl_->d(), impl_->root())};
        for (int i = 0; res && i < res->noutput; ++i) {
            OutputInfo o{XRRGetOutputInfo(impl_->d(), res.p, res->outputs[i])};
            if (!o || o->crtc == 0) continue;
            CrtcInfo c{XRRGetCrtcInfo(impl_->d(), res.p, o->crtc)};
            if (!c || c->mode == 0) continue;
            if (cx >= c->x && cy >= c->y && cx < c->x + static_cast<int>(c->width) &&
                cy < c->y + static_cast<int>(c->height))
                return std::string(o->name);
        }
    }
    return fail("That screen is no longer connected");
}

Result<desktop::DisplayModes> RandrDisplays::display_modes(const std::string& device) {
    if (!impl_->randr) return fail("Windows did not say what that screen shows");
    Resources res{XRRGetScreenResourcesCurrent(impl_->d(), impl_->root())};
    RROutput output = 0;
    OutputInfo info;
    CrtcInfo crtc;
    if (!res || !impl_->find(res, device, output, info, crtc)) return fail("Windows did not say what that screen shows");
    const std::uint32_t bpp = impl_->bits_per_pixel(), orientation = orientation_of(crtc->rotation);
    auto mode_of = [&](const XRRModeInfo& m) { return DisplayMode{m.width, m.height, bpp, frequency_of(m), orientation}; };
    desktop::DisplayModes out;
    out.device = device;
    const XRRModeInfo* current = impl_->mode_info(res, crtc->mode);
    if (current == nullptr) return fail("Windows did not say what that screen shows");
    out.current = mode_of(*current);
    out.own = {out.current.width, out.current.height};
    if (auto it = impl_->own.find(device); it != impl_->own.end())
        if (const XRRModeInfo* own = impl_->mode_info(res, it->second)) out.own = {own->width, own->height};
    for (int i = 0; i < info->nmode && out.modes.size() < desktop::kModeLimit; ++i)
        if (const XRRModeInfo* m = impl_->mode_info(res, info->modes[i])) out.modes.push_back(mode_of(*m));
    return out;
}

std::int32_t RandrDisplays::change_mode(const std::string& device, const DisplayMode& mode, bool test) {
    if (!impl_->randr) return code(ChangeResult::failed);
    Resources res{XRRGetScreenResourcesCurrent(impl_->d(), impl_->root())};
    if (!res) return code(ChangeResult::failed);
    RROutput output = 0;
    OutputInfo info;
    CrtcInfo crtc;
    if (!impl_->find(res, device, output, info, crtc)) return code(ChangeResult::bad_param);
    for (int i = 0; i < info->nmode; ++i) {
        const XRRModeInfo* m = impl_->mode_info(res, info->modes[i]);
        if (m != nullptr && m->width == mode.width && m->height == mode.height && frequency_of(*m) == mode.frequency)
            return impl_->set_mode(device, m->id, test, true);
    }
    return code(ChangeResult::bad_mode);
}

std::int32_t RandrDisplays::restore_mode(const std::string& device) {
    auto it = impl_->own.find(device);
    if (it == impl_->own.end()) return code(ChangeResult::successful);  // never changed: it shows its own mode
    const std::int32_t result = impl_->set_mode(device, it->second, false, false);
    if (result == code(ChangeResult::successful)) impl_->own.erase(it);
    return result;
}

}  // namespace velmora::platform::x11
