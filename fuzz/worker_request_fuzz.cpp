// The worker's request decoder on arbitrary payloads, in both forms, down to
// the nested command reader: no crash, no leak, nothing held beyond a small
// multiple of the payload, and every request it accepts encoding back to a
// payload that decodes to the same request.

#include <cstdint>
#include <cstdlib>

#include "fuzz/held_memory.hpp"
#include "host/ipc/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    std::optional<Result<ipc::Request>> first;
    {
        fuzzing::HeldMemory held;
        first = ipc::decode_request({data, size});
        fuzzing::check_held(held, size, 48);
    }
    if (!*first) {
        if ((*first).error().message().empty()) std::abort();
        return 0;
    }
    const ipc::Request& request = **first;
    auto payload = ipc::encode_request(request);
    if (!payload) std::abort();
    auto back = ipc::decode_request(*payload);
    if (!back || !(*back == request)) std::abort();
    // The check of its pipe decides for every pipe without failing to answer.
    int accepted = 0;
    for (const auto c : {ipc::Channel::Capture, ipc::Channel::Input, ipc::Channel::Operations}) {
        auto ok = ipc::check_channel(request, c);
        if (ok) ++accepted;
        else if (ok.error().message().empty()) std::abort();
    }
    if (accepted > 1) std::abort();
    return 0;
}
