#pragma once
// How a management request is recorded before it runs: a changing request
// as a summary under its audit action, a read-only one by the area it looks
// at, and reading or cancelling a command run not at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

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

// The audit description of a request; never fails. The data of a registry
// value whose name says it holds a secret is shown as "[hidden]".
RequestAudit describe_request(const Request& request);

// The text cut to at most `limit` characters, the last one "…" when cut.
std::string ellipsize(std::string_view text, std::size_t limit);
// A command text as the audit shows it: long texts shortened, with their
// length and SHA-256.
std::string command_audit_text(std::string_view text);

}  // namespace velmora::manage
