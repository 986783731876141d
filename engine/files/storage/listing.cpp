#include "engine/files/storage/listing.hpp"

#include "engine/files/file_names.hpp"
#include "engine/files/storage/paths.hpp"

namespace velmora::files::storage {

Result<ListingPage> ListingPage::start(std::optional<std::string_view> after) {
    if (after && !is_valid_file_name(*after)) return fail("Invalid directory cursor");
    return ListingPage(after ? std::optional<std::string>(*after) : std::nullopt);
}

bool ListingPage::wants(std::string_view name) const {
    // Byte order: std::string_view compares as unsigned chars, so a proper prefix is smaller.
    return is_valid_file_name(name) && (!after_ || name > std::string_view(*after_));
}

void ListingPage::add(std::string name, ListedEntry entry) {
    entries_.insert_or_assign(std::move(name), entry);
    if (entries_.size() > kListPageEntries + 1) entries_.erase(std::prev(entries_.end()));
}

json::Object ListingPage::finish() && {
    json::Value next = nullptr;
    if (entries_.size() > kListPageEntries) {
        entries_.erase(std::prev(entries_.end()));
        next = std::prev(entries_.end())->first;
    }
    json::Array out;
    out.reserve(entries_.size());
    for (auto& [name, entry] : entries_)
        out.emplace_back(json::object({{"name", name}, {"size", entry.size}, {"directory", entry.directory}}));
    return json::object({{"entries", std::move(out)}, {"next", std::move(next)}});
}

json::Value parent_display_path(std::string_view folder) {
    const Result<DrivePath> parts = split_absolute_path(folder);
    if (!parts || parts->components.empty()) return nullptr;
    std::string parent{parts->drive, ':', '\\'};
    for (std::size_t i = 0; i + 1 < parts->components.size(); ++i) {
        if (i > 0) parent += '\\';
        parent += parts->components[i];
    }
    return display_path(parent);
}

}  // namespace velmora::files::storage
