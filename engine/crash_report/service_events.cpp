/*
 * Turns a service's unexpected ends into stored crash reports. service_crash_events drives it: it
 * runs the query it is given, has parse_service_stop_events pick the notices out of the Event XML,
 * skips record ids already on the folder's seen list, stores the rest and writes the list back.
 * journal_event_query and journal_stop_events_xml let the systemd journal serve as the source, the
 * second writing the same few elements the parser looks for. run_event_query runs such a program
 * under limits on time and output size.
 */
#include "engine/crash_report/service_events.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crash_report/os_reports.hpp"
#include "engine/json/value.hpp"
#include "engine/json/json.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"
#include "engine/process/child.hpp"
#include "engine/session/clock.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

// Equal apart from the case of A to Z. Other bytes, such as those of UTF-8 letters, must match
// exactly, and no locale plays a part.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// A plain text search, not an XML parser: it finds "<" plus the tag, takes everything up to the
// next ">" as attributes and, if these are accepted, returns the text up to the next "<". Text
// behind a child element is therefore not part of the result, and an empty element gives an empty
// string rather than nothing.
std::optional<std::string> xml_element_text(std::string_view fragment, std::string_view tag,
                                            std::optional<std::string_view> attribute_filter) {
    const std::string needle = "<" + std::string(tag);
    // The filter is written with apostrophes; this second form has quotation marks, so
    // Name='param1' also finds Name="param1".
    std::string quoted;
    if (attribute_filter) {
        quoted = std::string(*attribute_filter);
        std::replace(quoted.begin(), quoted.end(), '\'', '"');
    }
    for (std::size_t from = 0;;) {
        const std::size_t at = fragment.find(needle, from);
        if (at == std::string_view::npos) return std::nullopt;
        const std::size_t attributes = at + needle.size();
        const std::size_t close = fragment.find('>', attributes);
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view attrs = fragment.substr(attributes, close - attributes);
        bool accepted = false;
        if (attribute_filter) {
            accepted = (attrs.find(*attribute_filter) != std::string_view::npos ||
                        attrs.find(quoted) != std::string_view::npos) &&
                       !attrs.ends_with('/');
        } else {
            // Without a filter this also rejects longer names that begin with the tag: a search
            // for "Event" meets "<EventID>" with the attributes "ID", which neither are empty nor
            // start with a blank, and goes on behind it.
            accepted = attrs.empty() || (attrs.front() == ' ' && !attrs.ends_with('/'));
        }
        if (!accepted) {
            from = close + 1;
            continue;
        }
        const std::size_t end = fragment.find('<', close + 1);
        if (end == std::string_view::npos) return std::nullopt;
        return std::string(trim(fragment.substr(close + 1, end - close - 1)));
    }
}

std::vector<std::pair<std::string, CrashSummary>> parse_service_stop_events(
    std::string_view xml, const std::vector<std::string>& service_names, std::string_view program,
    std::string_view version, const Clock& clock) {
    std::vector<std::pair<std::string, CrashSummary>> records;
    constexpr std::string_view kEnd = "</Event>";
    for (std::string_view rest = xml;;) {
        const std::size_t end = rest.find(kEnd);
        // With no end tag left, `end` is npos and the piece is the whole remainder, which is still
        // examined once before the loop stops below.
        const std::string_view piece = rest.substr(0, end);
        // A lambda called on the spot, so that a return drops just this piece and the step to the
        // next one below still runs.
        [&] {
            if (piece.find("Service Control Manager") == std::string_view::npos) return;
            const auto event = xml_element_text(piece, "EventID");
            if (!event || (*event != "7031" && *event != "7034")) return;
            const auto record = xml_element_text(piece, "EventRecordID");
            // The id becomes an entry of the seen list, whose entries are separated by line feeds;
            // digits alone cannot break an entry in two.
            if (!record || !all_digits(*record)) return;
            const std::string name = xml_element_text(piece, "Data", "Name='param1'").value_or("");
            if (std::none_of(service_names.begin(), service_names.end(),
                             [&](const std::string& n) { return same_name(n, name); }))
                return;
            CrashSummary s;
            s.program = std::string(program);
            s.version = std::string(version);
            s.channel = "release";
            s.os = std::string(build_os());
            s.kind = std::string(kServiceStopKind);
            s.message = *event == "7031" ? "the service stopped unexpectedly and Windows restarted it"
                                         : "the service stopped unexpectedly";
            s.exception = *event;
            s.count = 1;
            // Both times are when the notice was parsed, not when the service stopped; the event's
            // own time is not read.
            s.first_seen = s.last_seen = session::unix_now(clock);
            records.emplace_back("evt-" + *record, sanitize_summary(std::move(s)));
        }();
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + kEnd.size());
    }
    return records;
}

