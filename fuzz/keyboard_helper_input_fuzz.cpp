// Hostile bytes on the keyboard helper's standard input, cut into reads at the places the first
// bytes choose: every line given out is whole UTF-8 without a line feed and within the limit, a
// command read from it writes back to the same command, and the commands, mixed with key events
// made from the same bytes, never hold more keys than there are key codes, and a capture that
// ended holds none.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/keyboard/helper.hpp"
#include "engine/json/parser.hpp"
#include "held_memory.hpp"

namespace {

using namespace velmora::desktop::keyboard;

std::string written(const HelperCommand& c) {
    switch (c.kind) {
        case HelperCommand::Kind::stop: return "stop";
        case HelperCommand::Kind::claim:
            return "claim\t" + c.claim.session + "\t" + std::to_string(c.claim.window) + "\t" + c.claim.label + "\t" +
                   (c.claim.stage ? "1" : "0");
        case HelperCommand::Kind::release: return "release\t" + std::to_string(c.window) + "\t" + c.session;
    }
    return {};
}

bool same(const HelperCommand& a, const HelperCommand& b) {
    if (a.kind != b.kind) return false;
    if (a.kind == HelperCommand::Kind::claim)
        return a.claim.session == b.claim.session && a.claim.window == b.claim.window && a.claim.label == b.claim.label &&
               a.claim.stage == b.claim.stage;
    return a.window == b.window && a.session == b.session;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    velmora::fuzzing::HeldMemory held;
    {
        const std::string_view bytes(reinterpret_cast<const char*>(data), size);
        HookState state;
        LineBuffer buffer;
        std::size_t at = 0, step = 1;
        while (at < bytes.size()) {
            const std::size_t n = std::min(bytes.size() - at, 1 + static_cast<std::size_t>(data[step % size]) * 7);
            buffer.append(bytes.substr(at, n));
            at += n;
            ++step;
            while (auto line = buffer.next_line()) {
                if (line->find('\n') != std::string::npos || line->size() > kMaxLineBytes || !velmora::json::is_utf8(*line))
                    std::abort();
                auto command = parse_helper_line(*line);
                if (!command) continue;
                auto again = parse_helper_line(written(*command));
                if (!again || !same(*again, *command)) std::abort();
                // Each command is followed by a key event made of the line's first bytes.
                (void)apply_command(state, *command);
                if (!state.claim && !state.held.empty()) std::abort();
                KeyEvent e;
                const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(i < line->size() ? (*line)[i] : 0); };
                e.vk = b(0) ^ b(6);
                e.scan = b(1);
                e.down = (b(2) & 1) != 0;
                e.alt = (b(2) & 2) != 0;
                e.ctrl = (b(2) & 4) != 0;
                e.shift = (b(2) & 8) != 0;
                e.foreground = (b(2) & 16) != 0;
                e.window = command->kind == HelperCommand::Kind::claim && (b(3) & 1) ? command->claim.window : b(4);
                std::vector<std::string> lines;
                (void)decide_key(state, e, lines);
                if (state.held.size() > 256 + 3) std::abort();
            }
        }
    }
    velmora::fuzzing::check_held(held, size, 8);
    return 0;
}
