#pragma once
// The process-wide crash hook: an internal fault (velmora::internal_fault), an
// uncaught exception or any other std::terminate is recorded as a report in
// the program's report folder, with a cleaned backtrace and the recent
// breadcrumbs, and then handed on to the terminate handler installed before.
// The hook never waits for a lock, never talks to the network and never ends
// the process itself.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/secure_store/secure_store.hpp"

namespace velmora::crash_report {

inline constexpr std::size_t kMaxBreadcrumbs = 20;
inline constexpr std::size_t kMaxBacktraceFrames = 40;

// Appends a static text to the process's breadcrumbs (the oldest goes beyond
// kMaxBreadcrumbs). Waits for the list's lock: not for use inside a fault.
void push_breadcrumb(const char* text);
// The breadcrumbs, oldest first; empty at once when another thread holds the list.
std::vector<std::string> try_copy_breadcrumbs();

// The frames of a backtrace's text form ("N: symbol" lines; other lines are
// skipped): cleaned, without the fault machinery's and this hook's own
// frames, innermost first, at most kMaxBacktraceFrames.
std::vector<std::string> backtrace_frames(std::string_view text);
// A demangled symbol as its qualified name, without return type, parameter
// list, template arguments or "(anonymous namespace)".
std::string plain_symbol_name(std::string_view demangled);
// The calling thread's stack in that text form, one "N: name" line a frame
// ("N: 0x…" where no symbol is known).
std::string capture_backtrace();

struct PanicHookConfig {
    std::filesystem::path folder;
    std::string program;
    std::string version;
    secure_store::KeyStore* keys = nullptr;
    const Clock* clock = &system_clock();
};

// Turns faults into reports, at most one a second and one a minute for the
// same location; the hook has one for the process, tests make their own.
class PanicRecorder {
public:
    explicit PanicRecorder(PanicHookConfig config) : config_(std::move(config)) {}

    // Records one fault (an empty location is none). False when another
    // thread is recording or the de-duplication held it back; true once it
    // was handed to the store, whether or not the store kept it.
    bool record(std::string_view message, std::string_view location, std::string_view backtrace_text);

private:
    struct Last {
        std::optional<std::string> location;
        std::optional<std::chrono::steady_clock::time_point> location_at;
        std::optional<std::chrono::steady_clock::time_point> any_at;
    };
    PanicHookConfig config_;
    std::mutex last_mutex_;
    Last last_;
};

// Pushes the breadcrumb "started" and installs the hook for the life of the
// process; `keys` seals the reports and must live as long. Once per process.
void install_panic_hook(std::string_view program, std::string_view version, std::filesystem::path folder,
                        secure_store::KeyStore& keys);

// True once the hook has handed a fault on to the previous handler, which
// ends the process: the fatal-signal handler then writes no second report.
bool fault_handed_on() noexcept;

}  // namespace velmora::crash_report
