#include "host/os/wallpaper.hpp"

#include "engine/clipboard/formats.hpp"
#include "engine/json/json.hpp"
#include "platform/registry/values.hpp"

namespace velmora::os {
namespace {

struct SavedRecord {
    std::vector<std::vector<std::string>> monitors;
};

constexpr auto json_schema(std::type_identity<SavedRecord>) {
    return json::record<SavedRecord>("struct Saved", json::field("monitors", &SavedRecord::monitors));
}

const registry::Key& current_user() {
    static const registry::Key key = registry::Store::predefined(registry::Predefined::current_user);
    return key;
}

Result<std::unique_ptr<WallpaperService>> open_service(WallpaperSystem& system) {
    if (!system.service) return fail("No desktop wallpaper service in this session");
    return system.service();
}

void delete_record_keys(WallpaperSystem& system) {
    (void)system.record_store->delete_key(current_user(), kWallpaperKey, 0);
    (void)system.record_store->delete_key(current_user(), kFormerWallpaperKey, 0);
    (void)system.record_store->delete_key(current_user(), kFormerProductKey, 0);
    if (system.user_store != nullptr) (void)system.user_store->delete_key(current_user(), kFormerProductKey, 0);
}

}  // namespace

std::string saved_wallpapers_json(const SavedWallpapers& saved) {
    json::Writer w;
    w.begin_object();
    w.key("monitors");
    w.begin_array();
    for (const WallpaperEntry& e : saved.monitors) {
        w.begin_array();
        w.string(e.monitor);
        w.string(e.path);
        w.end_array();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

Result<SavedWallpapers> parse_saved_wallpapers(std::string_view text) {
    auto record = json::read<SavedRecord>(text);
    if (!record) return fail(std::move(record.error()));
    SavedWallpapers out;
    for (auto& entry : record->monitors) {
        if (entry.size() != 2) return fail("invalid length " + std::to_string(entry.size()) + ", expected 2 texts");
        out.monitors.push_back(WallpaperEntry{std::move(entry[0]), std::move(entry[1])});
    }
    return out;
}

Result<std::optional<SavedWallpapers>> read_saved_wallpapers(WallpaperSystem& system) {
    std::u16string units;
    auto s = registry::get_string_value(*system.record_store, current_user(), kWallpaperKey, kSavedValue, 0,
                                        kMaxSavedBytes, units);
    if (s != registry::kSuccess)
        s = registry::get_string_value(*system.record_store, current_user(), kFormerWallpaperKey, kSavedValue, 0,
                                       kMaxSavedBytes, units);
    if (s != registry::kSuccess) return std::optional<SavedWallpapers>{};
    auto text = clipboard::utf16_to_utf8(units);
    if (!text) return fail(std::move(text.error()));
    auto saved = parse_saved_wallpapers(*text);
    if (!saved) return fail(std::move(saved.error()));
    return std::optional<SavedWallpapers>(std::move(*saved));
}

Result<std::optional<std::vector<WallpaperEntry>>> current_wallpapers(WallpaperSystem& system) {
    auto service = open_service(system);
    if (!service) return fail(std::move(service.error()));
    // A failed status query is no slideshow.
    if (auto show = (*service)->slideshow(); show && *show) return std::optional<std::vector<WallpaperEntry>>{};
    auto monitors = (*service)->monitors();
    if (!monitors) return fail(std::move(monitors.error()));
    std::vector<WallpaperEntry> list;
    for (const std::string& monitor : *monitors) {
        auto path = (*service)->wallpaper(monitor);
        if (!path) return fail(std::move(path.error()));
        list.push_back(WallpaperEntry{monitor, std::move(*path)});
    }
    return std::optional<std::vector<WallpaperEntry>>(std::move(list));
}

Status clear_wallpaper(WallpaperSystem& system) {
    auto service = open_service(system);
    if (!service) return fail(std::move(service.error()));
    return (*service)->set_desktop_wallpaper("");
}

Status restore_wallpapers(WallpaperSystem& system, const SavedWallpapers& saved) {
    auto service = open_service(system);
    int restored = 0;
    if (service)
        for (const WallpaperEntry& e : saved.monitors)
            if (!e.path.empty() && (*service)->set_wallpaper(e.monitor, e.path)) ++restored;
    if (restored > 0) return {};
    const WallpaperEntry* first = nullptr;
    for (const WallpaperEntry& e : saved.monitors)
        if (!e.path.empty()) {
            first = &e;
            break;
        }
    if (first == nullptr) return fail("No wallpaper to restore");
    if (!service) return fail(std::move(service.error()));
    return (*service)->set_desktop_wallpaper(first->path);
}

Status save_wallpapers(WallpaperSystem& system, const std::optional<SavedWallpapers>& saved) {
    if (!saved) {
        delete_record_keys(system);
        return {};
    }
    registry::Key key;
    std::uint32_t disposition = 0;
    if (auto s = system.record_store->create_key(current_user(), kWallpaperKey, registry::kSetValue, key, disposition);
        s != registry::kSuccess)
        return fail(registry::status_error(s));
    const std::string data = registry::reg_sz_bytes(clipboard::to_utf16(saved_wallpapers_json(*saved)));
    if (auto s = system.record_store->set_value(key, kSavedValue, registry::kRegSz, data); s != registry::kSuccess)
        return fail(registry::status_error(s));
    return {};
}

Result<bool> restore_wallpaper_after_session(WallpaperSystem& system) {
    auto saved = read_saved_wallpapers(system);
    if (!saved) return fail(std::move(saved.error()));
    if (!*saved) return false;
    if (auto r = restore_wallpapers(system, **saved); !r) return fail(std::move(r.error()));
    delete_record_keys(system);
    return true;
}

bool is_spotlight_wallpaper(const std::vector<WallpaperEntry>& list) {
    for (const WallpaperEntry& e : list) {
        if (e.path.empty()) continue;
        std::string lower = e.path;
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower.find("\\irisservice\\") != std::string::npos || lower.find("spotlight") != std::string::npos)
            return true;
    }
    return false;
}

Status WallpaperGuard::release(WallpaperSystem& system) const {
    if (auto r = restore_wallpapers(system, SavedWallpapers{saved_}); !r) return r;
    return save_wallpapers(system, std::nullopt);
}

Result<std::optional<WallpaperGuard>> hide_wallpaper_for_session(WallpaperSystem& system) {
    if (auto r = restore_wallpaper_after_session(system); !r) return fail(std::move(r.error()));
    auto list = current_wallpapers(system);
    if (!list) return fail(std::move(list.error()));
    if (!*list) return std::optional<WallpaperGuard>{};
    bool any = false;
    for (const WallpaperEntry& e : **list) any = any || !e.path.empty();
    if (!any || is_spotlight_wallpaper(**list)) return std::optional<WallpaperGuard>{};
    if (auto r = save_wallpapers(system, SavedWallpapers{**list}); !r) return fail(std::move(r.error()));
    if (auto r = clear_wallpaper(system); !r) return fail(std::move(r.error()));
    return std::optional<WallpaperGuard>(WallpaperGuard(std::move(**list)));
}

void plain_wallpaper_thread(WallpaperSystem& system, std::future<void> stop) {
    auto guard = hide_wallpaper_for_session(system);
    stop.wait();
    if (guard && *guard) (void)(*guard)->release(system);
}

}  // namespace velmora::os
