/*
 * Scans folders of crash and hang reports and stores a summary of each matching one through the
 * key store. collect_os_reports drives the work: it filters directory entries by name, seen list,
 * link status and age, then summary_of_entry picks a reader by kind of entry. A directory is read
 * through its "Report.wer", parsed here; ".ips" and ".hang" files go to the readers in
 * os_report_text.hpp. The names in the seen list are the state kept between scans, so the list is
 * read before the first entry and written after the last.
 */
#include "engine/crash_report/os_reports.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <span>

#include "engine/core/utf8.hpp"
#include "engine/core/utf16le.hpp"
#include "engine/crash_report/os_report_text.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/crash_report/service_events.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"
#include "engine/session/clock.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

// Changes only A to Z, whatever the locale; bytes of multi-byte UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// Every leading "0x" (lower case x only) removed.
std::string_view without_hex_prefix(std::string_view text) {
    while (text.starts_with("0x")) text.remove_prefix(2);
    return text;
}

// The whole file when it is a plain file (not followed through a link) of at most kMaxOsReportFile bytes.
std::optional<std::string> read_report_file(const fs::path& path) {
    struct stat st {};
    // lstat describes a link itself, so a link fails the S_ISREG test. The size is checked before
    // the buffer is allocated, which bounds the memory one report can take.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<std::uint64_t>(st.st_size) > kMaxOsReportFile)
        return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that shrank after the lstat gives a short read and is dropped whole rather than
    // parsed in part.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) return std::nullopt;
    return bytes;
}

// Expects lower_name in lower case already, since the suffix tests are exact. Nothing is returned
// for an unknown suffix, an unreadable file or a report its reader rejects.
std::optional<CrashSummary> summary_of_entry(const fs::path& path, const std::string& lower_name, bool directory,
                                             std::string_view program, const Clock& clock) {
    if (directory) {
        const auto bytes = read_report_file(path / "Report.wer");
        if (!bytes) return std::nullopt;
        return summary_from_wer_report(*bytes, program, clock);
    }
    if (lower_name.ends_with(".ips")) {
        const auto text = read_report_file(path);
        std::size_t chars = 0;
        // The count itself is not used; the call serves as the UTF-8 check. JSON that fails it is
        // refused, while hang text below is repaired and still read.
        if (!text || !utf8::count(*text, chars)) return std::nullopt;
        return summary_from_ips_report(*text, program, clock);
    }
    if (lower_name.ends_with(".hang")) {
        const auto text = read_report_file(path);
        if (!text) return std::nullopt;
        return summary_from_hang_report(utf8::sanitized(*text), program, clock);
    }
    return std::nullopt;
}

}  // namespace

std::vector<fs::path> wer_report_dirs() {
    std::vector<fs::path> roots;
    const auto add = [&](const fs::path& data) {
        // An empty data path would otherwise yield the relative path "WER/ReportArchive", which
        // depends on the working directory.
        if (data.empty()) return;
        roots.push_back(data / "WER" / "ReportArchive");
        roots.push_back(data / "WER" / "ReportQueue");
    };
    if (auto user = paths::local_app_data()) add(*user);
    add(paths::program_data());
    return roots;
}

// Joins the two maps on the index text: with names {"3": "Exception Code"} and values {"3":
// "c0000005"}, asking for "exception code" gives "c0000005". The first matching name decides, so a
// missing value there ends the search.
std::optional<std::string> wer_signature(const WerSignatures& names, const WerSignatures& values,
                                         std::string_view name) {
    for (const auto& [index, signature] : names) {
        if (!iequals_ascii(signature, name)) continue;
        const auto value = values.find(index);
        if (value == values.end()) return std::nullopt;
        return value->second;
    }
    return std::nullopt;
}

