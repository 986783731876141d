#pragma once
// The one record of a crash or hang report: what the fault hook and the
// readers of the system's own reports make, the store keeps, and the upload
// sends. Its id is a fingerprint of the fields that tell one failure from
// another, so repeats of a failure share one id.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::crash_report {

struct CrashSummary {
    std::string program;
    std::string version;
    std::string channel;
    std::string os;
    std::string kind;
    std::string message;
    std::optional<std::string> location;
    std::vector<std::string> frames;
    std::optional<std::string> exception;
    std::optional<std::string> module;
    std::vector<std::string> breadcrumbs;
    std::uint32_t count = 0;
    std::uint64_t first_seen = 0;
    std::uint64_t last_seen = 0;
    friend bool operator==(const CrashSummary&, const CrashSummary&) = default;
};

constexpr auto json_schema(std::type_identity<CrashSummary>) {
    using S = CrashSummary;
    return json::record<S>(
        "struct CrashSummary", json::field("program", &S::program), json::field("version", &S::version),
        json::field("channel", &S::channel), json::field("os", &S::os), json::field("kind", &S::kind),
        json::field("message", &S::message), json::field("location", &S::location, json::kOmitEmpty),
        json::field("frames", &S::frames, json::kDefault),
        json::field("exception", &S::exception, json::kOmitEmpty),
        json::field("module", &S::module, json::kOmitEmpty),
        json::field("breadcrumbs", &S::breadcrumbs, json::kDefault), json::field("count", &S::count),
        json::field("firstSeen", &S::first_seen), json::field("lastSeen", &S::last_seen));
}

// "<os>-<processor>" of this build: "linux-x86_64".
std::string_view build_os();

// Strict reading (object form, or the 14 values in order) and compact writing.
std::expected<CrashSummary, json::Error> read_summary(std::string_view text);
std::string write_summary(const CrashSummary& summary);

// Only A-Z, a-z, 0-9, "+", "-", "." and "_" kept, in order.
std::string clean_token(std::string_view text);

// Every text cleaned or scrubbed and cut to its limit; never fails.
CrashSummary sanitize_summary(CrashSummary summary);

// Whether `text` is an HTTPS URL with something after "https://" (the scheme
// in any ASCII case): where reports may be uploaded to.
bool is_https_url(std::string_view text);

// The report id: 16 lower-case hexadecimal digits.
std::string fingerprint(const CrashSummary& summary);

}  // namespace velmora::crash_report
