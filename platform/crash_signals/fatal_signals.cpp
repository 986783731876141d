/*
 * Turns a fatal signal into a report folder with a Report.wer file, in two phases. Installation
 * formats the fixed texts into one Prepared block and publishes it in g_prepared before any signal
 * action is set. At a fault, on_fatal_signal admits a single thread through g_entered,
 * write_report completes the texts in that block and writes them out, and the signal is raised
 * again under its default action. The helpers use the block as shared working space without a
 * lock, so they depend on that single admission.
 */
#include "platform/crash_signals/fatal_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "engine/crash_report/panic_hook.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::platform {
namespace {

constexpr std::array<int, 6> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr std::size_t kPathBytes = 3072;
constexpr std::size_t kTextBytes = 8192;
constexpr std::size_t kMapsChunk = 4096;
constexpr std::size_t kMapsLine = 4096 + 256;
constexpr std::size_t kAltStack = 64 * 1024;

// What the handler works with: filled at installation, never freed.
struct Prepared {
    char folder[kPathBytes];      // "<queue>/AppCrash_<executable>_" ; pid and time are added
    std::size_t folder_length;
    char head[kTextBytes];        // the report's fixed lines
    std::size_t head_length;
    // Working space of the one fault that is handled.
    char path[kPathBytes];
    char text[kTextBytes];
    // Always enough: a UTF-8 byte gives at most one two-byte unit (four bytes give a surrogate
    // pair, an ill-formed byte one unit), and the extra 2 bytes hold the FF FE mark.
    char units[2 * kTextBytes + 2];
    char chunk[kMapsChunk];
    char line[kMapsLine];
    char module[kPathBytes];
};

Prepared* g_prepared = nullptr;
std::atomic<bool> g_installed{false};
// 0 before a fault, 1 while one thread handles it, 2 when that thread is done.
std::atomic<int> g_entered{0};

// ---- async-signal-safe formatting into fixed buffers

struct Out {
    char* data;
    std::size_t size;
    std::size_t length = 0;
    bool ok = true;
    void put(const char* s, std::size_t n) {
        // The >= keeps one byte for the terminating zero.
        if (length + n >= size) {
            ok = false;
            return;
        }
        std::memcpy(data + length, s, n);
        length += n;
        data[length] = '\0';
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    // Digits come out lowest first and are then reversed. Zeros pad up to min_digits: 0x2234 in
    // base 16 with 16 digits gives 0000000000002234. The 24 places hold any 64-bit value in base
    // 10 (20 digits) or 16.
    void put_unsigned(std::uint64_t v, unsigned base, std::size_t min_digits = 1) {
        char digits[24];
        std::size_t n = 0;
        do {
            digits[n++] = "0123456789abcdef"[v % base];
            v /= base;
        } while (v != 0 && n < sizeof digits);
        while (n < min_digits && n < sizeof digits) digits[n++] = '0';
        char forward[24];
        for (std::size_t i = 0; i < n; ++i) forward[i] = digits[n - 1 - i];
        put(forward, n);
    }
};

// Moves `p` past the digits and stops at the first other character; false only when there was no
// digit. Lower case is enough for the maps file.
bool parse_hex(const char*& p, const char* end, std::uint64_t& value) {
    value = 0;
    const char* start = p;
    while (p < end) {
        const char c = *p;
        unsigned digit;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else break;
        value = value * 16 + digit;
        ++p;
    }
    return p != start;
}

void skip_field(const char*& p, const char* end) {
    while (p < end && *p != ' ') ++p;
    while (p < end && *p == ' ') ++p;
}

// One /proc/self/maps line: when it maps `ip`, the module's base name and the offset of `ip` in its file.
bool match_line(const char* p, const char* end, std::uintptr_t ip, Prepared& w, std::uint64_t& offset) {
    std::uint64_t start = 0, stop = 0, file_offset = 0;
    if (!parse_hex(p, end, start) || p >= end || *p != '-') return false;
    ++p;
    // The range is half-open: an address equal to `stop` belongs to the next mapping.
    if (!parse_hex(p, end, stop) || ip < start || ip >= stop) return false;
    while (p < end && *p == ' ') ++p;
    skip_field(p, end);  // permissions
    if (!parse_hex(p, end, file_offset)) return false;
    while (p < end && *p == ' ') ++p;
    skip_field(p, end);  // device
    skip_field(p, end);  // inode
    const char* name = p;
    for (const char* q = p; q < end; ++q) {
        if (*q == '/') name = q + 1;
    }
    const std::size_t n = static_cast<std::size_t>(end - name);
    // An anonymous mapping has no name, and names such as [stack] or [vdso] are not files; neither
    // counts as a module.
    if (n == 0 || n >= sizeof w.module || *name == '[') return false;
    std::memcpy(w.module, name, n);
    w.module[n] = '\0';
    // Turns the address into a file offset, which does not change with the load address: ip 0x1234
    // in a mapping from 0x1000 with file offset 0x2000 gives 0x2234.
    offset = ip - start + file_offset;
    return true;
}

// The module that holds `ip`, read from /proc/self/maps with read(2) alone.
bool find_module(std::uintptr_t ip, Prepared& w, std::uint64_t& offset) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Lives across reads, since a line may begin in one chunk and end in the next.
    std::size_t line_length = 0;
    bool found = false;
    for (;;) {
        const ssize_t got = ::read(fd, w.chunk, sizeof w.chunk);
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && !found; ++i) {
            const char c = w.chunk[i];
            if (c != '\n') {
                // What exceeds the line buffer is dropped; the address fields at the front are
                // kept.
                if (line_length < sizeof w.line) w.line[line_length++] = c;
                continue;
            }
            found = match_line(w.line, w.line + line_length, ip, w, offset);
            line_length = 0;
        }
        if (found) break;
    }
    ::close(fd);
    return found;
}

