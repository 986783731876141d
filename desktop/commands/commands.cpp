#include "desktop/commands/commands.hpp"

#include <array>

namespace velmora::desktop {
namespace {

using namespace window_sets;

// One argument list per command, each a static array so the table can point at it.
#define A(key, kind) CommandArg{#key, ArgKind::kind}
#define VELMORA_COMMAND(name, windows, runs, ...) \
    constexpr CommandArg name##_args[] = {__VA_ARGS__ __VA_OPT__(, ) CommandArg{}};
#include "desktop/commands/commands.def"
#undef VELMORA_COMMAND

// The trailing empty element above only keeps an empty list legal; it is cut off here.
#define VELMORA_COMMAND(name, windows, runs, ...) \
    CommandSpec{#name, windows, Runs::runs, std::span<const CommandArg>(name##_args, std::size(name##_args) - 1)},
constexpr CommandSpec kTable[] = {
#include "desktop/commands/commands.def"
};
#undef VELMORA_COMMAND
#undef A

static_assert(std::size(kTable) == kCommandCount);

}  // namespace

std::span<const CommandSpec> commands() { return kTable; }

const CommandSpec* find_command(std::string_view name) {
    for (const CommandSpec& c : kTable) {
        if (c.name.size() == name.size() && c.name == name) return &c;
    }
    return nullptr;
}

}  // namespace velmora::desktop
