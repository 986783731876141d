// The readers of the Host's stored records on arbitrary text: no crash, and
// every record a reader accepts is written back in a form that reads again
// as the same record and writes the same text.
//
// Input: a selector byte (which record), then the text.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/pc_password/verifier.hpp"
#include "host/enrollment/staging.hpp"
#include "host/identity/config.hpp"
#include "host/identity/rotation.hpp"
#include "host/identity/set_aside.hpp"
#include "host/state/maintenance_records.hpp"
#include "host/state/update_records.hpp"

namespace {

using namespace velmora;

template <class T>
void round_trip(std::string_view text) {
    auto first = json::read<T>(text);
    if (!first) return;
    const std::string written = json::to_text(*first);
    auto second = json::read<T>(written);
    if (!second || !(*second == *first) || json::to_text(*second) != written) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 16) {
        case 0: round_trip<identity::Config>(text); break;
        case 1: round_trip<identity::Pending>(text); break;
        case 2: round_trip<identity::Replaced>(text); break;
        case 3: round_trip<update::Hold>(text); break;
        case 4: round_trip<update::Transaction>(text); break;
        case 5: round_trip<update::Health>(text); break;
        case 6: round_trip<update::Ledger>(text); break;
        case 7: round_trip<relocation::Relocation>(text); break;
        case 8: round_trip<maintenance::MaintenanceSwap>(text); break;
        case 9: round_trip<maintenance::MaintenanceHealth>(text); break;
        case 10: round_trip<safemode::Marker>(text); break;
        case 11: round_trip<power_jobs::Running>(text); break;
        case 12: round_trip<enrollment::RmmEnrollment>(text); break;
        case 13: round_trip<pc_password::Verifier>(text); break;
        case 14: round_trip<identity::Sealed>(text); break;
        default:
            (void)state::relocation_in_progress(text);
            (void)state::update_in_progress(text);
            break;
    }
    return 0;
}
