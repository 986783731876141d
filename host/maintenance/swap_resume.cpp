/*
 * Turns the mere presence of a swap journal into an error; a journal that cannot be read returns
 * its own error instead.
 */
#include "host/maintenance/swap_resume.hpp"

#include "host/state/maintenance_records.hpp"

namespace velmora::maintenance {

Status resume_maintenance_swap(const state::HostStorage& storage) {
    auto journal = state::read_maintenance_journal(storage);
    if (!journal) return std::unexpected(std::move(journal.error()));
    if (*journal) return fail(std::string(kSwapNotResumable));
    return {};
}

}  // namespace velmora::maintenance
