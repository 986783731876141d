#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <gio/gio.h>
#undef Status  // Xlib's, which hides ours

#include <cerrno>

#include "platform/wallpaper/wallpaper_service.hpp"
#include "platform/x11/connection.hpp"

namespace velmora::os {
namespace {

constexpr const char* kSchema = "org.gnome.desktop.background";

std::string take(gchar* text) {
    std::string out = text != nullptr ? text : "";
    g_free(text);
    return out;
}

class GnomeWallpaper final : public WallpaperService {
public:
    GnomeWallpaper(GSettings* settings, std::vector<std::string> monitors)
        : settings_(settings), monitors_(std::move(monitors)) {}
    ~GnomeWallpaper() override {
        g_settings_sync();
        g_object_unref(settings_);
    }

    Result<bool> slideshow() override {
        const std::string uri = take(g_settings_get_string(settings_, "picture-uri"));
        return uri.size() >= 4 && uri.compare(uri.size() - 4, 4, ".xml") == 0;
    }
    Result<std::vector<std::string>> monitors() override { return monitors_; }
    Result<std::string> wallpaper(const std::string&) override {
        if (take(g_settings_get_string(settings_, "picture-options")) == "none") return std::string();
        const std::string uri = take(g_settings_get_string(settings_, "picture-uri"));
        if (uri.empty()) return std::string();
        gchar* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr);
        return take(path);
    }
    // One picture serves every monitor.
    Status set_wallpaper(const std::string&, const std::string& path) override { return show(path); }
    Status set_desktop_wallpaper(const std::string& path) override {
        if (path.empty()) {
            // Plain: the picture's own setting stays as the user chose it.
            if (!g_settings_set_string(settings_, "picture-options", "none"))
                return fail(Error::platform("GNOME refused the wallpaper setting", EPERM));
            return {};
        }
        return show(path);
    }

private:
    Status show(const std::string& path) {
        gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        if (uri == nullptr) return fail(Error::platform("Invalid wallpaper path", EINVAL));
        const bool set = g_settings_set_string(settings_, "picture-uri", uri);
        g_free(uri);
        bool options = true;
        if (take(g_settings_get_string(settings_, "picture-options")) == "none")
            options = g_settings_set_string(settings_, "picture-options", "zoom");
        if (!set || !options) return fail(Error::platform("GNOME refused the wallpaper setting", EPERM));
        return {};
    }

    GSettings* settings_;
    std::vector<std::string> monitors_;
};

// The names of the display's XRandR monitors; one unnamed monitor without XRandR.
std::vector<std::string> monitor_names(const std::string& display) {
    std::vector<std::string> names;
    if (auto connection = platform::x11::Connection::open(display)) {
        Display* d = connection->get();
        int event = 0, error = 0, n = 0;
        if (XRRQueryExtension(d, &event, &error)) {
            if (XRRMonitorInfo* m = XRRGetMonitors(d, DefaultRootWindow(d), True, &n)) {
                for (int i = 0; i < n; ++i) {
                    char* name = XGetAtomName(d, m[i].name);
                    names.emplace_back(name != nullptr ? name : "");
                    if (name != nullptr) XFree(name);
                }
                XRRFreeMonitors(m);
            }
        }
    }
    if (names.empty()) names.emplace_back("default");
    return names;
}

}  // namespace

Result<std::unique_ptr<WallpaperService>> open_gnome_wallpaper(const std::string& display) {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    GSettingsSchema* schema = source != nullptr ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
    if (schema == nullptr) return fail(Error::platform("No desktop wallpaper service in this session", ENOENT));
    g_settings_schema_unref(schema);
    GSettings* settings = g_settings_new(kSchema);
    return std::unique_ptr<WallpaperService>(new GnomeWallpaper(settings, monitor_names(display)));
}

}  // namespace velmora::os
