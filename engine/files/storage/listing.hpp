#pragma once
// Pages of a folder listing: at most 80 entries in ascending byte order of
// their UTF-8 names, after an optional cursor name, with the cursor of the
// next page. Only names that pass the file name rule are listed, which hides
// partial-transfer files and names Windows could not show.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::files::storage {

inline constexpr std::size_t kListPageEntries = 80;

struct ListedEntry {
    std::uint64_t size = 0;
    bool directory = false;
};

class ListingPage {
public:
    // "Invalid directory cursor" when `after` breaks the file name rule.
    static Result<ListingPage> start(std::optional<std::string_view> after);

    // Whether an entry of this name belongs to the listing at all; asked
    // before the entry's metadata is read.
    bool wants(std::string_view name) const;
    // Keeps the entry when it is among the 81 smallest names seen so far.
    void add(std::string name, ListedEntry entry);

    // The page: "entries" (objects with "name", "size" and "directory") and
    // "next" (the last name of a full page when more follow, else null).
    json::Object finish() &&;

private:
    explicit ListingPage(std::optional<std::string> after) : after_(std::move(after)) {}

    std::optional<std::string> after_;
    std::map<std::string, ListedEntry> entries_;  // std::string orders by bytes
};

// The folder above a Windows-shaped absolute folder path, as displayed, or
// null for a drive root.
json::Value parent_display_path(std::string_view folder);

}  // namespace velmora::files::storage
