#pragma once
// The newest critical and error events of the System or Application log for
// management, read from the journal.

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/list.hpp"
#include "engine/manage/request.hpp"
#include "platform/journal/journal_reader.hpp"

namespace velmora::manage {

// {"time", "level", "source", "id", "message"} of one event.
json::Value event_row(const platform::JournalEvent& event);

// A page of the newest `count` events of `log`, cached under `key`. `journal_directory`:
// journal files of that folder only; empty: the machine's journal.
Result<json::Value> event_list(ManageState& state, std::string_view key, std::uint32_t offset, EventLogName log,
                               std::uint32_t count, const std::filesystem::path& journal_directory = {});

}  // namespace velmora::manage
