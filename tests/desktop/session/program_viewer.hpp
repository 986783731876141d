#pragma once
// The desktop program's own Viewer for benchmarks and tests that run it beside the real Host: its
// runtime, dispatcher and session task,
// driven through the commands its page calls (connect_viewer, next_video, send_command,
// end_session), with the frames that next_video gives decoded by libavcodec. Behind a small
// door: the Host's headers cannot meet the desktop program's in one file.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/relay.hpp"
#include "tests/engine/encoder/decode.hpp"

namespace velmora::devserver {
class DevServer;
}
namespace velmora::chat {
class Hub;
}

namespace velmora::testing {

class ProgramViewer {
public:
    // Signed in to `server` (at `origin`, reached through `env`) as its test Viewer account; the
    // server knows the test Host by the Noise key `host_public_key`, and grants its sessions the
    // direct path when `direct`.
    ProgramViewer(devserver::DevServer& server, std::string origin, transport::Environment env,
                  std::string host_public_key, bool direct = false);
    ~ProgramViewer();
    ProgramViewer(const ProgramViewer&) = delete;
    ProgramViewer& operator=(const ProgramViewer&) = delete;

    // Asks the server for a session with the test Host, as the console does: the grant the Host
    // is started with.
    Result<security::Grant> ask();
    // The same for another Host the server knows, with these permissions.
    Result<security::Grant> ask_for(std::string_view host_id, std::uint32_t permissions);
    // The same for the PC that shows this support code.
    Result<security::Grant> ask_with_code(std::string_view code, std::uint32_t permissions);
    // Accepts a colleague's invitation with this Viewer's key, as the console does: the grant of
    // the session of its own that the server made for it.
    Result<security::Grant> accept_invitation(std::string_view invitation);
    // Signs in as another technician of the server, by that technician's token.
    void sign_in_as(std::string_view token);
    // A request to the server API as the console makes it through api_request.
    Result<json::Value> call_server(std::string_view method, std::string_view path,
                                    std::optional<json::Value> body = std::nullopt);
    // connect_viewer with the server's answer, then the Host's "ready" and H.264 asked for.
    Status connect();
    // connect_viewer alone: the session runs from there on, whether or not a Host answers.
    Status start_connecting();
    // How long the Host has to complete the handshake in the sessions connected from now on.
    void limit_handshake(std::chrono::steady_clock::duration limit);
    // Pulls the session's frames as the page does and decodes them until one satisfies
    // `wanted`; false when `limit` passes first or a pull fails.
    bool picture(const std::function<bool(testing::DecodedPicture)>& wanted, std::chrono::milliseconds limit);
    // One session command through send_command.
    Status send(json::Value command);
    // Ends the session as the page does: the `end` command, the session's "ended" event, then
    // end_session.
    Status end();
    // The recording commands as the session's page calls them, recording into `folder` with the
    // accepted recording keys in `keys_file`; then a command's answer, or its error.
    void record_into(std::filesystem::path folder, std::filesystem::path keys_file);
    Result<json::Value> recording_call(std::string command, json::Value args);
    // recording_append with the chunk as its raw body: the bytes recorded so far.
    Result<json::Value> recording_append(std::vector<std::uint8_t> chunk);

    // The payload of the first session-event of `type` (the `nth` from 0), waiting up to `limit`.
    std::optional<json::Value> event(const std::string& type, std::chrono::seconds limit, std::size_t nth = 0);

    // The session's id as connect_viewer answered it (once connected).
    std::string session_id() const;
    // The Viewer's conversations, as its chat window reaches them.
    velmora::chat::Hub& chat();
    // The session's current permissions as the Viewer applied them; none without a session.
    std::optional<std::uint32_t> permissions() const;

    std::uint64_t frames = 0;      // pulled and decoded to a picture
    std::uint64_t key_frames = 0;  // H.264 key frames pulled and given to the decoder
    std::uint64_t deltas = 0;      // H.264 delta frames pulled and given to the decoder

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
