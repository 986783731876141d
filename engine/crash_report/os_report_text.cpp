/*
 * Turns the text of a macOS crash or hang report into a CrashSummary. A crash report is split at
 * its first line end into two JSON values, a header and a body, while a hang report is read as
 * "key: value" lines. Both paths begin with the same base summary, fill in what the report offers
 * with fallbacks for missing fields, and pass the result through `sanitize_summary`. A text that
 * does not have the expected form gives nothing, so a caller can tell it from a report with few
 * details.
 */
#include "engine/crash_report/os_report_text.hpp"

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "engine/core/utf8.hpp"
#include "engine/crash_report/scrub.hpp"
#include "engine/session/clock.hpp"

namespace velmora::crash_report {
namespace {

// Accepts a null `v`, so that a lookup inside an absent object simply finds nothing and callers
// need no check between the two steps.
const std::string* string_member(const json::Value* v, std::string_view key) {
    const json::Value* m = v == nullptr ? nullptr : v->find(key);
    return m == nullptr ? nullptr : m->as_string();
}

std::optional<std::uint64_t> u64_member(const json::Value* v, std::string_view key) {
    const json::Value* m = v == nullptr ? nullptr : v->find(key);
    return m == nullptr ? std::nullopt : m->as_u64();
}

std::optional<json::Value> one_value(std::string_view text) {
    auto v = json::from_text<json::Value>(text);
    if (!v) return std::nullopt;
    return std::move(*v);
}

std::vector<std::string> image_names(const json::Value& body) {
    std::vector<std::string> names;
    const json::Value* images = body.find("usedImages");
    if (images == nullptr || images->as_array() == nullptr) return names;
    for (const json::Value& image : *images->as_array()) {
        const std::string* name = string_member(&image, "name");
        // A nameless image still takes a place, because frames refer to images by position;
        // skipping it would shift every later name.
        names.push_back(name == nullptr ? std::string() : *name);
    }
    return names;
}

// The result points into `body`, which must outlive it. Without a "faultingThread" number thread 0
// is taken, and an index past the thread list gives null.
const json::Array* faulting_frames(const json::Value& body) {
    const std::uint64_t index = u64_member(&body, "faultingThread").value_or(0);
    const json::Value* threads = body.find("threads");
    if (threads == nullptr || threads->as_array() == nullptr || index >= threads->as_array()->size()) return nullptr;
    const json::Value* frames = (*threads->as_array())[index].find("frames");
    return frames == nullptr ? nullptr : frames->as_array();
}

CrashSummary common(std::string_view program, std::string version, std::string_view kind, const Clock& clock) {
    CrashSummary s;
    s.program = std::string(program);
    s.version = std::move(version);
    s.channel = "release";
    s.os = std::string(build_os());
    s.kind = std::string(kind);
    s.count = 1;
    // Both times are the clock's present, not a time read from the report.
    s.first_seen = s.last_seen = session::unix_now(clock);
    return s;
}

}  // namespace

std::vector<std::string> ips_frame_texts(const json::Value& body) {
    std::vector<std::string> out;
    const json::Array* frames = faulting_frames(body);
    if (frames == nullptr) return out;
    const std::vector<std::string> images = image_names(body);
    for (const json::Value& frame : *frames) {
        // The limit counts texts produced, so frames skipped below do not use it up.
        if (out.size() == kIpsFrames) break;
        if (!frame.is_object()) continue;
        if (const std::string* symbol = string_member(&frame, "symbol")) {
            out.push_back(*symbol);
            continue;
        }
        const auto index = u64_member(&frame, "imageIndex");
        // A frame with neither a symbol nor a named image says nothing useful and is left out.
        if (!index || *index >= images.size() || images[*index].empty()) continue;
        // An image "libdemo" with offset 4096 gives "libdemo+4096"; a missing offset reads as 0.
        out.push_back(images[*index] + "+" + std::to_string(u64_member(&frame, "imageOffset").value_or(0)));
    }
    return out;
}

std::optional<CrashSummary> summary_from_ips_report(std::string_view text, std::string_view program,
                                                    const Clock& clock) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return std::nullopt;
    const auto header = one_value(text.substr(0, lf));
    const auto body = one_value(text.substr(lf + 1));
    if (!header || !body) return std::nullopt;

    // The header's version wins over the body's.
    std::string version = "unknown";
    if (const std::string* v = string_member(&*header, "app_version"))
        version = *v;
    else if (const std::string* p = string_member(&*body, "procVersion"))
        version = *p;
    CrashSummary s = common(program, std::move(version), "macos-crash-report", clock);

    const json::Value* exception = body->find("exception");
    const std::string* type = string_member(exception, "type");
    const std::string* signal = string_member(exception, "signal");
    // With both present the text reads like "EXC_BAD_ACCESS (SIGSEGV)"; with one, that one stands
    // alone; with neither the field stays unset.
    if (type && signal)
        s.exception = *type + " (" + *signal + ")";
    else if (type || signal)
        s.exception = type ? *type : *signal;

