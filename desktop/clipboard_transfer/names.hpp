#pragma once
// Names shared by the clipboard transfers in both directions: the numbered candidates of a name
// ("report (2).pdf"), the first free local path of a name, and remote paths inside remote folders.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::desktop::clipboard_transfer {

// The local candidates of one name tried before the plain name is used anyway.
inline constexpr unsigned kLocalNameCandidates = 1000;

// Candidate n of `name`: the name itself for 1, else " (n)" before the last dot, or at the end
// when there is no dot or only a leading one (".profile (2)").
std::string numbered_name(std::string_view name, unsigned n);

// `folder` / numbered_name(name, n) when nothing is there (any failure to examine the path counts
// as free); nothing when the path is taken.
std::optional<std::filesystem::path> destination_candidate(const std::filesystem::path& folder, std::string_view name,
                                                           unsigned n);

// The first free candidate of 1000; the plain name when all are taken, which a download or an
// exclusive creation then refuses.
std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name);

// `name` inside the remote folder `folder`: "/" for the remote PC's own rooted paths, else "\".
std::string remote_join(std::string_view folder, std::string_view name);

}  // namespace velmora::desktop::clipboard_transfer
