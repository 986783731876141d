/*
 * Ties recordings to their decrypted videos purely by file name, and keeps the folder that holds
 * both. A recording's stem is the link: the functions that build, parse and check video names all
 * start from it, so they must agree on its form. Listing the folder is also what expires old
 * recordings, and that clean-up runs before the list is read. No state is kept between calls; each
 * listing reads the directory again.
 */
#include "desktop/recording/folder.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>
#include <unordered_set>
#include <vector>

#include "engine/core/stable_sort.hpp"
#include "engine/core/utf8.hpp"
#include "engine/paths/paths.hpp"
#include "engine/recording/format.hpp"
#include "platform/files/held_directory.hpp"

namespace velmora::desktop::recordings {
namespace {

constexpr std::string_view kSuffix = ".kz4wrec";
constexpr std::string_view kChoose = "Choose a recording from the list";

// The name must already be known to end in the suffix, as the subtraction would wrap for a shorter
// one. "a.2.kz4wrec" gives "a.2".
std::string_view stem_of(std::string_view recording) { return recording.substr(0, recording.size() - kSuffix.size()); }

std::string with_webm(std::string_view recording) { return video_copy_name(recording, 1); }

struct Entry {
    std::string name;
    std::uint64_t bytes = 0;
    std::int64_t modified = 0;
};

// An error part way through the directory fails the whole listing instead of returning the entries
// seen so far.
Result<std::vector<Entry>> recording_files(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<Entry> out;
    // increment(ec) reports an error through ec, where ++ would throw.
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(kSuffix)) continue;
        struct stat st{};
        // A file that vanished since the directory was read is skipped. stat follows links, so
        // size and time are those of the target.
        if (::stat(it->path().c_str(), &st) != 0) continue;
        out.push_back(Entry{name, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
    }
    if (ec) return fail(Error::platform("Cannot list " + folder.string(), ec.value()));
    return out;
}

// The names of what the folder holds, in no order.
Result<std::vector<std::string>> folder_names(const std::filesystem::path& folder) {
    std::error_code ec;
    std::vector<std::string> out;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    if (ec) return fail(Error::platform("Cannot list " + folder.string(), ec.value()));
    return out;
}

// Removes the recordings 90 days old or older and their decrypted copies; a failed removal is
// passed over.
Status remove_old_recordings(const std::filesystem::path& folder, std::uint64_t now) {
    // Every recording is sorted into old or kept before anything is removed, because the copy
    // check below needs the full set of those that stay.
    auto recordings = recording_files(folder);
    if (!recordings) return fail(std::move(recordings.error()));
    std::vector<std::string> old;
    std::unordered_set<std::string> kept;
    for (const Entry& e : *recordings) {
        // A write time in the future counts as age 0, and one before 1970 is kept whatever its
        // age. Days are whole: a file 89 days and 23 hours old stays, and one of 7,776,000 seconds
        // (90 * 86400) goes.
        const std::uint64_t written = static_cast<std::uint64_t>(std::max<std::int64_t>(e.modified, 0));
        const std::uint64_t age_days = (now > written ? now - written : 0) / 86400;
        if (e.modified >= 0 && age_days >= kKeptDays) old.push_back(e.name);
        else kept.insert(e.name);
    }
    if (old.empty()) return {};
    auto names = folder_names(folder);
    if (!names) return fail(std::move(names.error()));
    for (const std::string& recording : old) {
        std::error_code ignored;
        std::filesystem::remove(folder / recording, ignored);
        // The names were read once, before the first removal, so one may already be gone here;
        // removing it again does nothing.
        for (const std::string& name : *names) {
            const std::optional<int> n = video_copy_number(recording, name);
            if (!n) continue;
            // "a.2.webm" is both the second copy of a.kz4wrec and the first of a.2.kz4wrec.
            if (*n > 1 && kept.contains(name.substr(0, name.size() - 5) + std::string(kSuffix))) continue;
            std::filesystem::remove(folder / name, ignored);
        }
    }
    return {};
}

}  // namespace

std::string video_copy_name(std::string_view recording, int n) {
    const std::string stem(stem_of(recording));
    return n == 1 ? stem + ".webm" : stem + "." + std::to_string(n) + ".webm";
}

std::optional<int> video_copy_number(std::string_view recording, std::string_view name) {
    if (!is_recording_name(recording)) return std::nullopt;
    const std::string_view stem = stem_of(recording);
    // The length test stops the prefix and the suffix from overlapping. For "a.webm.kz4wrec" the
    // stem is "a.webm", and the name "a.webm" both starts with it and ends in ".webm", yet the
    // subtraction below would wrap.
    if (!name.starts_with(stem) || !name.ends_with(".webm") || name.size() < stem.size() + 5) return std::nullopt;
    const std::string_view between = name.substr(stem.size(), name.size() - stem.size() - 5);
    if (between.empty()) return 1;
    // With stem "a", "a.12.webm" leaves ".12" and so copy 12. "a.02.webm" fails on its leading
    // zero, and "a.1.webm" on the range check, since the first copy carries no number.
    const std::string_view digits = between.substr(1);
    if (between[0] != '.' || digits.empty() || digits.size() > 3 || digits[0] == '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    int n = 0;
    for (const char c : digits) n = n * 10 + (c - '0');
    if (n < 2 || n > kMaxVideoCopies) return std::nullopt;
    return n;
}

Result<std::filesystem::path> recordings_folder_in(const std::filesystem::path& documents) {
    std::filesystem::path folder = documents / "Velmora Recordings";
    // When Documents cannot be held open, the plain path stands and create_directories decides the
    // outcome. That call reports no error for a folder that already exists.
    if (auto held = platform::files::HeldDirectory::open(documents.string())) {
        folder = platform::files::migrate_product_folder(*held, "Velmora Recordings", "Olvenar Recordings");
    }
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return fail(Error::platform("Cannot create " + folder.string(), ec.value()));
    return folder;
}

Result<std::filesystem::path> recordings_folder() {
    auto documents = paths::documents_folder();
    if (!documents) return fail("unknown path");
    return recordings_folder_in(*documents);
}

bool is_recording_name(std::string_view name) {
    // With separators refused, a name joined to the folder cannot lead into another one.
    // ".kz4wrec" alone passes here; video_name turns away the empty stem.
    if (name.find_first_of("/:\\") != std::string_view::npos) return false;
    return name.ends_with(kSuffix);
}

std::string name_part(std::string_view text) {
    std::string out;
    std::size_t at = 0;
    // Each round appends exactly one ASCII byte, so the byte length of the result is also its
    // character count. "Büro 2" becomes "B-ro-2".
    while (at < text.size() && out.size() < kNamePartLength) {
        // One "-" for a whole character, however many bytes it takes.
        const char32_t c = utf8::next(text, at);
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        out += keep ? static_cast<char>(c) : '-';
    }
    return out;
}

Result<std::string> video_name(std::string_view recording, const std::optional<std::string>& video) {
    // The stem is checked even when a video is named, because that video must begin with it: it
    // may not be empty, start with a dot or hold a control character.
    if (!is_recording_name(recording) || recording.size() <= kSuffix.size()) return fail(std::string(kChoose));
    const std::string_view stem = recording.substr(0, recording.size() - kSuffix.size());
    if (stem.starts_with('.')) return fail(std::string(kChoose));
    for (std::size_t at = 0; at < stem.size();) {
        if (utf8::is_control(utf8::next(stem, at))) return fail(std::string(kChoose));
    }
    if (!video) return with_webm(recording);
    const std::string_view v = *video;
    // Past the stem only a dot, digits and ".webm" can follow, so the accepted name stays a plain
    // file name. Leading zeros pass here, unlike in video_copy_number.
    if (!v.starts_with(stem) || !v.ends_with(".webm") || v.size() < stem.size() + 5) return fail(std::string(kChoose));
    const std::string_view between = v.substr(stem.size(), v.size() - stem.size() - 5);
    if (!between.empty()) {
        const std::string_view digits = between.substr(1);
        if (between[0] != '.' || digits.empty() || digits.size() > 3 ||
            !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return fail(std::string(kChoose));
    }
    return std::string(v);
}

Result<json::Value> list_recordings(const std::filesystem::path& folder, std::uint64_t now) {
    // Removal comes first so that an expired recording cannot appear in the list it is about to
    // leave.
    if (auto removed = remove_old_recordings(folder, now); !removed) return fail(std::move(removed.error()));
    auto files = recording_files(folder);
    if (!files) return fail(std::move(files.error()));
    // Newest first, and before the cut, so that the entries dropped are the oldest.
    stable_sort_by(*files, [](const Entry& a, const Entry& b) { return a.modified > b.modified; });
    if (files->size() > kListedRecordings) files->resize(kListedRecordings);
    json::Array list;
    for (const Entry& e : *files) {
        std::error_code ec;
        json::Value item = json::Object{};
        // A file name can hold bytes that are not valid UTF-8, so the list gets a cleaned text
        // while the check for the video below uses the raw name.
        item["name"] = utf8::sanitized(e.name);
        item["bytes"] = static_cast<unsigned long long>(e.bytes);
        item["modified"] = static_cast<unsigned long long>(e.modified < 0 ? 0 : e.modified);
        // Only the first copy's name is looked for: with a.2.webm alone in the folder this is
        // false.
        item["decrypted"] = std::filesystem::exists(folder / with_webm(e.name), ec);
        list.push_back(std::move(item));
    }
    json::Value out = json::Object{};
    out["folder"] = folder.string();
    out["recordings"] = std::move(list);
    return out;
}

}  // namespace velmora::desktop::recordings