// UTF-8 to UTF-16LE units behind FF FE; an ill-formed byte becomes U+FFFD.
std::size_t to_utf16le(const char* text, std::size_t length, char* units, std::size_t room) {
    std::size_t n = 0;
    const auto unit = [&](std::uint32_t u) {
        if (n + 2 > room) return;
        units[n++] = static_cast<char>(u & 0xFF);
        units[n++] = static_cast<char>(u >> 8);
    };
    unit(0xFEFF);
    for (std::size_t i = 0; i < length;) {
        const auto b = static_cast<unsigned char>(text[i]);
        std::uint32_t c = 0xFFFD;
        std::size_t extra = 0;
        if (b < 0x80) c = b;
        else if ((b & 0xE0) == 0xC0) { c = b & 0x1F; extra = 1; }
        else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; extra = 2; }
        else if ((b & 0xF8) == 0xF0) { c = b & 0x07; extra = 3; }
        // Takes continuation bytes for as long as they fit the pattern, six bits each: C3 A9 gives
        // 3, then (3 << 6) | 0x29 = 0xE9.
        std::size_t j = 1;
        for (; j <= extra && i + j < length && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80; ++j)
            c = (c << 6) | (static_cast<unsigned char>(text[i + j]) & 0x3F);
        // A cut-off sequence, a stray continuation byte, a surrogate or a value past U+10FFFF.
        // Setting j to 1 replaces the lead byte alone and resumes at the next one, so C3 41
        // becomes U+FFFD and "A".
        if (b >= 0x80 && (extra == 0 || j != extra + 1 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) {
            c = 0xFFFD;
            j = 1;
        }
        i += j;
        if (c >= 0x10000) {
            // U+1F600 less 0x10000 is 0xF600, which gives the pair D83D DE00.
            unit(0xD800 + ((c - 0x10000) >> 10));
            unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            unit(c);
        }
    }
    return n;
}

// write(2) may take only a part, so the loop goes on with the rest. A result of 0 counts as
// failure, or the loop could spin forever.
bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Answers 0 where the register is not known; no module is then found and the report carries offset
// 0.
std::uintptr_t instruction_pointer(void* context) {
    const auto* uc = static_cast<const ucontext_t*>(context);
    if (uc == nullptr) return 0;
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(uc->uc_mcontext.pc);
#else
    return 0;
#endif
}