    const json::Value* termination = body->find("termination");
    const std::string* ns = string_member(termination, "namespace");
    const std::string* indicator = string_member(termination, "indicator");
    // The message takes the best source there is: namespace with indicator, then namespace with
    // code, then the exception text, then plain "crash".
    if (ns && indicator) {
        s.message = *ns + ": " + *indicator;
    } else if (ns) {
        // `termination` cannot be null here, since `ns` was found in it. The code is written as
        // JSON text, whatever its type.
        const json::Value* code = termination->find("code");
        s.message = *ns + " " + (code == nullptr ? std::string("null") : json::to_text(*code));
    } else {
        s.message = s.exception.value_or("crash");
    }

    s.frames = ips_frame_texts(*body);
    // The module comes from the very first frame, even when that frame has a symbol or was left
    // out of the frame texts.
    if (const json::Array* frames = faulting_frames(*body); frames != nullptr && !frames->empty()) {
        const std::vector<std::string> images = image_names(*body);
        const auto index = u64_member(&frames->front(), "imageIndex");
        if (index && *index < images.size()) s.module = images[*index];
    }
    return sanitize_summary(std::move(s));
}

// Looks at no more than the first `kReportFieldLines` lines, and the first match wins. The key is
// compared exactly, case included, after trimming.
std::optional<std::string> report_field(std::string_view text, std::string_view key) {
    std::size_t start = 0;
    for (std::size_t line = 0; line < kReportFieldLines && start <= text.size(); ++line) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view row = text.substr(start, end - start);
        if (row.ends_with('\r')) row.remove_suffix(1);
        start = end + 1;
        // Only the first colon divides the row, so "Time: 10:20:30" gives "10:20:30".
        const std::size_t colon = row.find(':');
        if (colon != std::string_view::npos && utf8::trim_white_space(row.substr(0, colon)) == key)
            return std::string(utf8::trim_white_space(row.substr(colon + 1)));
        if (end == text.size()) break;
    }
    return std::nullopt;
}

std::optional<CrashSummary> summary_from_hang_report(std::string_view text, std::string_view program,
                                                     const Clock& clock) {
    const auto event = report_field(text, "Event");
    // The event must be the word "hang" in any case; the length check also keeps the index below
    // within bounds.
    if (!event || event->size() != 4) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i)
        if (static_cast<char>(std::tolower(static_cast<unsigned char>((*event)[i]))) != "hang"[i]) return std::nullopt;

    std::string version = "unknown";
    if (const auto field = report_field(text, "Version")) {
        // The field is trimmed, so its first word ends at the first white space.
        std::string_view v = *field;
        std::size_t at = 0;
        while (at < v.size()) {
            std::size_t next = at;
            const char32_t c = utf8::next(v, next);
            // "1.2 (34)" is cut to "1.2". An empty field leaves `at` at 0 and the version
            // "unknown".
            if (c != utf8::kIllFormed && utf8::is_white_space(c)) break;
            at = next;
        }
        if (at > 0) version = std::string(v.substr(0, at));
    }
    CrashSummary s = common(program, std::move(version), "macos-hang-report", clock);

    std::optional<std::uint64_t> seconds;
    if (const auto field = report_field(text, "Duration")) {
        std::string_view d = *field;
        while (d.ends_with('s')) d.remove_suffix(1);
        // "12.40s" has become "12.40" by now; the copy gives strtod the terminating null it needs.
        const std::string number(utf8::trim_white_space(d));
        char* end = nullptr;
        const double value = number.empty() ? 0 : std::strtod(number.c_str(), &end);
        // The number must use up the whole text, so "12 min" is refused. strtod would also read
        // hexadecimal, which the search for "x" rules out.
        const bool decimal = !number.empty() && end == number.c_str() + number.size() &&
                             number.find_first_of("xX") == std::string::npos;
        if (decimal) {
            const double rounded = std::round(value);
            // Written as a negation so that NaN, for which every comparison is false, also becomes
            // 0. The upper bound matters because converting a double too large for the integer
            // type is undefined.
            if (!(rounded > 0))
                seconds = 0;
            else if (rounded >= 18446744073709551615.0)
                seconds = std::numeric_limits<std::uint64_t>::max();
            else
                seconds = static_cast<std::uint64_t>(rounded);
        }
    }
    // Durations under a minute are lowered to a multiple of five: 12.4 rounds to 12 and gives
    // "hang for 10s or more". Rounding comes first, so 59.6 already counts as a minute.
    if (!seconds)
        s.message = "hang";
    else if (*seconds < 60)
        s.message = "hang for " + std::to_string(*seconds / 5 * 5) + "s or more";
    else
        s.message = "hang for a minute or more";
    return sanitize_summary(std::move(s));
}

}  // namespace velmora::crash_report
