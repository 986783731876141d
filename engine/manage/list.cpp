#include "engine/manage/list.hpp"

#include <algorithm>

#include "engine/core/utf8.hpp"
#include "engine/manage/describe.hpp"

namespace velmora::manage {

json::Value page_items(const std::vector<json::Value>& rows, std::uint32_t offset) {
    const std::size_t total = rows.size();
    const std::size_t start = std::min<std::size_t>(offset, total);
    json::Array items;
    std::size_t used = 0;
    std::size_t at = start;
    for (; at < total; ++at) {
        const std::size_t cost = json::to_text(rows[at]).size() + 1;
        if (at > start && used + cost > kPageBytes) break;
        used += cost;
        items.push_back(rows[at]);
    }
    json::Value out = json::object({{"items", std::move(items)}, {"offset", start}, {"total", total}});
    out["next"] = at == total ? json::Value() : json::Value(at);
    return out;
}

Result<json::Value> cached_page(ManageState& state, std::string_view key, std::uint32_t offset,
                                const std::function<Result<std::vector<json::Value>>()>& make) {
    ListSnapshot snapshot;
    if (offset > 0) {
        std::lock_guard lock(state.list_lock);
        if (auto it = state.lists.find(key); it != state.lists.end()) snapshot = it->second;
    }
    if (!snapshot) {
        auto rows = make();
        if (!rows) return std::unexpected(std::move(rows.error()));
        snapshot = std::make_shared<const std::vector<json::Value>>(std::move(*rows));
        std::lock_guard lock(state.list_lock);
        if (state.lists.size() >= kCachedLists) state.lists.clear();
        state.lists.insert_or_assign(std::string(key), snapshot);
    }
    return page_items(*snapshot, offset);
}

std::string display_text(std::string_view text, std::size_t limit) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_control(c))
            out.push_back(' ');
        else
            utf8::append(out, text.substr(from, at - from), c);
    }
    return ellipsize(out, limit);
}

void sort_by_name(std::vector<std::pair<std::string, json::Value>>& rows) {
    std::vector<std::string> keys;
    std::vector<std::size_t> order(rows.size());
    keys.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        keys.push_back(utf8::lowered(rows[i].first));
        order[i] = i;
    }
    // UTF-8 byte order is code point order. Equal names keep their order through the index
    // tie-break (clang refuses libstdc++'s stable_sort for its deprecated buffer).
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = keys[a].compare(keys[b]);
        return c != 0 ? c < 0 : a < b;
    });
    std::vector<std::pair<std::string, json::Value>> sorted;
    sorted.reserve(rows.size());
    for (std::size_t i : order) sorted.push_back(std::move(rows[i]));
    rows = std::move(sorted);
}

}  // namespace velmora::manage
