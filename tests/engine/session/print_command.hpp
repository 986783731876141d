#pragma once
// Commands show as their written form in test failure messages.

#include <ostream>

#include "engine/session/command.hpp"

namespace velmora::session {

inline void PrintTo(const Command& c, std::ostream* os) {
    auto text = serialize_command(c);
    *os << (text ? *text : "<unwritable>");
}

}  // namespace velmora::session
