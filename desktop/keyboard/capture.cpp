#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/keyboard/capture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <mutex>
#include <thread>

#include "desktop/keyboard/helper.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/fd.hpp"
#include "engine/process/child.hpp"
#include "engine/session/permissions.hpp"

extern char** environ;

namespace velmora::desktop::keyboard {

namespace asio = boost::asio;

namespace {

// The write end of the helper's standard input, and the owner thread.
struct Link {
    std::mutex mutex;
    Fd input;
    std::thread owner;  // touched only by start_helper and stop_helper
};
Link& link() {
    static Link l;
    return l;
}

void close_link() {
    std::lock_guard lock(link().mutex);
    link().input = Fd();
}

void run_keyboard_hook_owner(process::Process helper, Fd output, CaptureServices services) {
    FdLineReader reader(output.get());
    while (auto line = reader.next()) {
        if (auto report = parse_report_line(*line)) act_on_report(services, *report);
    }
    output = Fd();
    close_link();
    (void)helper.wait();
}

}  // namespace

std::optional<HelperReport> parse_report_line(std::string_view line) {
    const auto f = split_tabs(line);
    if (f[0] == "sas" && f.size() == 3) return SasReport{std::string(f[1]), std::string(f[2])};
    if (f[0] == "missed" && f.size() == 2) return MissedReport{std::string(f[1])};
    if (f[0] == "key" && f.size() == 6) {
        const auto vk = parse_number<std::uint16_t>(f[2]);
        const auto scan = parse_number<std::uint16_t>(f[3]);
        if (!vk || !scan) return std::nullopt;
        return KeyReport{std::string(f[1]), *vk, *scan, f[4] == "1", f[5] == "1"};
    }
    return std::nullopt;
}

bool send_line(std::string_view text) {
    std::lock_guard lock(link().mutex);
    if (!link().input) return false;
    std::string line(text);
    line.push_back('\n');
    if (write_all(link().input.get(), line)) return true;
    link().input = Fd();
    return false;
}

bool send_key_up(const async::Sender<session::Command>& sender, session::Command command,
                 const asio::any_io_executor& executor, std::chrono::steady_clock::duration limit) {
    auto wait = [](async::Sender<session::Command> s, session::Command c,
                   std::chrono::steady_clock::duration l) -> asio::awaitable<bool> {
        auto permit = co_await s.reserve(1, l);
        co_return permit && permit->send(std::move(c));
    };
    auto done = asio::co_spawn(asio::make_strand(executor), wait(sender, std::move(command), limit), asio::use_future);
    // A runtime that has stopped never answers.
    if (done.wait_for(limit + std::chrono::seconds(1)) != std::future_status::ready) return false;
    try {
        return done.get();
    } catch (...) {
        return false;
    }
}

void act_on_report(const CaptureServices& services, const HelperReport& report) {
    if (const auto* sas = std::get_if<SasReport>(&report)) {
        if (services.emit) services.emit(sas->label, "session-secure-attention", json::Value(sas->session));
        return;
    }
    if (const auto* missed = std::get_if<MissedReport>(&report)) {
        if (services.emit_all) services.emit_all("keyboard-missed", json::Value(missed->reason));
        return;
    }
    const auto& key = std::get<KeyReport>(report);
    runtime::Runtime& rt = *services.runtime;
    bool key_scan = false;
    {
        auto sessions = rt.viewer_sessions.lock();
        if (auto it = sessions->find(key.session); it != sessions->end()) key_scan = it->second.features.key_scan;
    }
    async::Sender<session::Command> commands;
    {
        auto control = rt.session_controls.lock()->find(key.session);
        if (!control) return;
        commands = control->commands;
    }
    session::Command::Key k;
    k.code = key.vk;
    k.down = key.down;
    k.scan = key_scan ? key.scan : 0;
    k.extended = key_scan && key.extended;
    if (key.down) {
        (void)commands.try_send(session::Command(k));
    } else {
        (void)send_key_up(commands, session::Command(k), services.executor);
    }
}

bool start_helper(const std::filesystem::path& program, CaptureServices services) {
    Link& l = link();
    if (program.empty()) return false;
    // The program starts its helper once; a second start (tests) replaces the first.
    stop_helper();
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    Fd in_read(in[0]), in_write(in[1]);
    if (::pipe2(out, O_CLOEXEC) != 0) return false;
    Fd out_read(out[0]), out_write(out[1]);
    process::Child child;
    child.program = program;
    child.arguments = {"--keyboard-helper", std::to_string(::getpid())};
    // Its display and session are this process's.
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq != std::string_view::npos)
            child.environment.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    child.standard_input = in_read.get();
    child.standard_output = out_write.get();
    auto started = process::Process::start(child);
    if (!started) return false;
    {
        std::lock_guard lock(l.mutex);
        l.input = std::move(in_write);
    }
    l.owner = std::thread(run_keyboard_hook_owner, std::move(*started), std::move(out_read), std::move(services));
    return true;
}

void stop_helper() {
    close_link();
    if (link().owner.joinable()) link().owner.join();
}

Result<bool> capture_keys(runtime::Runtime& rt, const std::string& window, std::int64_t handle,
                          const std::optional<std::string>& session, std::optional<bool> stage,
                          const std::optional<std::string>& release) {
    if (!session) return send_line("release\t" + std::to_string(handle) + "\t" + release.value_or(""));
    if (auto checked = popout::check_session_window(rt, window, *session); !checked)
        return std::unexpected(std::move(checked.error()));
    bool may_type = false;
    if (auto control = rt.session_controls.lock()->find(*session))
        may_type = (control->current_permissions & session::kPermissionInput) != 0;
    if (!may_type) {
        (void)send_line("stop");
        return false;
    }
    return send_line("claim\t" + *session + "\t" + std::to_string(handle) + "\t" + window + "\t" +
                     (stage.value_or(true) ? "1" : "0"));
}

}  // namespace velmora::desktop::keyboard
