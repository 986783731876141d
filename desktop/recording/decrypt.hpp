#pragma once
// Decryption of a recording into a WebM video beside it: the lowest free copy name (a.webm, then
// a.2.webm up to a.999.webm), written through a ".partial" file that is renamed into place only
// once a key has opened the whole recording.

#include <filesystem>
#include <span>
#include <string>

#include "desktop/recording/folder.hpp"
#include "engine/core/error.hpp"
#include "engine/recording/reader.hpp"

namespace velmora::desktop::recordings {

inline constexpr std::string_view kNoServerKey =
    "This recording was sealed to a key the server does not hold (made before 0.28.2 or kept offline): enter that "
    "private key";

struct Decrypted {
    json::Value description;  // as for playback, with "output"
    recording::RecordingSpan span;
};

// Tries the keys in order. With a typed key (`key_given`) a failure gives that key's error;
// otherwise kNoServerKey.
Result<Decrypted> decrypt_recording_to_file(const std::filesystem::path& recording, std::span<const std::string> keys,
                                            bool key_given);

}  // namespace velmora::desktop::recordings
