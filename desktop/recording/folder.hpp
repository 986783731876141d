#pragma once
// The recordings folder ("Velmora Recordings" in Documents, taking over the former
// "Olvenar Recordings"), the names of recordings and of their decrypted videos, and the list the
// front-end shows, which also removes recordings 90 days old or older.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop::recordings {

inline constexpr std::size_t kNamePartLength = 40;
inline constexpr int kMaxVideoCopies = 999;
inline constexpr std::size_t kListedRecordings = 500;
inline constexpr std::uint64_t kKeptDays = 90;

// The folder in `documents` (created when missing); the operating system's text on failure.
Result<std::filesystem::path> recordings_folder_in(const std::filesystem::path& documents);
// The same in the user's Documents; "unknown path" when that cannot be told.
Result<std::filesystem::path> recordings_folder();

// A plain file name (no "/", ":" or "\") that ends in ".kz4wrec".
bool is_recording_name(std::string_view name);
// ASCII letters and digits kept, every other character "-", at most 40 characters.
std::string name_part(std::string_view text);
// The name of decrypted copy `n` (1 to 999) of a recording: the stem and ".webm" for the first,
// the stem, ".", n and ".webm" for the others (a.kz4wrec: a.webm, a.2.webm … a.999.webm).
std::string video_copy_name(std::string_view recording, int n);
// Which copy of the recording `name` is by that form, exactly as written (no leading zeros);
// none for any other name.
std::optional<int> video_copy_number(std::string_view recording, std::string_view name);

// The first video's name (the stem and ".webm"), or `video` when it is that or a further copy
// (stem, "." and one to three digits, ".webm"); "Choose a recording from the list" otherwise.
Result<std::string> video_name(std::string_view recording, const std::optional<std::string>& video);

// {"folder", "recordings": the newest 500 entries}, after removing the recordings whose last
// write is 90 days or more before `now`, with every decrypted copy of theirs. A further copy
// whose name is also the first copy of a recording that stays is left to that recording.
Result<json::Value> list_recordings(const std::filesystem::path& folder, std::uint64_t now);

}  // namespace velmora::desktop::recordings
