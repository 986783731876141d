/*
 * Gathers one inventory report from /proc, /sys, /etc and a set of replaceable callbacks.
 * machine_sources() fills the callbacks for the real machine, and collect() calls them, reads the
 * files below Sources::root and hands the raw text to the parsers here. A source that is missing
 * or unreadable leaves its field empty or at a default instead of failing the report. Text from
 * outside is checked or repaired as UTF-8 and shortened by clean_text() before it is stored. Some
 * fields build on earlier ones, such as the boot time on the collection time and uptime, so the
 * order in collect() matters.
 */
#include "host/inventory/collect.hpp"

#include <pwd.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/core/utf8.hpp"
#include "engine/tools/run_tool.hpp"
#include "host/inventory/fixed_disks.hpp"
#include "host/inventory/text.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::inventory {
namespace {

// Source files are small; a file larger than this is not one of them.
constexpr std::size_t kMaxSourceFile = 1 << 20;

// Reads up to one byte more than the limit, so a file of exactly 1 MiB is accepted and a larger
// one is told apart from it. The size is not asked for beforehand, because files under /proc
// report 0.
std::optional<std::string> read_file(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(kMaxSourceFile + 1, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A shorter file ends the read in a failed stream state, but gcount() still holds the number
    // of bytes that arrived.
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxSourceFile) return std::nullopt;
    return text;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The whole text must be a decimal number: "12" passes, while "", "-1", "12 kB" and a value above
// 64 bits give none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return n;
}

// os-release's shell-like value: quoted or bare, backslash escapes inside double quotes.
std::string unquote(std::string_view v) {
    // Nothing is escaped inside single quotes. The length test keeps a lone quote character from
    // being taken for both the opening and the closing one.
    if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
        v = v.substr(1, v.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Drops the backslash and keeps what follows, so \" becomes a plain quote. A backslash
            // at the very end has nothing to escape and stays.
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out.push_back(v[i]);
        }
        return out;
    }
    return std::string(v);
}

// Passes lines without their newline. A last line that lacks one is passed too, and a newline at
// the very end adds no empty line.
template <class F>
void for_each_line(std::string_view text, F f) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        f(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
}

std::optional<std::string> env_text(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    std::size_t n = 0;
    if (!utf8::count(v, n)) return std::nullopt;  // not valid Unicode counts as missing
    return std::string(v);
}

// The account database's full name: the first field of the GECOS text.
std::optional<std::string> gecos_name(const passwd* pw) {
    if (pw == nullptr || pw->pw_gecos == nullptr) return std::nullopt;
    std::string_view g = pw->pw_gecos;
    // "Full Name,Room 2" gives "Full Name"; without a comma the whole text is taken. An empty
    // GECOS text gives an empty name, not none.
    return std::string(g.substr(0, g.find(',')));
}

// What the account database holds of an account named `user`.
struct AccountEntry {
    std::optional<std::string> full_name;
    std::optional<std::filesystem::path> home;
};
// The strings in `pw` point into `buffer`, which ends with this call, so they are copied into the
// entry. An unknown user, a failed lookup and an entry too large for the buffer all give none.
std::optional<AccountEntry> account_entry(const std::string& user) {
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(user.c_str(), &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return std::nullopt;
    AccountEntry entry;
    entry.full_name = gecos_name(found);
    // Only an absolute path is taken as a home folder.
    if (found->pw_dir != nullptr && found->pw_dir[0] == '/') entry.home = std::filesystem::path(found->pw_dir);
    return entry;
}

// The account signed in at the interactive session, as the service finds it; none without one.
std::optional<std::string> interactive_account() {
    os::LogindSessionProvider provider;
    return os::interactive_account(provider);
}

// Root is taken to be the service and asks for the signed-in person; any other user reports
// itself, with USERNAME ahead of the account database. With nobody signed in, the service gets
// empty facts.
PersonFacts machine_person() {
    PersonFacts out;
    if (::geteuid() == 0) {
        // The service reaches the person through the interactive session.
        out.user = interactive_account();
        if (!out.user) return out;
        if (auto entry = account_entry(*out.user)) out.display_name = entry->full_name;
        return out;
    }
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r also returns 0 when there is no such account, so `found` has to be tested as
    // well.
    const bool known = ::getpwuid_r(::getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found != nullptr;
    auto user = env_text("USERNAME");
    if (!user && known) user = std::string(found->pw_name);
    out.user = account(env_text("USERDOMAIN"), user);
    if (known) out.display_name = gecos_name(found);
    return out;
}

// CLOCK_BOOTTIME keeps counting while the machine is suspended, so taking it from the present time
// gives the real moment of the boot.
std::optional<std::uint64_t> boot_seconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(ts.tv_sec);
}

std::optional<std::string> machine_host_name() {
    char name[256] = {};
    // A name that is cut off may come without a terminator; the last byte is held back and stays
    // zero.
    if (::gethostname(name, sizeof name - 1) != 0) return std::nullopt;
    return std::string(name);
}

std::optional<std::int64_t> machine_zone_bias(std::chrono::system_clock::time_point now) {
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
    // tm_gmtoff counts seconds east of UTC, while the bias is minutes to add to local time to
    // reach UTC: two hours east, 7200 becomes -120; five hours west, -18000 becomes 300. Daylight
    // saving at `now` is included.
    return -static_cast<std::int64_t>(local.tm_gmtoff) / 60;
}

// The option needs a value: the prefix is 17 characters long, so "velmora.safeboot=" alone does
// not count, while any text after it does. An unreadable command line means no safe boot.
bool kernel_safe_boot(const std::filesystem::path& root) {
    auto line = read_file(root / "proc/cmdline");
    if (!line) return false;
    std::istringstream words(*line);
    for (std::string word; words >> word;)
        if (word.starts_with("velmora.safeboot=") && word.size() > 17) return true;
    return false;
}

}  // namespace

