/*
 * Records a terminating fault as a crash report and then passes control to the terminate handler
 * that was there before. on_terminate takes the message and location from the internal fault or
 * the current exception, captures the stack as text and gives all three to the PanicRecorder. The
 * recorder limits the rate, reduces the text to useful frames, adds the breadcrumbs and hands the
 * summary to the store. Locks on the fault path are only tried, because their holder may never run
 * again. install_panic_hook has to run first; until then faults are not recorded.
 */
#include "engine/crash_report/panic_hook.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <memory>

#include "engine/core/internal_fault.hpp"
#include "engine/crash_report/scrub.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/crash_report/summary.hpp"
#include "engine/session/clock.hpp"

namespace velmora::crash_report {
namespace {

struct Breadcrumbs {
    std::mutex mutex;
    // Holds the pointers, not copies, so a text must stay valid for the rest of the process, as a
    // string literal does.
    std::deque<const char*> texts;
};

Breadcrumbs& breadcrumbs() {
    static Breadcrumbs* list = new Breadcrumbs;  // outlives every thread that may still fault
    return *list;
}

// The frames of the fault machinery and of this hook: the first frame kept
// is the code that raised the fault.
// "__interceptor_" and "___interceptor_": a sanitizer's wrappers of backtrace, abort and raise (by
// either of their names), in the program itself when its runtime is linked in statically.
constexpr std::array<std::string_view, 19> kMachineryPrefixes{
    "velmora::crash_report::", "velmora::internal_fault", "std::terminate", "std::__terminate",
    "std::rethrow_exception", "__cxxabiv1::",            "__cxa_",         "_Unwind_",
    "__gnu_cxx::",            "backtrace",               "abort",          "raise",
    "gsignal",                "pthread_kill",            "__pthread_kill", "__GI_",
    "__libc_message",         "__interceptor_",          "___interceptor_",
};

struct Installed {
    PanicRecorder recorder;
    std::terminate_handler previous;
};
Installed* g_installed = nullptr;  // set once, before any fault it records
// Shared by all threads: set by the faulting one and read through fault_handed_on.
std::atomic<bool> g_handed_on{false};
// Per thread, so a fault in one thread does not stop another from entering the recorder. It is
// never reset because on_terminate does not return.
thread_local bool tl_in_hook = false;

std::string location_text(const std::source_location& where) {
    return std::string(where.file_name()) + ":" + std::to_string(where.line()) + ":" + std::to_string(where.column());
}

// An internal fault takes precedence over a current exception. Only the internal fault supplies a
// location; an exception not derived from std::exception, or a plain std::terminate, keeps the
// message "panic".
void record_terminate(PanicRecorder& recorder) {
    std::string message = "panic";
    std::string location;
    if (const auto fault = current_internal_fault()) {
        message = std::string(fault->message);
        location = location_text(fault->where);
    } else if (const std::exception_ptr current = std::current_exception()) {
        try {
            // Rethrowing is how the type behind an exception_ptr is reached; the catch clauses
            // right below keep it from leaving this function.
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
    }
    recorder.record(message, location, capture_backtrace());
}

[[noreturn]] void on_terminate() noexcept {
    Installed* hook = g_installed;
    // A fault raised while this thread records one is handed on unrecorded.
    if (hook != nullptr && !tl_in_hook) {
        tl_in_hook = true;
        // Whatever recording throws is swallowed, since an exception leaving this noexcept
        // function would call std::terminate again and the previous handler would not be reached
        // from here.
        try {
            record_terminate(hook->recorder);
        } catch (...) {
        }
    }
    // Set before the previous handler runs, because that handler normally ends the process and
    // nothing after it would execute.
    g_handed_on.store(true);
    if (hook != nullptr && hook->previous != nullptr) hook->previous();
    // Reached when there is no previous handler or it returns; a terminate handler must not
    // return.
    std::abort();
}

}  // namespace

void push_breadcrumb(const char* text) {
    Breadcrumbs& list = breadcrumbs();
    std::lock_guard lock(list.mutex);
    if (list.texts.size() == kMaxBreadcrumbs) list.texts.pop_front();
    list.texts.push_back(text);
}

std::vector<std::string> try_copy_breadcrumbs() {
    Breadcrumbs& list = breadcrumbs();
    std::unique_lock lock(list.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return {};
    // The pointers become strings while the lock is held, so no push can change the list during
    // the copy.
    return {list.texts.begin(), list.texts.end()};
}

// Works in three passes: remove anonymous namespaces, drop bracketed text, take the last real
// word. "void ns::Foo<int>::bar(int) const" becomes "void ns::Foo::bar const" and then
// "ns::Foo::bar".
std::string plain_symbol_name(std::string_view demangled) {
    std::string text(demangled);
    // The longer form goes first so that its "::" disappears too: "a::(anonymous namespace)::f"
    // gives "a::f". Left to the bracket pass, it would give "a::::f".
    for (std::string_view anonymous : {"(anonymous namespace)::", "(anonymous namespace)"}) {
        for (std::size_t at; (at = text.find(anonymous)) != std::string::npos;) text.erase(at, anonymous.size());
    }
    std::string flat;
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // "operator()" and "operator<" name a function; they open nothing.
        if (depth == 0 && text.compare(i, 10, "operator()") == 0) {
            flat += "operator()";
            // Nine here and one from the loop step over the ten characters, so a parameter list
            // that follows is still dropped.
            i += 9;
            continue;
        }
        // Both bracket kinds share one depth. A closing mark with nothing open is kept as text, so
        // "p::operator->()" gives "p::operator->".
        if (c == '<' || c == '(') {
            ++depth;
        } else if ((c == '>' || c == ')') && depth > 0) {
            --depth;
        } else if (depth == 0) {
            flat += c;
        }
    }
    // The name is the last word that is no qualifier: "void ns::f const" gives "ns::f".
    std::string_view rest = flat;
    while (!rest.empty()) {
        while (!rest.empty() && rest.back() == ' ') rest.remove_suffix(1);
        const std::size_t blank = rest.rfind(' ');
        const std::string_view word = blank == std::string_view::npos ? rest : rest.substr(blank + 1);
        if (word != "const" && word != "volatile" && word != "&" && word != "&&" && word != "noexcept")
            return std::string(word);
        rest = blank == std::string_view::npos ? std::string_view{} : rest.substr(0, blank);
    }
    return {};
}

std::vector<std::string> backtrace_frames(std::string_view text) {
    std::vector<std::string> out;
    // The limit counts kept frames only; skipped lines and machinery frames do not use it up.
    while (!text.empty() && out.size() < kMaxBacktraceFrames) {
        const std::size_t feed = text.find('\n');
        std::string_view line = text.substr(0, feed);
        text = feed == std::string_view::npos ? std::string_view{} : text.substr(feed + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.remove_suffix(1);
        // Looks for a colon followed by a blank, so the "::" inside "3: ns::f" does not split the
        // symbol.
        const std::size_t colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const std::string_view number = line.substr(0, colon);
        if (number.find_first_not_of("0123456789") != std::string_view::npos) continue;
        auto frame = clean_frame(line.substr(colon + 2));
        if (!frame) continue;
        bool machinery = false;
        // Compared after clean_frame and at any depth of the stack, not just at its top.
        for (std::string_view prefix : kMachineryPrefixes) machinery = machinery || frame->starts_with(prefix);
        if (!machinery) out.push_back(std::move(*frame));
    }
    return out;
}

std::string capture_backtrace() {
    // Room for more addresses than the kMaxBacktraceFrames kept later, since machinery frames are
    // dropped in between. A deeper stack loses its outermost frames.
    std::array<void*, 128> addresses{};
    const int count = ::backtrace(addresses.data(), static_cast<int>(addresses.size()));
    std::string out;
    for (int i = 0; i < count; ++i) {
        // A return address lies after its call: look up the call itself.
        const auto address = reinterpret_cast<std::uintptr_t>(addresses[static_cast<std::size_t>(i)]);
        // If a call that never returns is the last instruction of its function, the return address
        // can already lie in the next function and would give the wrong name.
        const void* call = reinterpret_cast<const void*>(i == 0 ? address : address - 1);
        std::string name;
        Dl_info info{};
        if (::dladdr(call, &info) != 0 && info.dli_sname != nullptr) {
            int status = 0;
            // __cxa_demangle allocates with malloc, so the result is released with free. A plain C
            // name such as "main" gives a non-zero status and is used as it is.
            std::unique_ptr<char, decltype(&std::free)> demangled(
                abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
            name = status == 0 && demangled ? plain_symbol_name(demangled.get()) : std::string(info.dli_sname);
        } else {
            std::array<char, 32> hex{};
            std::snprintf(hex.data(), hex.size(), "0x%zx", static_cast<std::size_t>(address));
            name = hex.data();
        }
        out += std::to_string(i) + ": " + name + "\n";
    }
    return out;
}

bool PanicRecorder::record(std::string_view message, std::string_view location, std::string_view backtrace_text) {
    const auto now = config_.clock->steady_now();
    {
        // Guards only the rate check; the lock is released before the summary is built and stored.
        std::unique_lock lock(last_mutex_, std::try_to_lock);
        if (!lock.owns_lock()) return false;
        if (last_.any_at && now - *last_.any_at < std::chrono::seconds(1)) return false;
        // The same location 30 seconds after its last record is held back, after 60 seconds it
        // passes. Faults without a location compare equal as empty texts and so share this limit.
        if (last_.location == location && last_.location_at && now - *last_.location_at < std::chrono::seconds(60))
            return false;
        // Updated only for a fault that passes, so held-back repeats do not extend the wait, and
        // before storing, so a failed store counts as well.
        last_.location = std::string(location);
        last_.location_at = now;
        last_.any_at = now;
    }
    CrashSummary summary;
    summary.program = config_.program;
    summary.version = config_.version;
    summary.channel = "release";
    summary.os = std::string(build_os());
    summary.kind = "panic";
    summary.message = std::string(message);
    if (!location.empty()) summary.location = std::string(location);
    summary.frames = backtrace_frames(backtrace_text);
    summary.breadcrumbs = try_copy_breadcrumbs();
    summary.count = 1;
    summary.first_seen = summary.last_seen = session::unix_now(*config_.clock);
    // Without keys nothing is stored, yet the result is still true.
    if (config_.keys != nullptr) (void)try_store_report(*config_.keys, config_.folder, summary);
    return true;
}

void install_panic_hook(std::string_view program, std::string_view version, std::filesystem::path folder,
                        secure_store::KeyStore& keys) {
    push_breadcrumb("started");
    // A second call adds its breadcrumb but keeps the first program, folder and keys.
    if (g_installed != nullptr) return;
    PanicHookConfig config{std::move(folder), std::string(program), std::string(version), &keys, &system_clock()};
    // The old handler is read before the new one is set; otherwise previous would be on_terminate
    // itself and it would call itself without end. g_installed is filled first so that the handler
    // finds it from its first call.
    g_installed = new Installed{PanicRecorder(std::move(config)), std::get_terminate()};  // for the process's life
    std::set_terminate(on_terminate);
}

bool fault_handed_on() noexcept { return g_handed_on.load(); }

}  // namespace velmora::crash_report
