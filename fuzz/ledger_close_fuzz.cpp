// The ledger rules of a closed update transaction on arbitrary ledgers and journals: no
// crash; a close that succeeds never lowers the high-water mark, and closing the same
// transaction again gives the same mark and message.
//
// Input: the ledger's JSON, a zero byte, then the journal's JSON.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/maintenance/hold.hpp"
#include "host/update/version.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    auto ledger = json::read<update::Ledger>(input.substr(0, split));
    auto journal = json::read<update::Transaction>(input.substr(split + 1));
    if (!ledger || !journal) return 0;
    if (journal->phase != update::TransactionPhase::Committed && journal->phase != update::TransactionPhase::RolledBack)
        return 0;
    auto once = maintenance::ledger_after_close(*ledger, *journal);
    if (!once) return 0;
    // A changed mark is a first one, or one that the closed version orders after.
    if (!ledger->high_water.empty() && once->high_water != ledger->high_water) {
        auto order = update::compare_version_texts(once->high_water, ledger->high_water);
        if (!order || *order <= 0) std::abort();
    }
    auto twice = maintenance::ledger_after_close(*once, *journal);
    if (!twice || twice->high_water != once->high_water || twice->message != once->message) std::abort();
    return 0;
}