OsRelease parse_os_release(std::string_view text) {
    OsRelease out;
    std::optional<std::string> version_text;
    for_each_line(text, [&](std::string_view line) {
        line = trim(line);
        if (line.empty() || line.front() == '#') return;
        // Split at the first '=', so a value may contain more of them.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        if (key == "NAME") out.name = std::move(value);
        else if (key == "VERSION_ID") out.version = std::move(value);
        else if (key == "VERSION") version_text = std::move(value);
    });
    // VERSION only stands in when VERSION_ID was absent, and is held apart until the end so that
    // the order of the two lines does not matter.
    if (!out.version) out.version = std::move(version_text);
    return out;
}

// A "processor" line opens a block for one logical processor, and finish() books it to its
// physical package. Eight blocks with physical id 0 and "cpu cores : 4" give one package with 4
// cores and 8 logical processors.
CpuFacts parse_cpuinfo(std::string_view text) {
    CpuFacts out;
    struct Package {
        std::optional<std::uint32_t> cores;
        std::uint32_t logical = 0;
    };
    std::map<std::uint64_t, Package> packages;
    bool in_processor = false;
    // Stays 0 when a block has no "physical id" line, so on such a machine all processors fall
    // into one package.
    std::uint64_t physical = 0;
    std::optional<std::uint32_t> cores;
    bool model_seen = false;
    const auto finish = [&] {
        if (!in_processor) return;
        // At most 16 packages are kept. Once they are full, processors of a new package are
        // dropped, while those of a known one still count.
        if (packages.size() < 16 || packages.contains(physical)) {
            Package& p = packages[physical];
            ++p.logical;
            if (cores) p.cores = cores;
        }
        // Cleared so that a block without its own id or core count does not inherit the previous
        // one's.
        in_processor = false;
        physical = 0;
        cores.reset();
    };
    for_each_line(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        // The keys are padded with tabs before the colon, so both sides are trimmed before
        // comparing.
        const std::string_view key = trim(line.substr(0, colon));
        const std::string_view value = trim(line.substr(colon + 1));
        if (key == "processor") {
            finish();
            in_processor = true;
        } else if (key == "physical id") {
            if (auto n = parse_u64(value)) physical = *n;
        } else if (key == "cpu cores") {
            if (auto n = parse_u64(value); n && *n <= 0xFFFFFFFFu) cores = static_cast<std::uint32_t>(*n);
        } else if (key == "model name" && !model_seen) {
            // Set before the text is checked: the first model name alone decides, and if it is not
            // valid UTF-8 the model stays empty.
            model_seen = true;
            std::size_t scalars = 0;
            if (utf8::count(value, scalars)) out.model = clean_text(value, 160);
        }
    });
    // No further "processor" line follows the last block, so it is closed here.
    finish();
    for (const auto& [id, p] : packages) out.packages.push_back(CpuPackage{p.cores, p.logical});
    return out;
}

