/*
 * Puts the fault in a thread-local slot before printing and terminating, so a terminate handler on
 * the same thread can read it.
 */
#include "engine/core/internal_fault.hpp"


#include <cstdio>
#include <exception>

namespace velmora {
namespace {

thread_local std::optional<InternalFault> tl_fault;

}  // namespace

void internal_fault(std::string_view message, std::source_location where) noexcept {
    tl_fault = InternalFault{message, where};
    // A string_view need not end in a null, so its length is passed as the precision.
    std::fprintf(stderr, "Internal fault at %s:%u:%u: %.*s\n", where.file_name(), static_cast<unsigned>(where.line()),
                 static_cast<unsigned>(where.column()), static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::terminate();
}

std::optional<InternalFault> current_internal_fault() noexcept { return tl_fault; }

}  // namespace velmora
