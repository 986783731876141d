#pragma once
// The recording commands: recording_start (after the organisation's key gate), recording_append,
// recording_stop, recording_settings, recordings_list, recording_decrypt, and recording_play and
// recording_play_end, which open a decrypted copy for the `recording` scheme and close it. A
// recording that a key opened is described with its "check" against the session's server events.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "desktop/commands/invoke.hpp"
#include "desktop/recording/player.hpp"
#include "desktop/recording/recordings.hpp"
#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "engine/recording/keys.hpp"

namespace velmora::desktop {

inline constexpr std::size_t kMaxRecordedChunk = 32 * 1024 * 1024;
inline constexpr std::size_t kMaxHeaderHost = 120;

struct RecordingServices {
    runtime::Runtime* runtime = nullptr;
    runtime::ApiTransport api;
    std::shared_ptr<recordings::Recordings> recordings;
    std::function<Result<std::filesystem::path>()> folder;     // the recordings folder
    std::function<Result<std::filesystem::path>()> keys_path;  // recording-keys.json
    std::function<std::uint64_t()> now;                        // seconds since 1970
    std::shared_ptr<recordings::Player> player = std::make_shared<recordings::Player>();
};

// The services of the running program: the user's folders and the system clock.
RecordingServices program_recording_services(runtime::Runtime& rt, runtime::ApiTransport api,
                                             std::shared_ptr<recordings::Recordings> recordings);

// The organisation's settings: GET /v1/remote/recording, GET /v1/me and the current server.
Result<recording::RecordingSettings> fetch_settings(const RecordingServices& s);
// The private keys the server gives for the recording `name`.
Result<std::vector<std::string>> fetch_private_keys(const RecordingServices& s, std::string_view name);

// "YYYYMMDD-HHMMSS-<host>-<first 8 of the id>.kz4wrec" for a start at `seconds`.
std::string recording_file_name(std::uint64_t seconds, std::string_view host, std::string_view session_id);

void install_recording_commands(Dispatcher& dispatcher, const RecordingServices& services);

}  // namespace velmora::desktop
