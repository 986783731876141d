#pragma once
// The table of the program's commands, made from commands.def: each command's
// name, the kinds of window that may call it, where it runs and the arguments
// it reads, in order.

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>
#include <vector>

namespace velmora::desktop {

// Kinds of window, by label pattern.
enum WindowMask : std::uint8_t {
    kMainWindow = 1,     // `main`
    kSessionWindows = 2, // `session-*`: pop-out session windows and their screen windows
    kChatWindows = 4,    // `chat-*`
};

// The window sets of the tables, by the short names commands.def uses.
namespace window_sets {
inline constexpr std::uint8_t M = kMainWindow;
inline constexpr std::uint8_t MS = kMainWindow | kSessionWindows;
inline constexpr std::uint8_t MSC = kMainWindow | kSessionWindows | kChatWindows;
inline constexpr std::uint8_t S = kSessionWindows;
}  // namespace window_sets

enum class Runs : std::uint8_t { now, task };

enum class ArgKind : std::uint8_t {
    text,
    optional_text,
    boolean,
    optional_bool,
    u8,
    optional_u8,
    u32,
    optional_u32,
    text_list,
    u8_list,
    optional_paths,
    json,
    optional_json,
    bytes,  // the call's raw body; only a raw-bytes call carries one
};

struct CommandArg {
    std::string_view key;
    ArgKind kind;
};

struct CommandSpec {
    std::string_view name;
    std::uint8_t windows;
    Runs runs;
    std::span<const CommandArg> args;
};

// Every command, in the order of commands.def.
std::span<const CommandSpec> commands();
// The command of that exact name (byte for byte), or null.
const CommandSpec* find_command(std::string_view name);

// Indexes of the commands, for handlers to be registered by name at compile time.
enum class Command : std::uint16_t {
#define A(key, kind)
#define VELMORA_COMMAND(name, windows, runs, ...) name,
#include "desktop/commands/commands.def"
#undef VELMORA_COMMAND
#undef A
};
inline constexpr std::size_t kCommandCount = static_cast<std::size_t>(Command::crash_reports_sent) + 1;

}  // namespace velmora::desktop
