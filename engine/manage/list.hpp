#pragma once
// The lists management answers page by page: a worker connection's state
// with its cache of list snapshots, the page cut from a snapshot, and the
// display form of texts in list rows.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/console.hpp"

namespace velmora::manage {

// The rows of one list, in the list's order; never changed once made, so a
// page can still be cut from it after a newer list replaced it in the cache.
using ListSnapshot = std::shared_ptr<const std::vector<json::Value>>;

inline constexpr std::size_t kCachedLists = 16;
inline constexpr std::size_t kPageBytes = 40000;

// What the service keeps for one worker connection, shared by that
// connection's management requests.
struct ManageState {
    explicit ManageState(std::uint32_t session) : session_id(session) {}

    std::mutex list_lock;
    std::map<std::string, ListSnapshot, std::less<>> lists;  // at most 16 keys
    const std::uint32_t session_id;  // the Windows session of the connection
    ConsoleRuns console;             // the connection's console command runs
};

// {"items", "offset", "total", "next"}: rows from `offset` while their
// compact JSON, one byte more each, stays within 40000 bytes; the first row
// is always given.
json::Value page_items(const std::vector<json::Value>& rows, std::uint32_t offset);

// A page of the list under `key`: offset 0 always makes the list afresh;
// a later page is cut from the cached snapshot when there is one. A fresh
// list is made outside the cache's lock; a 17th key empties the cache first.
Result<json::Value> cached_page(ManageState& state, std::string_view key, std::uint32_t offset,
                                const std::function<Result<std::vector<json::Value>>()>& make);

// Control characters become spaces; then the text is cut to `limit` characters.
std::string display_text(std::string_view text, std::size_t limit);

// Rows sorted by their lower-cased names, equal names keeping their order.
void sort_by_name(std::vector<std::pair<std::string, json::Value>>& rows);

}  // namespace velmora::manage
