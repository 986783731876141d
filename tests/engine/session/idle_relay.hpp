#pragma once
// A relay that never carries anything, for paths that never switch. g++ 12
// mistakes Asio's coroutine frame deallocation for a mismatched delete in the
// tests that use it.

#include "engine/direct/path.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::testing {

class IdleRelay final : public velmora::direct::RelayPort {
public:
    boost::asio::awaitable<Status> send(const velmora::direct::RelayMessage&) override { co_return Status{}; }
    boost::asio::awaitable<std::optional<Result<velmora::direct::RelayMessage>>> receive() override { co_return std::nullopt; }
};

}  // namespace velmora::testing
