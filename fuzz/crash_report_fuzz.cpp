// Crash report texts on arbitrary bytes: redaction stays within its bounds
// and leaves no control characters; the record reader never crashes, and a
// record it accepts writes and reads back equal.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/utf8.hpp"
#include "engine/crash_report/os_report_text.hpp"
#include "engine/crash_report/scrub.hpp"
#include "engine/crash_report/summary.hpp"

namespace {

using namespace velmora;

// Valid UTF-8 of at most `limit` characters, with no control character but TAB and LF.
void check_text(const std::string& text, std::size_t limit) {
    std::size_t chars = 0;
    if (!utf8::count(text, chars) || chars > limit) std::abort();
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        if (c != U'\t' && c != U'\n' && utf8::is_control(c)) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_text(crash_report::scrub(input), crash_report::kScrubKeepChars);
    if (const auto frame = crash_report::clean_frame(input)) check_text(*frame, crash_report::kFrameChars);
    if (const auto record = crash_report::read_summary(input)) {
        const std::string text = crash_report::write_summary(*record);
        const auto again = crash_report::read_summary(text);
        if (!again || !(*again == *record)) std::abort();
        const crash_report::CrashSummary clean = crash_report::sanitize_summary(*record);
        if (crash_report::fingerprint(clean).size() != 16) std::abort();
    }
    (void)crash_report::summary_from_ips_report(input, "viewer");
    (void)crash_report::summary_from_hang_report(input, "viewer");
    return 0;
}