void write_report(int signal, const siginfo_t* info, void* context) {
    Prepared& w = *g_prepared;
    const int saved_errno = errno;
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);

    Out folder{w.path, sizeof w.path};
    folder.put(w.folder, w.folder_length);
    folder.put_unsigned(static_cast<std::uint64_t>(::getpid()), 10);
    folder.put("_");
    folder.put_unsigned(static_cast<std::uint64_t>(now.tv_sec > 0 ? now.tv_sec : 0), 10);
    if (!folder.ok) return;
    // The queue and its parents are made when the first report needs them, owner-only.
    for (std::size_t i = 1; i < folder.length; ++i) {
        if (w.path[i] != '/') continue;
        w.path[i] = '\0';
        ::mkdir(w.path, 0700);
        w.path[i] = '/';
    }
    // Unlike its parents, the report's own folder must be new: if one with this pid and second
    // exists, nothing is written into it.
    if (::mkdir(w.path, 0700) != 0) return;
    const std::size_t folder_length = folder.length;

    Out text{w.text, sizeof w.text};
    text.put(w.head, w.head_length);
    std::uint64_t offset = 0;
    if (find_module(instruction_pointer(context), w, offset)) {
        text.put("Sig[3].Name=Fault Module Name\r\nSig[3].Value=");
        text.put(w.module);
        text.put("\r\n");
    }
    text.put("Sig[6].Name=Exception Code\r\nSig[6].Value=");
    text.put(exception_code(signal, info != nullptr ? info->si_code : 0));
    text.put("\r\nSig[7].Name=Exception Offset\r\nSig[7].Value=");
    text.put_unsigned(offset, 16, 16);
    text.put("\r\n");
    if (!text.ok) return;
    const std::size_t unit_bytes = to_utf16le(w.text, text.length, w.units, sizeof w.units);

    // Written under a temporary name, synced, then renamed, so a reader that looks for Report.wer
    // finds it complete or not at all.
    folder.put("/Report.wer.tmp");
    if (!folder.ok) return;
    const int fd = ::open(w.path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return;
    const bool written = write_all(fd, w.units, unit_bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (written) {
        char final_path[kPathBytes];
        std::memcpy(final_path, w.path, folder_length);
        // sizeof counts the literal's terminating zero, so the copied path is terminated.
        std::memcpy(final_path + folder_length, "/Report.wer", sizeof "/Report.wer");
        ::rename(w.path, final_path);
    }
    errno = saved_errno;
}

// Must run before the signal is raised again, or the raised signal would enter the handler once
// more.
void restore_defaults() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    for (int s : kFatalSignals) ::sigaction(s, &action, nullptr);
}

void on_fatal_signal(int signal, siginfo_t* info, void* context) {
    // The fatal signals are blocked while this runs, so a fault of the handler
    // itself ends the process with the default action at once.
    int expected = 0;
    if (g_entered.compare_exchange_strong(expected, 1)) {
        // The crash hook has already recorded the fault that ends the process (an abort after it).
        if (!crash_report::fault_handed_on()) write_report(signal, info, context);
        // Set even when no report was written, so that waiting threads go on.
        g_entered.store(2);
    } else {
        // Another thread is writing the report: let it finish, for a few seconds at most.
        const timespec pause{0, 10'000'000};
        // 500 pauses of 10 ms make 5 seconds; a thread that comes after the store of 2 does not
        // wait at all.
        for (int i = 0; i < 500 && g_entered.load() != 2; ++i) ::nanosleep(&pause, nullptr);
    }
    restore_defaults();
    // Pending until the handler returns; a fault of an instruction repeats on return anyway.
    ::raise(signal);
}

}  // namespace

