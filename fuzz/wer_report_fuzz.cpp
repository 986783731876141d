// The Report.wer reader on arbitrary bytes: no crash; a summary it makes is of
// one of its two kinds and within the record's bounds; and a text read as
// UTF-8 reads the same once written as UTF-16LE behind FF FE.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/clipboard/formats.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crash_report/os_reports.hpp"

namespace {

using namespace velmora;

const ManualClock& clock_of_run() {
    static const ManualClock clock;
    return clock;
}

void check(const std::optional<crash_report::CrashSummary>& s) {
    if (!s) return;
    if (s->kind != "windows-error-report" && s->kind != "windows-hang-report") std::abort();
    if (s->count != 1 || !s->frames.empty() || !s->breadcrumbs.empty()) std::abort();
    std::size_t chars = 0;
    if (!utf8::count(s->message, chars)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto direct = crash_report::summary_from_wer_report(input, "viewer", clock_of_run());
    check(direct);
    std::size_t chars = 0;
    if (!input.starts_with("\xFF\xFE") && utf8::count(input, chars)) {
        const std::u16string units = clipboard::to_utf16(input);
        std::string wide = "\xFF\xFE";
        for (char16_t u : units) {
            wide += static_cast<char>(u & 0xFF);
            wide += static_cast<char>(u >> 8);
        }
        if (crash_report::summary_from_wer_report(wide, "viewer", clock_of_run()) != direct) std::abort();
    }
    return 0;
}
