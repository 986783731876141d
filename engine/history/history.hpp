#pragma once
// The shell_history answer: each history file's tail, cut into lines with
// continuation lines joined, the last 200 kept, every line redacted, and the
// entries of all people packed into an answer of at most about 1000 KiB.

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::history {

inline constexpr std::size_t kTailLimit = 65536;
inline constexpr std::size_t kLinesPerFile = 200;
inline constexpr std::size_t kAnswerStart = 64;
inline constexpr std::size_t kFullEntryBudget = 921600;
inline constexpr std::size_t kPlaceholderBudget = 1024000;

inline constexpr std::string_view kCouldNotOpen = "The history file could not be opened";
inline constexpr std::string_view kNotPlainFile = "Not a plain file";
inline constexpr std::string_view kNotOwned = "Not owned by this person";
inline constexpr std::string_view kLeftOut = "Left out: the answer was full";

// Whether the open file (its descriptor and what fstat said of it) belongs to the person.
using OwnerCheck = std::function<bool(int fd, const struct stat& status)>;

struct Tail {
    std::vector<std::uint8_t> bytes;
    bool cut = false;  // the file was longer than the limit
};
// The last `limit` bytes of a plain file of the person's; a link is not followed.
Result<Tail> read_tail(const std::filesystem::path& path, std::size_t limit, const OwnerCheck& owner_check);

struct Lines {
    std::vector<std::string> lines;
    bool truncated = false;
};
std::vector<std::string> join_continuations(std::vector<std::string> lines, char continuation);
Lines split_history(std::span<const std::uint8_t> bytes, bool cut, char continuation);

// A file entry, or a skipped entry with the reason the file could not be read.
json::Value read_person_history(std::string_view user, std::string_view shell, const std::filesystem::path& path,
                                const OwnerCheck& owner_check);
json::Value skipped_entry(std::string_view user, std::string_view shell, std::string_view reason);

json::Value history_answer(std::vector<json::Value> entries);

}  // namespace velmora::history
