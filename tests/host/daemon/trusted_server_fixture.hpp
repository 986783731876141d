/*
 * Gives daemon tests a temporary folder, a running development server and the services that Host
 * storage is opened with. The constructor moves the roots and wires the services; SetUp then
 * records the server's origin and issuer key as trusted, which must happen after the roots have
 * moved. Tests read the outcome back through the shared status and the event log.
 */
#pragma once
// A Host state folder under moved roots and the development server, trusted
// the way a development build trusts it: through the development override
// file in the (moved) system configuration root.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/paths/paths.hpp"
#include "engine/trust/development_trust.hpp"
#include "host/daemon/daemon.hpp"
#include "host/state/storage.hpp"
#include "platform/journal/file_event_log.hpp"
#include "support/devserver.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"
#include "tests/host/state_fixture.hpp"

namespace velmora::test {

class TrustedServerTest : public ::testing::Test {
protected:
    TrustedServerTest() : roots_(dir_.path()) {
        std::filesystem::create_directories(dir_.path() / "program-data");
        server_ = testing::start_devserver(testing::with_hooks());
        services_.keys = &keys_;
        services_.log = &log_;
        services_.files = &files_;
    }

    // The skip and the assertion both return from the function they stand in, which a constructor
    // does not allow, so this step is in SetUp.
    void SetUp() override {
        if (!trust::development_trust_compiled())
            GTEST_SKIP() << "this build was configured without VELMORA_DEVELOPMENT, so it cannot trust the development "
                            "server";
        ASSERT_TRUE(trust::write_development_trust(
            paths::system_config(),
            {server_->origin(), server_->signer().issuer_key(), std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
    }

    // Throws because a gtest assertion cannot be used in a function that returns a value.
    state::HostStorage storage() {
        auto s = state::open_host_storage_for_service(services_);
        if (!s) throw std::runtime_error(s.error().chain());
        return *s;
    }
    std::string problem() const { return status_->lock()->problem; }
    // A log file that does not exist yet reads as no events.
    std::string events() const {
        std::error_code ec;
        return std::filesystem::exists(log_.path(), ec) ? read_text_file(log_.path()) : std::string();
    }

    // The folder comes first because roots_ and log_ are built from its path. The services point
    // at keys_, log_ and files_, so they are valid only as long as this fixture.
    TempDir dir_;
    paths::ScopedRoots roots_;
    std::unique_ptr<devserver::DevServer> server_;
    MemoryKeyStore keys_;
    platform::FileEventLog log_{dir_.path() / "events.log"};
    FaultyFiles files_;
    state::Services services_;
    daemon::SharedStatus status_ = std::make_shared<Guarded<daemon::HostStatus>>();
};

}  // namespace velmora::test
