#pragma once
// What the service asks of a worker: one request a packet, as compact JSON
// tagged by "op", or (a file write whose chunk travels raw) a binary form
// with the raw bytes after the JSON. Also the pipe each request travels on.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/capture/request.hpp"
#include "engine/core/error.hpp"
#include "engine/desktop/screen.hpp"
#include "engine/session/command.hpp"
#include "host/ipc/records.hpp"

namespace velmora::ipc {

// The three pipes of a worker, by their name suffixes -0, -1 and -2.
enum class Channel : std::uint8_t { Capture = 0, Input = 1, Operations = 2 };

// Command variants that travel on the input pipe: pointer, key, wheel, text,
// videoFormat, privacy and annotate (one bit per variant position).
inline constexpr std::uint64_t kInputCommands = 0x8200000002F;

inline constexpr std::uint8_t kBinaryRequest = 0xB1;

namespace request {

struct Frame {
    std::uint64_t screen = 0;
    friend bool operator==(const Frame&, const Frame&) = default;
};
struct Capture {
    std::uint64_t screen = 0;
    capture::CaptureRequest request;
    friend bool operator==(const Capture&, const Capture&) = default;
};
struct Command {
    session::Command command;
    std::uint64_t screen = 0;  // the Viewer's input screen that goes with it
    friend bool operator==(const Command&, const Command&) = default;
};
struct Release {
    friend bool operator==(const Release&, const Release&) = default;
};
// Only a fileWrite or a fileRead; a fileWrite's chunk may travel raw.
struct File {
    session::Command command;
    friend bool operator==(const File&, const File&) = default;
};
struct Audio {
    AudioRequest request;
    friend bool operator==(const Audio&, const Audio&) = default;
};

using Variant = std::variant<Frame, Capture, Command, Release, File, Audio>;

}  // namespace request

// The "op" names in variant order.
inline constexpr std::array<std::string_view, 6> kRequestOps = {"frame", "capture", "command",
                                                                "release", "file", "audio"};

struct Request : request::Variant {
    using request::Variant::Variant;

    // "{"op":…}" then the kind's members in order; the nested command is the
    // session channel's text of it. Fails only when memory runs out.
    Result<std::string> serialize() const;

    const request::Variant& variant() const noexcept { return *this; }
    request::Variant& variant() noexcept { return *this; }
};

// Exactly one JSON request; only white space may follow it.
Result<Request> parse_request(std::span<const std::uint8_t> bytes);
// The packet payload: the binary form for a file request whose fileWrite
// carries raw data, else the JSON text.
Result<std::vector<std::uint8_t>> encode_request(const Request& request);
// Either form back into a request, raw data attached to its fileWrite.
Result<Request> decode_request(std::span<const std::uint8_t> bytes);

// One screen record of a worker (object or array form).
Result<desktop::Screen> deserialize_screen(std::string_view text);

// The pipe a command travels on inside a `command` request.
Channel channel_of(const session::Command& command) noexcept;
// The pipe the service sends a request on.
Channel channel_of(const Request& request) noexcept;
// The worker's check that a request came on its pipe, with the refusal of
// each kind on another one, and of a file request that is not a file write or read.
Status check_channel(const Request& request, Channel arrived);

}  // namespace velmora::ipc
