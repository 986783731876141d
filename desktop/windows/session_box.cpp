#include "desktop/windows/session_box.hpp"

#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include "desktop/app/app_context.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::desktop::session_box {
namespace {

const std::string kMain = "main";
constexpr std::size_t kFileLimit = 4096;

Error box_not_open() { return Error("The session box is not open"); }

std::optional<Anchor> load_file() {
    auto path = placement_path();
    if (!path) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kFileLimit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    // A file of the limit's size or more is refused without reading the rest.
    if (text.size() >= kFileLimit) return std::nullopt;
    return read_placement_file(text);
}

// Failures are silent: the cache keeps the corner, and the next change writes again.
void save_file(const Anchor& anchor) {
    auto path = placement_path();
    if (!path) return;
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return;
    const std::string text = placement_to_json(anchor);
    const std::filesystem::path temporary = path->string() + ".new";
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (!crash_report::write_new_file_synced(temporary, bytes)) return;
    std::filesystem::rename(temporary, *path, ec);
    if (ec) std::filesystem::remove(temporary, ec);
}

void start_timer(WindowActions& windows, std::shared_ptr<PlacementTimer> timer) {
    windows.after(kPlacementTick, [&windows, timer] {
        windows.on_window_thread([&windows, timer] {
            if (timer->tick()) start_timer(windows, timer);
        });
    });
}

}  // namespace

std::optional<std::filesystem::path> placement_path() {
    auto folder = paths::local_app_data();
    if (!folder || folder->empty()) return std::nullopt;
    return *folder / "session-box.json";
}

void apply_size_limits(WindowActions& windows, const std::string& label, bool compact) {
    if (compact) {
        windows.set_min_size(label, kCompactWidth, kCompactHeight);
        windows.set_logical_size(label, kCompactWidth, kCompactHeight);
    } else {
        windows.set_min_size(label, kExpandedMinWidth, kExpandedMinHeight);
        windows.set_logical_size(label, kExpandedWidth, kExpandedHeight);
    }
}

std::optional<Anchor> current_anchor(WindowActions& windows, const std::string& label) {
    auto monitor = windows.current_monitor(label);
    auto position = windows.outer_position(label);
    auto size = windows.outer_size(label);
    if (!monitor || !position || !size) return std::nullopt;
    return anchor_of(monitor->work_area, *position, size->first, size->second);
}

void place_window(WindowActions& windows, const std::string& label, const std::optional<Anchor>& anchor) {
    auto size = windows.outer_size(label);
    if (!size) return;
    std::optional<Position> at;
    if (anchor) {
        std::vector<ScreenRect> areas;
        for (const MonitorInfo& m : windows.monitors()) areas.push_back(m.work_area);
        at = position_in_monitors(*anchor, size->first, size->second, areas);
    }
    if (!at) {
        auto monitor = windows.current_monitor(label);
        if (!monitor) return;
        at = position_in_monitors(default_anchor(monitor->work_area, monitor->scale), size->first, size->second,
                                  {monitor->work_area});
    }
    if (at) windows.set_position(label, *at);
}

void refit_box(WindowActions& windows, BoxState& box, const std::string& label) {
    if (!box.open.load()) return;
    const auto anchor = current_anchor(windows, label);
    const bool compact = box.compact.load();
    apply_size_limits(windows, label, compact);
    windows.set_decorated(label, !compact);
    place_window(windows, label, anchor);
}

void check_box_size(WindowActions& windows, BoxState& box, const std::string& label) {
    if (!box.open.load()) return;
    auto minimised = windows.minimised(label);
    if (!minimised || *minimised) return;
    auto inner = windows.inner_size(label);
    auto monitor = windows.current_monitor(label);
    if (!inner || !monitor || monitor->scale <= 0) return;
    if (needs_refit(box.compact.load(), inner->first / monitor->scale, inner->second / monitor->scale)) {
        refit_box(windows, box, label);
    }
}

runtime::SavedWindowState compact_main_window(WindowActions& windows, BoxState& box) {
    if (!windows.has_window(kMain)) return {};
    runtime::SavedWindowState saved{windows.inner_size(kMain)};
    windows.set_keep_above(kMain, true);
    box.open.store(true);
    box.compact.store(false);
    std::optional<Anchor> anchor;
    {
        auto cached = box.saved_anchor.lock();
        // An absent corner is looked for again at the next opening.
        if (!*cached) *cached = load_file();
        anchor = *cached;
    }
    windows.set_decorated(kMain, true);
    windows.set_resizable(kMain, true);
    apply_size_limits(windows, kMain, false);
    place_window(windows, kMain, anchor);
    windows.unminimise(kMain);
    windows.show(kMain);
    windows.show_topmost(kMain);
    const std::uint64_t generation = box.generation.fetch_add(1) + 1;
    start_timer(windows, std::make_shared<PlacementTimer>(windows, box, generation));
    return saved;
}

