#pragma once
// The real Host session engine and its desktop side on a thread, behind a small door: its own
// headers cannot meet the desktop program's in one file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::testing {

class RealHost {
public:
    // `resolver` finds the server's name (empty: the system's).
    RealHost(std::string origin, std::string display, std::filesystem::path desktop_file, security::Grant grant,
             std::uint32_t permissions, transport::StaticKeyPair keys, transport::Resolver resolver = {});
    ~RealHost();
    // Ends the Host's side of the session, as a Host that goes away does.
    void stop();
    // The person at the PC says something in the session's chat.
    void say(std::string text);
    // Waits for the session and its desktop side to end; its result.
    Status wait();
    // The events the session gave the program that runs it, as JSON texts, in order.
    std::vector<std::string> events() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::testing
