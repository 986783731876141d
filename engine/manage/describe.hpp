#pragma once
// How a management request is recorded before it runs: a changing request
// as a summary under its audit action, a read-only one by the area it looks
// at, and reading or cancelling a command run not at all. Also the parts of
// a command run that the Host's library-script check reads.
//
// The requests are read here from the members they arrived with; each value
// was checked as JSON when the command was read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/commands/library_script.hpp"
#include "engine/manage/request.hpp"

namespace velmora::manage {

struct Change {
    std::string summary;
    std::string_view action;  // "manage.process.end", ...
    friend bool operator==(const Change&, const Change&) = default;
};
struct View {
    std::string_view area;  // "Processes", ...
    friend bool operator==(const View&, const View&) = default;
};
struct Quiet {
    friend bool operator==(const Quiet&, const Quiet&) = default;
};
using RequestAudit = std::variant<Change, View, Quiet>;

// The audit description of a request; never fails. A request of an unknown
// operation is described as a command under its own members, so that
// nothing runs unrecorded.
RequestAudit describe_request(const Request& request);

// The text cut to at most `limit` characters, the last one "…" when cut.
std::string ellipsize(std::string_view text, std::size_t limit);
// A command text as the audit shows it: long texts shortened, with their
// length and SHA-256.
std::string command_audit_text(std::string_view text);

// A "commandStart" request's members.
struct CommandStart {
    commands::Shell shell = commands::Shell::power_shell;
    std::string text;
    std::uint32_t timeout = 60;         // seconds
    std::optional<std::string> script;  // the signed library statement
};
// The command run a request starts; none for every other request.
std::optional<CommandStart> command_start_of(const Request& request);

}  // namespace velmora::manage