// Both MemTotal and MemAvailable are required. With 16000 kB and 6000 kB the result is a total of
// 16384000 bytes and, as total less available, 10240000 bytes.
std::optional<MemoryInfo> parse_meminfo(std::string_view text) {
    std::optional<std::uint64_t> total, available;
    for_each_line(text, [&](std::string_view line) {
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return;
        const std::string_view key = line.substr(0, colon);
        std::string_view value = trim(line.substr(colon + 1));
        // Plain counts such as HugePages_Total carry no unit and are passed over.
        if (!value.ends_with(" kB")) return;
        value.remove_suffix(3);
        auto kib = parse_u64(trim(value));
        // Keeps the multiplication by 1024 from overflowing.
        if (!kib || *kib > UINT64_MAX / 1024) return;
        if (key == "MemTotal") total = *kib * 1024;
        else if (key == "MemAvailable") available = *kib * 1024;
    });
    if (!total || !available) return std::nullopt;
    // The subtraction is unsigned, so an available figure above the total gives 0 instead of
    // wrapping round.
    return MemoryInfo{*total, *available > *total ? 0 : *total - *available};
}

// Only the first line is used, which also drops the newline sysfs puts at the end. Text that is
// not valid UTF-8 gives none.
std::optional<std::string> dmi_text(std::string_view text, std::size_t max_units) {
    text = text.substr(0, text.find('\n'));
    std::size_t scalars = 0;
    if (!utf8::count(text, scalars)) return std::nullopt;
    return clean_text(text, max_units);
}

// "../usr/share/zoneinfo/posix/Europe/Berlin" gives "Europe/Berlin"; 9 is the length of
// "zoneinfo/". A target outside a zoneinfo tree, or one with no name after it, gives none.
std::optional<std::string> zone_name(std::string_view link_target) {
    const auto at = link_target.rfind("zoneinfo/");
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view name = link_target.substr(at + 9);
    // The "posix/" and "right/" trees hold the same zones.
    for (std::string_view tree : {"posix/", "right/"})
        if (name.starts_with(tree)) name.remove_prefix(tree.size());
    if (name.empty()) return std::nullopt;
    return std::string(name);
}

// Members not set here keep the defaults of Sources; collect() tests for the antivirus and
// firewall callbacks before calling them.
Sources machine_sources() {
    Sources s;
    s.uptime_seconds = boot_seconds;
    s.host_name = machine_host_name;
    s.person = machine_person;
    s.disks = [] { return fixed_disks(); };
    s.adapters = [] { return adapter_addresses(); };
    s.safe_mode = [] { return kernel_safe_boot("/"); };
    s.default_printer = []() -> std::optional<std::string> {
        // Starts as a failure so that either branch can assign its answer; the empty error text is
        // not passed on.
        Result<std::string> name = fail(std::string());
        if (::geteuid() == 0) {
            // The signed-in person's default, not the service's own; nobody signed in, none.
            const auto user = interactive_account();
            if (!user) return std::nullopt;
            const auto entry = account_entry(*user);
            if (!entry || !entry->home) return std::nullopt;
            name = tools::default_printer(entry->home);
        } else {
            name = tools::default_printer();
        }
        if (!name) return std::nullopt;
        return *name;
    };
    s.zone_bias = machine_zone_bias;
    return s;
}

InventoryReport collect(const UpdateStatus& updates) { return collect(updates, machine_sources()); }