std::optional<CrashSummary> summary_from_wer_report(std::string_view bytes, std::string_view program,
                                                    const Clock& clock) {
    const std::string text = bytes.starts_with("\xFF\xFE") ? utf8::utf16le_text(bytes.substr(2)) : utf8::sanitized(bytes);
    std::optional<std::string> event_type;
    WerSignatures names;
    WerSignatures values;
    for (std::string_view rest = text; !rest.empty();) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        // Without a further line feed this is the last line, and emptying rest ends the loop.
        rest = feed == std::string_view::npos ? std::string_view{} : rest.substr(feed + 1);
        line = utf8::trim_white_space(line);
        // Splits at the first '=', so a value may itself contain that character.
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, equals);
        const std::string_view value = line.substr(equals + 1);
        if (key == "EventType") {
            event_type = std::string(value);
            continue;
        }
        if (!key.starts_with("Sig[") || key.size() < 4) continue;
        // For "Sig[0].Name" inner is "0].Name", close is 1, index is "0" and field is "Name". The
        // index stays text and is never converted to a number.
        const std::string_view inner = key.substr(4);
        const std::size_t close = inner.find("].");
        if (close == std::string_view::npos) continue;
        const std::string_view index = inner.substr(0, close);
        const std::string_view field = inner.substr(close + 2);
        // Names and values are gathered separately because they are paired only after the whole
        // text is read, so their order in the report does not matter. A repeated index keeps its
        // last entry.
        if (field == "Name") names.insert_or_assign(std::string(index), std::string(value));
        else if (field == "Value") values.insert_or_assign(std::string(index), std::string(value));
    }

    CrashSummary s;
    s.program = std::string(program);
    s.version = wer_signature(names, values, "Application Version").value_or("unknown");
    s.channel = "release";
    s.os = std::string(build_os());
    const auto hang = wer_signature(names, values, "Hang Signature");
    // A hang needs both the event type and the signature. "AppHangB1" without a "Hang Signature"
    // goes to the branch below, where it needs an "Exception Code" to give a summary.
    if (event_type && ascii_lower(*event_type).starts_with("apphang") && hang) {
        std::string digits;
        // Keeps hex digits only and stops at kHangSignatureDigits, so "ab-12" becomes "ab12".
        for (char c : *hang) {
            if (digits.size() == kHangSignatureDigits) break;
            if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) digits += c;
        }
        s.kind = "windows-hang-report";
        s.message = *event_type + " hang " + digits;
    } else {
        const auto code = wer_signature(names, values, "Exception Code");
        if (!code) return std::nullopt;
        // The prefix is taken off and put back below, so "c0000005" and "0xc0000005" both end up
        // as "0xc0000005".
        const std::string code_text(without_hex_prefix(*code));
        const auto module = wer_signature(names, values, "Fault Module Name");
        s.kind = "windows-error-report";
        s.message = event_type.value_or("APPCRASH") + " 0x" + code_text + " in " + module.value_or("unknown module");
        s.exception = "0x" + code_text;
        if (const auto offset = wer_signature(names, values, "Exception Offset"))
            s.location = "+0x" + std::string(without_hex_prefix(*offset));
        s.module = module;
    }
    s.count = 1;
    // The time of reading stands in here; collect_os_reports replaces it with the entry's
    // modification time.
    s.first_seen = s.last_seen = session::unix_now(clock);
    return sanitize_summary(std::move(s));
}

std::vector<std::string> read_seen_list(const fs::path& report_folder) {
    std::ifstream in(report_folder / kSeenListName, std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t chars = 0;
    if (in.bad() || !utf8::count(text, chars)) return {};
    std::vector<std::string> entries;
    // An empty file means no entries; the loop below would turn it into one empty entry.
    if (text.empty()) return entries;
    for (std::string_view rest = text;;) {
        const std::size_t feed = rest.find('\n');
        std::string_view line = rest.substr(0, feed);
        // A carriage return is removed only in front of a line feed, so one at the end of the last
        // line stays part of the entry.
        if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        entries.emplace_back(line);
        if (feed == std::string_view::npos) break;
        rest = rest.substr(feed + 1);
    }
    return entries;
}

std::string seen_list_text(const std::vector<std::string>& entries) {
    // New names are appended at the end, so the oldest are cut: 203 entries with a limit of 200
    // start at index 3.
    const std::size_t first = entries.size() > kMaxSeenEntries ? entries.size() - kMaxSeenEntries : 0;
    std::string out;
    for (std::size_t i = first; i < entries.size(); ++i) {
        if (i != first) out += '\n';
        out += entries[i];
    }
    return out;
}

std::uint32_t collect_os_reports(secure_store::KeyStore& keys, const fs::path& report_folder, std::string_view program,
                                 const std::vector<std::string>& executable_names, const std::vector<fs::path>& roots,
                                 const Clock& clock) {
    std::vector<std::string> seen = read_seen_list(report_folder);
    std::vector<std::string> patterns;
    for (const std::string& name : executable_names) {
        const std::string n = ascii_lower(name);
        // For the executable "App" the prefixes are "app-", "app_", "appcrash_app", "apphang_app"
        // and "app.exe". They are matched against lower-cased entry names.
        for (std::string p : {n + "-", n + "_", "appcrash_" + n, "apphang_" + n, n + ".exe"})
            patterns.push_back(std::move(p));
    }
    const std::uint64_t now = session::unix_now(clock);
    // The subtraction is unsigned; a clock reading below kOldestOsReport would wrap to a huge
    // cutoff and reject everything, so it is clamped to 0.
    const std::uint64_t cutoff = now > kOldestOsReport ? now - kOldestOsReport : 0;
    std::uint32_t stored = 0;
    for (const fs::path& root : roots) {
        std::error_code ec;
        fs::directory_iterator it(root, ec);
        // A root that is missing or cannot be opened is skipped, and the other roots are still
        // scanned.
        if (ec) continue;
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const fs::path path = it->path();
            // The name goes into the seen list, and read_seen_list discards the whole list if it
            // is not UTF-8, so the name is sanitized first.
            const std::string name = utf8::sanitized(path.filename().string());
            const std::string lower = ascii_lower(name);
            if (std::none_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return lower.starts_with(p); }))
                continue;
            if (std::find(seen.begin(), seen.end(), name) != seen.end()) continue;
            struct stat st {};
            if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) continue;
            const std::uint64_t modified = st.st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st.st_mtim.tv_sec) : 0;
            if (modified < cutoff) continue;
            auto summary = summary_of_entry(path, lower, S_ISDIR(st.st_mode), program, clock);
            // Marked before the summary is checked, so an unusable report is not parsed again on
            // the next scan. As only the name is compared, an entry of the same name in a later
            // root is skipped too.
            seen.push_back(name);
            if (!summary) continue;
            summary->first_seen = summary->last_seen = modified;
            summary->count = 1;
            if (store_report(keys, report_folder, *summary)) ++stored;
        }
    }
    write_seen_os_reports(report_folder, seen);
    return stored;
}

}  // namespace velmora::crash_report
