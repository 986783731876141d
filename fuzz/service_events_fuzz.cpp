// The service's stop notices on arbitrary bytes: the Event XML reader and the
// journal's records never crash and give only "evt-" ids of digits; the seen
// list reads any file and never writes more than 200 entries.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/service_events.hpp"

namespace {

using namespace velmora;

// Sends each input down two paths, where a failed check aborts so that libFuzzer reports a crash.
// The bytes are parsed as event XML, directly and again after the journal conversion, under the
// same record checks. They then become the seen list on disk, which is read, enlarged, written and
// read back.
const std::vector<std::string> kNames = {"Velmora Host", "Olvenar Host"};

void check_records(std::string_view xml) {
    for (const auto& [id, summary] : crash_report::parse_service_stop_events(xml, kNames, "host", "0.49.4")) {
        // A bare "evt-" has size 4 and would pass the digit loop below without a single digit.
        if (!id.starts_with("evt-") || id.size() == 4) std::abort();
        for (const char c : std::string_view(id).substr(4))
            if (c < '0' || c > '9') std::abort();
        if (summary.exception != "7031" && summary.exception != "7034") std::abort();
    }
}

const std::filesystem::path& folder() {
    // Built on the first call and reused by later inputs; the process id keeps parallel fuzzing
    // processes out of each other's list.
    static const std::filesystem::path dir = [] {
        std::filesystem::path d = std::filesystem::temp_directory_path() / ("service-events-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_records(input);
    check_records(crash_report::journal_stop_events_xml(input, "Velmora Host"));
    (void)crash_report::xml_element_text(input, "Data", "Name='param1'");

    const std::filesystem::path list = folder() / std::string(crash_report::kSeenListName);
    {
        // The inner scope closes the stream, so the bytes are flushed before the list is read.
        std::ofstream out(list, std::ios::binary | std::ios::trunc);
        out.write(input.data(), static_cast<std::streamsize>(input.size()));
    }
    std::vector<std::string> seen = crash_report::read_seen_list(folder());
    for (int i = 0; i < 3; ++i) seen.insert(seen.end(), seen.begin(), seen.end());
    crash_report::write_seen_os_reports(folder(), seen);
    // Counts what the file gives back, not the enlarged vector in memory.
    if (crash_report::read_seen_list(folder()).size() > crash_report::kMaxSeenEntries) std::abort();
    return 0;
}
