#pragma once
// The Host's part in an interrupted Maintenance swap at its start: nothing to
// do without the swap journal; with one, this Host version cannot complete the
// swap and says so (the start goes on, and the text reaches the event log).

#include "engine/core/error.hpp"
#include "host/state/storage.hpp"

namespace velmora::maintenance {

inline constexpr std::string_view kSwapNotResumable =
    "An interrupted Maintenance swap cannot be completed by this Host version";

Status resume_maintenance_swap(const state::HostStorage& storage);

}  // namespace velmora::maintenance