const char* exception_code(int signal, int code) noexcept {
    switch (signal) {
        case SIGSEGV: return "c0000005";  // access violation
        case SIGBUS: return "c0000006";   // in-page error
        case SIGILL: return "c000001d";   // illegal instruction
        // SIGFPE covers integer faults as well, so si_code picks the code: integer overflow,
        // integer division by zero, and one shared code for the rest.
        case SIGFPE: return code == FPE_INTOVF ? "c0000095" : code == FPE_INTDIV ? "c0000094" : "c0000090";
        case SIGABRT: return "c0000409";  // the runtime's fail-fast abort
        case SIGTRAP: return "80000003";  // breakpoint
        default: return "";
    }
}

Status install_fatal_signal_handler(FatalSignalReports reports) {
    if (g_installed.exchange(true)) return fail("The fatal-signal handler is installed already");
    auto* prepared = new Prepared{};  // for the life of the process
    // The prefix must leave 64 bytes free. A pid of 10 digits, "_", a time of up to 19 digits,
    // "/Report.wer.tmp" and the zero take 46.
    Out folder{prepared->folder, sizeof prepared->folder};
    folder.put(reports.queue.c_str());
    folder.put("/AppCrash_");
    folder.put(reports.executable.c_str());
    folder.put("_");
    prepared->folder_length = folder.length;
    // The head may fill at most 8192 - 3072 - 256 = 4864 bytes; the remainder holds the longest
    // module name and the fixed lines that write_report adds.
    Out head{prepared->head, sizeof prepared->head};
    head.put("Version=1\r\nEventType=APPCRASH\r\nSig[0].Name=Application Name\r\nSig[0].Value=");
    head.put(reports.executable.c_str());
    head.put("\r\nSig[1].Name=Application Version\r\nSig[1].Value=");
    head.put(reports.version.c_str());
    head.put("\r\n");
    prepared->head_length = head.length;
    // Room for the folder's pid, time and file name, and for the module lines.
    if (!folder.ok || !head.ok || folder.length + 64 > kPathBytes || head.length + kPathBytes + 256 > kTextBytes) {
        delete prepared;
        // Lets a later call with shorter texts try again.
        g_installed = false;
        return fail("The crash report queue's path or the program's texts are too long");
    }
    // Set before the first sigaction, as the handler dereferences it without a check.
    g_prepared = prepared;

    // A stack overflow of this thread still reaches the handler.
    void* stack = ::mmap(nullptr, kAltStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack != MAP_FAILED) {
        stack_t alt{};
        alt.ss_sp = stack;
        alt.ss_size = kAltStack;
        ::sigaltstack(&alt, nullptr);
    }
    struct sigaction action {};
    action.sa_sigaction = on_fatal_signal;
    // SA_SIGINFO passes the si_code and the register context that the report needs. SA_ONSTACK
    // matters only in a thread that has an alternate stack; others run the handler on their normal
    // stack.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    ::sigemptyset(&action.sa_mask);
    // All six are blocked during the handler. Otherwise a different fatal signal in the same
    // thread would enter it again, find g_entered at 1 and wait for itself.
    for (int s : kFatalSignals) ::sigaddset(&action.sa_mask, s);
    for (int s : kFatalSignals) {
        if (::sigaction(s, &action, nullptr) != 0) return fail(std::string("Could not install the fatal-signal handler: ") + std::strerror(errno));
    }
    return {};
}

bool fatal_signal_handler_active(int signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) != 0) return false;
    // The flag is tested first because sa_sigaction may share its storage with sa_handler and is
    // meaningful only with SA_SIGINFO.
    return (current.sa_flags & SA_SIGINFO) != 0 && current.sa_sigaction == on_fatal_signal;
}

// Empty when the account's local data folder is unknown, so callers must be ready to go without a
// queue.
std::optional<std::filesystem::path> user_report_queue() {
    auto data = paths::local_app_data();
    if (!data || data->empty()) return std::nullopt;
    return *data / "WER" / "ReportQueue";
}

std::filesystem::path machine_report_queue() { return paths::program_data() / "WER" / "ReportQueue"; }

}  // namespace velmora::platform