void restore_main_window(WindowActions& windows, BoxState& box, const runtime::SavedWindowState& saved) {
    if (!windows.has_window(kMain)) return;
    box.generation.fetch_add(1);
    box.open.store(false);
    box.compact.store(false);
    const WindowDefinition& main = *window_definition("main");
    windows.set_title(kMain, std::string(main.title));
    windows.set_decorated(kMain, true);
    windows.set_resizable(kMain, true);
    windows.set_keep_above(kMain, false);
    windows.set_min_size(kMain, main.min_width, main.min_height);
    if (saved.size) {
        windows.set_size(kMain, saved.size->first, saved.size->second);
        if (auto monitor = windows.current_monitor(kMain)) {
            windows.set_position(kMain, popout::centred(monitor->geometry, saved.size->first, saved.size->second));
        }
    }
    // The box may have been minimised when support ended: the window with what comes next
    // (a new code, the end of support) shows again, in front.
    windows.unminimise(kMain);
    windows.show(kMain);
    windows.focus(kMain);
}

void reshape(WindowActions& windows, BoxState& box, bool compact) {
    const auto anchor = current_anchor(windows, kMain);
    apply_size_limits(windows, kMain, compact);
    windows.set_decorated(kMain, !compact);
    windows.set_resizable(kMain, !compact);
    place_window(windows, kMain, anchor);
    windows.set_keep_above(kMain, true);
    // The window manager may resize the box once more as it takes the new form.
    windows.after(kSizeRecheck, [&windows, &box] {
        windows.on_window_thread([&windows, &box] { check_box_size(windows, box, kMain); });
    });
}

Status minimise_box(WindowActions& windows, BoxState& box, const std::string& title) {
    if (!box.open.load()) return {};
    if (!windows.has_window(kMain)) return fail(box_not_open());
    // The taskbar entry shows what the box would have shown.
    if (const std::string clean = clean_title(title); !clean.empty()) windows.set_title(kMain, clean);
    // Where nothing shows minimised windows the box could not be found again, nor its End: it
    // stays on top in its compact form. The line tells whoever wonders why it did not go.
    if (!windows.shows_minimised_windows()) {
        std::fputs("The session box stays on top: no taskbar or dock on this display shows minimised windows\n", stderr);
        return {};
    }
    windows.minimise(kMain);
    return {};
}

Status restore_box(WindowActions& windows, BoxState& box, bool expanded) {
    if (!box.open.load()) return {};
    if (!windows.has_window(kMain)) return fail(box_not_open());
    if (expanded) box.compact.store(false);
    windows.unminimise(kMain);
    windows.show(kMain);
    windows.set_keep_above(kMain, true);
    windows.show_topmost(kMain);
    refit_box(windows, box, kMain);
    return {};
}

Status set_box_title(WindowActions& windows, BoxState& box, const std::string& title) {
    if (!box.open.load()) return {};
    const std::string clean = clean_title(title);
    if (clean.empty()) return {};
    if (!windows.has_window(kMain)) return fail(box_not_open());
    windows.set_title(kMain, clean);
    return {};
}

bool PlacementTimer::tick() {
    if (box_.generation.load() != generation_) return false;
    const auto minimised = windows_.minimised(kMain);
    const auto visible = windows_.visible(kMain);
    if (!minimised || !visible || *minimised || !*visible) {
        // Never seen yet: it is shown, without the focus; one the user minimised stays so.
        if (!seen_) windows_.show_topmost(kMain);
        last_position_.reset();
        return true;
    }
    seen_ = true;
    check_box_size(windows_, box_, kMain);
    windows_.set_keep_above(kMain, true);
    const auto position = windows_.outer_position(kMain);
    if (!position) return true;
    const bool still = last_position_ == position;
    if (still) {
        auto monitor = windows_.current_monitor(kMain);
        auto size = windows_.outer_size(kMain);
        if (monitor && size) {
            const Position inside = clamp_into(monitor->work_area, *position, size->first, size->second);
            if (inside != *position) {
                windows_.set_position(kMain, inside);
                last_position_.reset();
                return true;
            }
        }
    }
    if (still && box_.open.load()) {
        if (auto anchor = current_anchor(windows_, kMain)) {
            bool changed = false;
            {
                auto saved = box_.saved_anchor.lock();
                if (*saved != anchor) {
                    *saved = anchor;
                    changed = true;
                }
            }
            if (changed) save_file(*anchor);
        }
    }
    last_position_ = position;
    return true;
}

}  // namespace velmora::desktop::session_box
