// A worker's reply packets as the service reads them: the check every reply
// passes, then the capture, sound and screen-list readers. No crash, no leak,
// and never more held than the capture channel's limit allows for.

#include <cstdint>
#include <cstdlib>

#include "fuzz/held_memory.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/records.hpp"
#include "host/ipc/reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    if (size > ipc::kCaptureReplyLimit) return 0;
    fuzzing::HeldMemory held;
    {
        auto checked = ipc::check_reply(std::vector<std::uint8_t>(data, data + size));
        if (!checked) {
            if (checked.error().message().empty()) std::abort();
        } else {
            if (auto capture = ipc::read_capture_reply(*checked)) {
                if (capture->frames.size() > ipc::kMaxCaptureFrames) std::abort();
                if (capture->screens && (capture->screens->empty() || capture->screens->size() > ipc::kMaxScreens))
                    std::abort();
            }
            if (auto sound = ipc::read_sound_reply(*checked)) {
                if (sound->packets.size() > ipc::kMaxSoundPackets) std::abort();
            }
        }
        if (auto screens = ipc::parse_screen_list({data, size})) {
            if (!ipc::check_screens(*screens)) std::abort();
        }
    }
    // The packet, a copy, the pieces cut from it and the records read from its head.
    fuzzing::check_held(held, size, 16);
    return 0;
}
