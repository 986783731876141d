/*
 * Flattens an error and its causes into one text, and captures errno into a new error.
 */
#include "engine/core/error.hpp"

#include <cerrno>
#include <cstring>

namespace velmora {

std::string Error::chain() const {
    std::string out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
        if (!out.empty()) out += ": ";
        out += e->message_;
        // Code 2 on "open" gives "open (No such file or directory, code 2)" on Linux.
        if (e->code_) {
            out += " (";
            out += std::strerror(*e->code_);
            out += ", code ";
            out += std::to_string(*e->code_);
            out += ")";
        }
    }
    return out;
}

std::unexpected<Error> fail_errno(std::string message) {
    return std::unexpected(Error::platform(std::move(message), errno));
}

}  // namespace velmora
