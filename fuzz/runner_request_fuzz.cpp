// The command runner's pipe on random bytes, on both of its ends. The first byte picks the end.
// The runner's end: the rest is its first frame; a request it reads and accepts writes back as a
// text that reads as the same request. The service's end: the rest is a stream of framed packets
// from the runner, read until the run ends or a frame is refused; output is kept as a prefix of
// what came, within the waiting limit, and a failure text is well formed and at most 300
// characters.

#include <algorithm>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/commands/output_limits.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"
#include "host/commands/runner_pipe.hpp"

namespace {

using namespace velmora;
using namespace velmora::commands;

void runner_end(std::span<const std::uint8_t> frame) {
    auto request = read_request_frame(frame);
    if (!request) {
        if (frame.empty() || frame[0] != static_cast<std::uint8_t>(FrameKind::request)) {
            if (request.error().message() != kNoRequest) std::abort();
        }
        return;
    }
    if (!validate_helper_request(*request)) return;
    const std::string text = helper_request_json(*request);
    auto again = parse_helper_request(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again || !(*again == *request)) std::abort();
}

void service_end(std::span<const std::uint8_t> stream) {
    OutputBuffer buffer;
    std::vector<std::uint8_t> came;
    while (stream.size() >= 4) {
        const std::uint32_t n = get_le<std::uint32_t>(stream.data());
        if (n == 0 || n > kRunnerFrameLimit || n > stream.size() - 4) return;
        const std::span<const std::uint8_t> frame = stream.subspan(4, n);
        stream = stream.subspan(4 + n);
        auto read = read_runner_frame(frame);
        if (!read) {
            const std::string& why = read.error().message();
            if (why != kUnknownFrame && !(frame[0] == static_cast<std::uint8_t>(FrameKind::exit) && n != 5))
                std::abort();
            return;
        }
        switch (read->kind) {
            case FrameKind::output: {
                if (read->output.size() != n - 1 || read->output.data() != frame.data() + 1) std::abort();
                append_run_output(buffer, read->output);
                came.insert(came.end(), read->output.begin(), read->output.end());
                const std::size_t kept = std::min(came.size(), kOutputWaitingLimit);
                if (buffer.bytes.size() != kept || !std::equal(buffer.bytes.begin(), buffer.bytes.end(), came.begin()) ||
                    buffer.dropped != came.size() - kept)
                    std::abort();
                break;
            }
            case FrameKind::started:
                break;
            case FrameKind::exit:
                if (n != 5 || read->exit_code != static_cast<std::int32_t>(get_le<std::uint32_t>(frame.data() + 1)))
                    std::abort();
                return;
            case FrameKind::failure: {
                std::size_t characters = 0;
                if (!utf8::count(read->failure, characters) || characters > kFailureTextCharacters) std::abort();
                return;
            }
            case FrameKind::request:
                std::abort();  // the runner never sends one back
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0)
        runner_end(rest);
    else
        service_end(rest);
    return 0;
}
