#include "host/commands/runner_pipe.hpp"

#include "engine/core/little_endian.hpp"
#include "engine/core/first_characters.hpp"
#include "engine/core/utf8.hpp"
#include "host/ipc/framing.hpp"

namespace velmora::commands {

std::string runner_pipe_name(std::span<const std::uint8_t, 32> random) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(kRunnerPipePrefix);
    for (std::uint8_t b : random) {
        name += kDigits[b >> 4];
        name += kDigits[b & 0xF];
    }
    return name;
}

Status check_runner_pipe_name(std::string_view name) {
    if (!name.starts_with(kRunnerPipePrefix)) return fail(std::string(kInvalidRunnerPipeName));
    const std::string_view digits = name.substr(kRunnerPipePrefix.size());
    if (digits.size() != 64) return fail(std::string(kInvalidRunnerPipeName));
    for (char c : digits) {
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return fail(std::string(kInvalidRunnerPipeName));
    }
    return {};
}

Result<HelperRequest> helper_request(Shell shell, std::string_view text) {
    return HelperRequest{1, shell == Shell::power_shell ? "powershell" : "cmd", std::string(text)};
}

Status validate_helper_request(const HelperRequest& request) {
    const bool ok = request.version == 1 && (request.shell == "powershell" || request.shell == "cmd") &&
                    !request.text.empty() && request.text.size() <= kHelperTextLimit &&
                    request.text.find('\0') == std::string::npos;
    if (!ok) return fail(std::string(kInvalidCommandRequest));
    return {};
}

Result<HelperRequest> parse_helper_request(std::span<const std::uint8_t> bytes) {
    return json::read<HelperRequest>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string helper_request_json(const HelperRequest& request) { return json::to_text(request); }

std::vector<std::uint8_t> runner_frame(FrameKind kind, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame;
    frame.reserve(payload.size() + 1);
    frame.push_back(static_cast<std::uint8_t>(kind));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::vector<std::uint8_t> exit_frame_payload(std::int32_t code) {
    std::vector<std::uint8_t> out(4);
    put_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(code));
    return out;
}

boost::asio::awaitable<Status> write_runner_frame(boost::asio::local::stream_protocol::socket& pipe, FrameKind kind,
                                                  std::span<const std::uint8_t> payload) {
    const std::vector<std::uint8_t> frame = runner_frame(kind, payload);
    co_return co_await ipc::write_packet(pipe, frame, kRunnerFrameLimit);
}

Error invalid_exit_frame_error(std::vector<std::uint8_t> /*payload*/) { return Error("Invalid exit frame"); }

Result<RunnerFrame> read_runner_frame(std::span<const std::uint8_t> frame) {
    if (frame.empty()) return fail(std::string(kUnknownFrame));
    const std::span<const std::uint8_t> body = frame.subspan(1);
    RunnerFrame read;
    switch (frame[0]) {
        case static_cast<std::uint8_t>(FrameKind::output):
            read.kind = FrameKind::output;
            read.output = body;
            return read;
        case static_cast<std::uint8_t>(FrameKind::started):
            read.kind = FrameKind::started;
            return read;
        case static_cast<std::uint8_t>(FrameKind::exit):
            if (body.size() != 4) return fail(invalid_exit_frame_error(std::vector<std::uint8_t>(body.begin(), body.end())));
            read.kind = FrameKind::exit;
            read.exit_code = static_cast<std::int32_t>(get_le<std::uint32_t>(body.data()));
            return read;
        case static_cast<std::uint8_t>(FrameKind::failure):
            read.kind = FrameKind::failure;
            read.failure = utf8::first_characters(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()),
                                            kFailureTextCharacters);
            return read;
        default:
            return fail(std::string(kUnknownFrame));
    }
}

Result<HelperRequest> read_request_frame(std::span<const std::uint8_t> frame) {
    if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameKind::request)) return fail(std::string(kNoRequest));
    return parse_helper_request(frame.subspan(1));
}

}  // namespace velmora::commands
