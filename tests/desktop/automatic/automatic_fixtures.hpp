#pragma once
// What the automatic update's tests share: a signed Viewer release published on the development
// server, and waiting for what other processes do.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/eventually.hpp"
#include "support/test_publisher.hpp"
#include "tools/devserver/dev_server.hpp"
#include "tools/devserver/release_signer.hpp"

namespace velmora::desktop::automatic::fixtures {

// The Viewer's feed on `server`, signed by `signer`, offering `setup` at the version its note names.
inline void publish_viewer_release(devserver::DevServer& server, const devserver::ReleaseSigner& signer,
                                   const velmora::test::SignedProgram& setup, std::string_view notes) {
    auto files = signer.viewer_release(server.origin(), setup.program, setup.signature, notes);
    ASSERT_TRUE(files) << files.error().chain();
    for (auto& f : *files) server.releases().publish(f.path, std::move(f.bytes));
}


// Whether the process is gone, or ended and not yet reaped.
inline bool gone_or_ended(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    if (!std::getline(stat, text)) return true;
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

}  // namespace velmora::desktop::automatic::fixtures
