#pragma once
// The text a result shows in a table row: "ok" and what was read, or the error.

#include <string>

#include "engine/core/error.hpp"

namespace velmora::ipc::testing {

// The error's message without the reader's " at line L column C".
inline std::string message_of(const Error& e) {
    std::string text = e.message();
    if (const auto at = text.find(" at line "); at != std::string::npos) text.resize(at);
    return text;
}

template <class T>
std::string error_or_ok(const Result<T>& r) {
    return r ? std::string("ok") : message_of(r.error());
}

inline std::string error_or_ok(const Status& r) { return r ? std::string("ok") : message_of(r.error()); }

}  // namespace velmora::ipc::testing
