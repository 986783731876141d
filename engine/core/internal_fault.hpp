#pragma once
// The one way the programs stop on an internal fault (a failed assertion, an
// impossible state): the fault's message and source position are kept for the
// thread and the process ends through std::terminate, so the installed crash
// hook records it and the previously installed handler still runs.

#include <optional>
#include <source_location>
#include <string_view>

namespace velmora {

struct InternalFault {
    std::string_view message;  // a text that lives as long as the program
    std::source_location where;
};

// Writes "Internal fault at file:line:column: message" to standard error and
// ends the process through std::terminate.
[[noreturn]] void internal_fault(std::string_view message,
                                 std::source_location where = std::source_location::current()) noexcept;

// The fault the calling thread is ending with, if it called internal_fault.
std::optional<InternalFault> current_internal_fault() noexcept;

}  // namespace velmora