void write_seen_os_reports(const fs::path& folder, const std::vector<std::string>& entries) {
    std::error_code ec;
    paths::create_private_folders(folder, ec);
    if (ec) return;
    const std::string text = seen_list_text(entries);
    (void)write_file_synced(folder / kSeenListName,
                            std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Works in two phases under one deadline: first the pipe is drained until its end, then the exit
// code is awaited. Output is returned only after an exit code of 0, so a partial listing never
// reaches the caller.
Result<std::string> run_event_query(const EventQuery& query) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return fail(Error::platform("pipe", errno));
    Fd read_end(out[0]);
    Fd write_end(out[1]);
    process::Child child;
    child.program = query.program;
    child.arguments = query.arguments;
    child.standard_output = write_end.get();
    auto started = process::Process::start(child);
    // Gives up this process's copy of the write end. While it stayed open, read would never report
    // the end of the output, and each query would run into its limit.
    write_end = Fd();
    if (!started) return fail(std::move(started.error()));
    process::Process& p = *started;

    // Read while it runs, so a full pipe never stalls it, and give it up at its limit.
    const auto deadline = std::chrono::steady_clock::now() + query.limit;
    std::string output;
    for (;;) {
        // Rounded down to whole milliseconds, so less than one millisecond left already counts as
        // the limit reached.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            p.kill();
            return fail("The event query did not finish in time");
        }
        pollfd pfd{read_end.get(), POLLIN, 0};
        // Waits at most a second at a time, which also keeps the value within an int whatever the
        // limit; a wait that times out or is interrupted goes round again and checks the deadline.
        const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
        if (ready < 0 && errno != EINTR) return fail(Error::platform("poll", errno));
        if (ready <= 0) continue;
        char buffer[65536];
        const ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::platform("read", errno));
        if (n == 0) break;
        // Checked before appending, so `output` never exceeds the limit: with 4194300 bytes held,
        // 4 more are accepted and 5 end the query.
        if (output.size() + static_cast<std::size_t>(n) > kMaxQueryOutput) {
            p.kill();
            return fail("The event query wrote too much");
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    // Its output is closed: it has ended or is about to, unless it handed the pipe on.
    for (;;) {
        auto code = p.try_wait();
        if (!code) return fail(std::move(code.error()));
        // No code yet means that the program still runs; it is asked again every 10 ms until the
        // same deadline as for the reading.
        if (*code) {
            if (**code != 0) return fail("The event query exited with " + std::to_string(**code));
            return output;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            p.kill();
            return fail("The event query did not finish in time");
        }
        ::usleep(10000);
    }
}

namespace {
// systemd's catalogue ids of "unit failed" and "restart scheduled".
constexpr std::string_view kUnitFailed = "d9b373ed55a64feb8242e02dbe79a49c";
constexpr std::string_view kRestartScheduled = "5eb03494b6584870a536b337290809b3";

// The "i=" field of a cursor, hexadecimal, as decimal digits.
std::optional<std::string> cursor_sequence(std::string_view cursor) {
    for (std::size_t at = 0; at < cursor.size();) {
        const std::size_t end = std::min(cursor.find(';', at), cursor.size());
        const std::string_view field = cursor.substr(at, end - at);
        // 18 characters are "i=" and 16 hexadecimal digits, the most that fit into 64 bits, so the
        // sum below cannot overflow.
        if (field.starts_with("i=") && field.size() > 2 && field.size() <= 18) {
            std::uint64_t n = 0;
            for (const char c : field.substr(2)) {
                int v = -1;
                if (c >= '0' && c <= '9') v = c - '0';
                if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
                if (v < 0) return std::nullopt;
                n = n * 16 + static_cast<std::uint64_t>(v);
            }
            return std::to_string(n);
        }
        // For the last field `end` is the cursor's size, so this steps past it and ends the loop.
        at = end + 1;
    }
    return std::nullopt;
}
}  // namespace

// Reads the lines from newest to oldest and carries one flag from a scheduled restart to the next
// failure met. The lines restart, failure (i=2a), failure (i=29) give 7031 with record id 42 and
// then 7034 with 41. Lines that are no JSON object or lack a text MESSAGE_ID are skipped.
std::string journal_stop_events_xml(std::string_view json_lines, std::string_view display_name) {
    std::string xml;
    // Newest first: a restart scheduled after a failure is read before it.
    bool restart_after = false;
    for (std::string_view rest = json_lines; !rest.empty();) {
        const std::size_t feed = std::min(rest.find('\n'), rest.size());
        const std::string_view line = rest.substr(0, feed);
        rest = rest.substr(std::min(feed + 1, rest.size()));
        auto record = json::from_text<json::Value>(line);
        if (!record || !record->is_object()) continue;
        const json::Value* id = record->find("MESSAGE_ID");
        const json::Value* cursor = record->find("__CURSOR");
        if (id == nullptr || !id->is_string()) continue;
        if (*id->as_string() == kRestartScheduled) {
            restart_after = true;
            continue;
        }
        if (*id->as_string() != kUnitFailed || cursor == nullptr || !cursor->is_string()) continue;
        const auto sequence = cursor_sequence(*cursor->as_string());
        if (!sequence) continue;
        // The provider name has to be there: parse_service_stop_events ignores a piece without it.
        // The other elements are likewise the ones it reads.
        xml += "<Event><System><Provider Name='Service Control Manager'/><EventID>";
        xml += restart_after ? "7031" : "7034";
        xml += "</EventID><EventRecordID>" + *sequence + "</EventRecordID></System><EventData><Data Name='param1'>";
        xml += std::string(display_name);
        xml += "</Data></EventData></Event>";
        // The restart belongs to this failure alone; an older one needs a restart record of its
        // own to become 7031.
        restart_after = false;
    }
    return xml;
}

// "--reverse" is what journal_stop_events_xml depends on: in the journal's usual order a restart
// would be credited to the wrong failure.
EventQuery journal_event_query(std::string_view unit) {
    return EventQuery{"/usr/bin/journalctl",
                      {"--unit=" + std::string(unit), "--since=-7d", "--lines=50", "--reverse", "--output=json",
                       "--no-pager", "--quiet"},
                      kQueryLimit};
}

std::uint32_t service_crash_events(secure_store::KeyStore& keys, const fs::path& folder, std::string_view program,
                                   std::string_view version, const std::vector<std::string>& service_names,
                                   const StopEventQuery& query, const Clock& clock) {
    if (!query) return 0;
    auto xml = query();
    if (!xml) return 0;
    const auto records = parse_service_stop_events(utf8::sanitized(*xml), service_names, program, version, clock);
    std::vector<std::string> seen = read_seen_list(folder);
    std::uint32_t stored = 0;
    // An id is marked as seen before its report is stored and whatever the outcome, so a notice
    // the store refuses is not tried again, and one listed twice in the same output is taken once.
    // The result counts notices taken, not files, since the store may merge several into one
    // report.
    for (const auto& [id, summary] : records) {
        if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
        seen.push_back(id);
        if (store_report(keys, folder, summary)) ++stored;
    }
    write_seen_os_reports(folder, seen);
    return stored;
}

}  // namespace velmora::crash_report
