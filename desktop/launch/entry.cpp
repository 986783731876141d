/*
 * Works out from the command line what role the process takes, and passes links that arrive later
 * on to the running Viewer. plan_start only fills a StartPlan and starts nothing itself.
 * watch_inbox polls a directory from the GLib main loop and gives each link to file_link, which
 * stores it in the runtime or hands a sign-in back to be emitted to the main window.
 */
#include "desktop/launch/entry.hpp"

#include <glib.h>

#include <algorithm>
#include <filesystem>

#include "desktop/app/app.hpp"
#include "desktop/launch/instance.hpp"
#include "platform/instance/session_lock.hpp"

namespace velmora::desktop::launch {

std::optional<std::uint32_t> parse_process_id(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value stays within 32 bits before the next
        // multiplication and the 64-bit sum cannot overflow. "4294967295" is accepted,
        // "4294967296" fails at its last digit.
        if (value > 0xffffffffu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// The first argument is skipped as the program's own name. The update jobs and the keyboard helper
// count only directly after it and return at once, so no other flag is looked at for them; the
// remaining flags may stand anywhere.
StartPlan plan_start(std::span<const std::string> args, runtime::LaunchMode mode, bool automation_built) {
    StartPlan plan;
    const auto rest = args.size() > 1 ? args.subspan(1) : std::span<const std::string>();
    if (!rest.empty()) {
        for (std::string_view job : {"--automatic-update", "--automatic-update-finished", "--register-automatic-updates",
                                     "--unregister-automatic-updates"}) {
            if (rest[0] == job) {
                plan.role = Role::automatic_update_job;
                plan.job = job;
                return plan;
            }
        }
        // Without a process id it is no helper: the ordinary start goes on.
        if (rest[0] == "--keyboard-helper" && rest.size() > 1) {
            if (auto pid = parse_process_id(rest[1])) {
                plan.role = Role::keyboard_helper;
                plan.helper_process = *pid;
                return plan;
            }
        }
    }
    // Any other argument is passed over: launchers moved from the former program keep theirs.
    auto has = [&](std::string_view a) { return std::find(rest.begin(), rest.end(), a) != rest.end(); };
    plan.embedded_status = has("--embedded-status");
    plan.session_bar = mode == runtime::LaunchMode::installed_host && has("--session-bar");
    plan.automation = automation_built && has("--development-automation");
    if (mode == runtime::LaunchMode::viewer) {
        auto it = std::find(rest.begin(), rest.end(), "--launch");
        // The link is the argument after "--launch"; when the flag comes last there is none and
        // the plan keeps its default.
        if (it != rest.end() && it + 1 != rest.end()) plan.launch_link = *(it + 1);
    }
    return plan;
}

std::string_view session_bar_lock_name(bool embedded_status) {
    return embedded_status ? platform::kEmbeddedSessionBarLock : platform::kHostSessionBarLock;
}

bool hold_session_bar_lock(bool embedded_status) {
    // Being static, the lock stays held until the process ends, and later calls answer true
    // without acquiring again. After a failed attempt it is still empty, so the next call tries
    // once more.
    static std::optional<platform::SessionLock> held;
    if (!held) {
        auto lock = platform::SessionLock::try_acquire(session_bar_lock_name(embedded_status));
        // Two checks, because the attempt itself can fail or can succeed without yielding a lock;
        // both leave the answer false.
        if (lock && *lock) held = std::move(**lock);
    }
    return held.has_value();
}

// The size check and the insertion happen under one lock, so several callers cannot push the queue
// past its limit. A full queue refuses the new entry and keeps the older ones.
bool queue_launch(Guarded<std::deque<QueuedLaunch>>& launches, QueuedLaunch entry) {
    auto queue = launches.lock();
    if (queue->size() >= runtime::kMaxQueuedLaunches) return false;
    queue->push_back(std::move(entry));
    return true;
}

// Only a sign-in link is returned, for the caller to emit. A connect link overwrites the host
// stored before it, so the latest wins, while other links line up in the launch queue.
std::optional<SignInLink> file_link(runtime::Runtime& rt, std::string_view text) {
    ClassifiedLink link = classify_link(text);
    if (auto* sign_in = std::get_if<SignInLink>(&link)) return std::move(*sign_in);
    if (auto* connect = std::get_if<ConnectLink>(&link)) {
        *rt.connects.lock() = std::move(connect->host);
    } else {
        (void)queue_launch(rt.launches, std::move(std::get<QueuedLaunch>(link)));
    }
    return std::nullopt;
}

void focus_main_window(App& app) { app.shell().present("main"); }

void emit_microsoft_signin(App& app, const SignInLink& link) {
    app.emit_text("main", "microsoft-signin", sign_in_link_json(link));
}

void watch_inbox(App& app, const std::filesystem::path& inbox) {
    // Left while no Viewer ran: nobody asked this Viewer for them.
    (void)take_inbox_entries(inbox);
    struct Watch {
        App* app;
        std::filesystem::path inbox;
    };
    // The callback always asks to continue, so the timer runs every 250 ms for as long as the main
    // loop does, and app must live that long. GLib owns the Watch and deletes it through the last
    // argument when the source is destroyed.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, 250,
        [](gpointer data) -> gboolean {
            auto* w = static_cast<Watch*>(data);
            for (InboxEntry& e : take_inbox_entries(w->inbox)) {
                if (e.show_only) {
                    focus_main_window(*w->app);
                    continue;
                }
                auto sign_in = file_link(w->app->runtime(), e.link.view());
                // The link is wiped only after file_link has read it, since the view passed there
                // refers to the entry's own text.
                e.link.wipe();
                focus_main_window(*w->app);
                if (sign_in) {
                    emit_microsoft_signin(*w->app, *sign_in);
                } else {
                    w->app->emit("main", "launch-available", nullptr);
                }
            }
            return G_SOURCE_CONTINUE;
        },
        new Watch{&app, inbox}, [](gpointer p) { delete static_cast<Watch*>(p); });
}

}  // namespace velmora::desktop::launch
