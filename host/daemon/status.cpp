#include "host/daemon/status.hpp"

#include "engine/core/utf8.hpp"
#include "engine/manage/describe.hpp"

namespace velmora::daemon {
namespace {

// Shown as a space: controls and the formatting characters a person cannot see.
bool blanked(char32_t c) {
    return utf8::is_control(c) || c == 0x00AD || c == 0x061C || c == 0x180E || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF;
}

}  // namespace

std::string clean_prompt_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size());
    bool gap = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const char32_t c = utf8::next(text, at);
        if (c != utf8::kIllFormed && (blanked(c) || utf8::is_white_space(c))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        utf8::append(out, text.substr(from, at - from), c);
    }
    return manage::ellipsize(out, limit);
}

void publish_status(StatusRecord& status, const identity::Config& config, const LiveSessionFacts* live,
                    std::uint64_t now) {
    auto s = status.lock();
    s->version = std::string(kHostVersion);
    s->host_id = config.host_id;
    s->enrolled = !config.pending;
    s->code = config.code_expires > now && live == nullptr ? config.code : std::nullopt;
    s->code_expires = config.code_expires;
    s->code_target = config.code_target;
    s->session_held = live != nullptr;
    s->session_id = live ? std::optional(live->session_id) : std::nullopt;
    s->session_target = live ? std::optional(live->target) : std::nullopt;
    s->windows_session = live ? std::optional(live->windows_session) : std::nullopt;
    s->paused = config.locally_paused;
    s->paused_by = config.paused_by;
    s->pc_password_set = config.pc_password.has_value();
    s->pc_password_set_at = config.pc_password ? std::optional(config.pc_password->set_at) : std::nullopt;
    if (live == nullptr) {
        s->session.reset();
        return;
    }
    s->session = StatusSession{clean_prompt_text(live->technician, kTechnicianChars),
                               clean_prompt_text(live->reason, kReasonChars),
                               live->permissions,
                               live->permission_texts,
                               live->participants,
                               live->started_at,
                               live->running};
}

bool IdentityWatch::publish(const identity::Config& config) {
    IdentitySnapshot next = identity_snapshot(config);
    if (next == last_) return false;
    last_ = next;
    sender_.send(std::move(next));
    return true;
}

void prune_session_bars(SessionBarTable& table, std::optional<std::uint32_t> live_windows_session,
                        std::chrono::steady_clock::time_point now) {
    auto entries = table.lock();
    std::erase_if(*entries, [&](SessionBarEntry& e) {
        if (live_windows_session && e.windows_session == *live_windows_session) return false;
        if (e.launched && e.process && e.process->running()) {
            if (!e.unneeded_since) e.unneeded_since = now;
            if (now - *e.unneeded_since < kSessionBarGrace) return false;
        }
        return true;  // its handles close with it; the process is not ended here
    });
}

void ensure_session_bar(SessionBarTable& table, std::uint32_t windows_session, SessionBarStarter& starter) {
    auto entries = table.lock();
    auto it = std::find_if(entries->begin(), entries->end(),
                           [&](const SessionBarEntry& e) { return e.windows_session == windows_session; });
    if (it == entries->end()) {
        entries->push_back(SessionBarEntry{windows_session, false, nullptr, std::nullopt});
        it = std::prev(entries->end());
    }
    it->unneeded_since.reset();
    if (it->launched && it->process && it->process->running()) return;
    if (starter.running_in(windows_session)) return;
    auto started = starter.start(windows_session);
    it->process.reset();
    it->launched = false;
    if (!started) return;
    it->process = std::move(*started);
    it->launched = true;
}

void keep_session_bars(SessionBarTable& table, const LiveSessionFacts* live, bool bar_allowed,
                       SessionBarStarter& starter, std::chrono::steady_clock::time_point now) {
    const bool running = live != nullptr && live->running;
    prune_session_bars(table, running ? std::optional(live->windows_session) : std::nullopt, now);
    if (running && bar_allowed) ensure_session_bar(table, live->windows_session, starter);
}

void announce_session(std::optional<std::string>& announced, const LiveSessionFacts* live, bool session_bar,
                      const std::function<void(const json::Value&)>& notify) {
    const LiveSessionFacts* current = live != nullptr && live->running ? live : nullptr;
    if (current == nullptr) {
        if (!announced) return;
        notify(json::Object{{"event", "session"}, {"state", "ended"}, {"sessionId", *announced}});
        announced.reset();
        return;
    }
    if (announced == current->session_id) return;
    notify(json::Object{{"event", "session"},
                        {"state", "active"},
                        {"sessionId", current->session_id},
                        {"technician", clean_prompt_text(current->technician, kTechnicianChars)},
                        {"reason", clean_prompt_text(current->reason, kReasonChars)},
                        {"windowsSession", current->windows_session},
                        {"permissions", current->permissions},
                        {"sessionBar", session_bar}});
    announced = current->session_id;
}

}  // namespace velmora::daemon