// Callbacks may be unset, but `clock` is used without a test and must point to a clock. File paths
// are joined to `root`, so the same code can read another directory tree.
InventoryReport collect(const UpdateStatus& updates, const Sources& src) {
    const std::filesystem::path& root = src.root;
    InventoryReport r;
    const auto dmi = [&](const char* name, std::size_t limit) -> std::optional<std::string> {
        auto text = read_file(root / "sys/class/dmi/id" / name);
        return text ? dmi_text(*text, limit) : std::nullopt;
    };

    if (auto raw = read_file(root / "sys/class/dmi/id/product_serial")) {
        if (auto text = dmi_text(*raw, 64)) r.serial_number = serial_number(*text);
    }
    if (src.person) {
        const PersonFacts person = src.person();
        if (person.user) r.user = clean_text(*person.user, 256);
        // Looked up only when a user name survived the cleaning, so a display name does not appear
        // without its account.
        if (r.user) r.user_display_name = display_name(r.user, person.display_name);
    }

    // Read once and used again for the zone bias, so the report's time and its daylight saving
    // state belong to the same moment.
    const auto now = src.clock->system_now();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock set before 1970 gives 0; cast directly, the negative count would become a huge
    // number.
    r.collected_at = since_epoch > 0 ? static_cast<std::uint64_t>(since_epoch) : 0;
    if (src.uptime_seconds) r.uptime_seconds = src.uptime_seconds();

    if (src.host_name) {
        if (auto name = src.host_name()) r.machine_name = clean_text(utf8::sanitized(*name), 64);
    }
    // Also reached when a host name was found but cleaning left nothing of it.
    if (!r.machine_name) {
        if (auto name = env_text("COMPUTERNAME")) r.machine_name = clean_text(*name, 64);
    }

    r.manufacturer = dmi("sys_vendor", 120);
    r.model = dmi("product_name", 120);

    OsInfo os;
    std::optional<std::string> kernel;
    // The kernel release is read before os-release because edition() takes it too. Without
    // os-release the edition and version stay empty, but the build text is still set.
    if (auto release = read_file(root / "proc/sys/kernel/osrelease")) {
        const std::string line = utf8::sanitized(release->substr(0, release->find('\n')));
        if (!line.empty()) kernel = line;
    }
    if (auto text = read_file(root / "etc/os-release")) {
        const OsRelease release = parse_os_release(utf8::sanitized(*text));
        std::optional<std::string> name;
        if (release.name) name = clean_text(*release.name, 160);
        os.edition = edition(std::nullopt, name, kernel);
        if (release.version) os.version = clean_text(*release.version, 40);
    }
    os.build = build_text(kernel, std::nullopt);
    r.os = std::move(os);

    if (auto text = read_file(root / "proc/cpuinfo")) {
        const CpuFacts facts = parse_cpuinfo(*text);
        // With no "processor" block at all, the CPU entry is left out rather than filled with
        // zeros.
        if (!facts.packages.empty()) {
            CpuInfo cpu;
            cpu.model = facts.model;
            // Packages without a core count stay in the list as none, so processor_sum() can see
            // that a figure is lacking.
            std::vector<std::optional<std::uint32_t>> cores, logical;
            for (const CpuPackage& p : facts.packages) {
                cores.push_back(p.cores);
                logical.push_back(p.logical);
            }
            cpu.cores = processor_sum(cores);
            cpu.logical_processors = processor_sum(logical);
            r.cpu = std::move(cpu);
        }
    }
    if (auto text = read_file(root / "proc/meminfo")) r.memory = parse_meminfo(*text);
    if (src.disks) r.disks = src.disks();
    // Collected at 1000000 with 600 s of uptime gives 999400. An uptime that reaches back past
    // 1970, as with an unset clock, gives 0.
    if (r.uptime_seconds) r.booted_at = r.collected_at > *r.uptime_seconds ? r.collected_at - *r.uptime_seconds : 0;

    if (src.adapters) {
        // One table serves both fields, so the addresses and the wake data describe the same state
        // of the adapters.
        if (auto table = src.adapters()) {
            r.private_ips = private_ips(*table);
            r.wake = network_adapters(*table);
        }
    }
    r.safe_mode = src.safe_mode ? src.safe_mode() : kernel_safe_boot(root);
    std::error_code ec;
    // The overload with an error code does not throw; a failed lookup reads as no reboot pending.
    r.reboot_pending = std::filesystem::exists(root / "run/reboot-required", ec);

    std::error_code link_error;
    // The zone's name exists only in the link's own text, so the link is read and not followed.
    // Where localtime is a regular file this fails and the time zone stays empty.
    const auto target = std::filesystem::read_symlink(root / "etc/localtime", link_error);
    if (!link_error && src.zone_bias) {
        const auto name = zone_name(target.native());
        const auto bias = src.zone_bias(now);
        // Name and bias are stored together or not at all.
        if (name && bias) r.time_zone = time_zone(*name, *bias);
    }

    if (src.default_printer) {
        if (auto name = src.default_printer()) {
            r.default_printer = clean_text(utf8::sanitized(*name), 260);
        }
    }
    // Without a callback the status is a default-constructed one, so the field is still filled.
    r.antivirus = src.antivirus ? src.antivirus() : AntivirusStatus{};
    r.firewall = src.firewall ? src.firewall() : FirewallStatus{};
    r.updates = updates;
    return r;
}

}  // namespace velmora::inventory
