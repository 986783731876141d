#pragma once
// A Host state folder of the test's own: a temporary program-data root, an
// in-memory key store, an event log in a file, a clock that moves only when
// told, and a file layer that can fail any one call.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "engine/core/clock.hpp"
#include "engine/paths/paths.hpp"
#include "host/state/state_files.hpp"
#include "host/state/storage.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/state_files/state_file_system.hpp"
#include "tests/support/memory_key_store.hpp"
#include "tests/support/process.hpp"

namespace velmora::test {

// Passes every call to the real file calls, except the one chosen to fail:
// the Nth call of any kind (counted from 1), or every call for which `refuse`
// answers true. The lock calls are not counted; each may be refused with an
// errno of the test's choice (both, as a file system without such locks does).
class FaultyFiles final : public platform::StateFileSystem {
public:
    enum class Call { write, replace, move, remove };

    int fail_at = 0;  // 0: none
    std::function<bool(Call, const std::filesystem::path&)> refuse;
    int calls = 0;
    int refuse_lock = 0;        // errno of the lock call; 0: none
    int refuse_lock_query = 0;  // errno of the question whether a byte is locked; 0: none

    Status write_new_file(const std::filesystem::path& p, std::span<const std::uint8_t> b) override {
        if (auto r = check(Call::write, p); !r) return r;
        return real_.write_new_file(p, b);
    }
    Status replace_file(const std::filesystem::path& f, const std::filesystem::path& t) override {
        if (auto r = check(Call::replace, t); !r) return r;
        return real_.replace_file(f, t);
    }
    Status move_no_replace(const std::filesystem::path& f, const std::filesystem::path& t) override {
        if (auto r = check(Call::move, f); !r) return r;
        return real_.move_no_replace(f, t);
    }
    Status remove_file(const std::filesystem::path& p) override {
        if (auto r = check(Call::remove, p); !r) return r;
        return real_.remove_file(p);
    }

    Status lock_byte_shared(int fd, off_t offset) override {
        if (refuse_lock != 0) return std::unexpected(Error::platform("Injected lock refusal", refuse_lock));
        return real_.lock_byte_shared(fd, offset);
    }
    Result<bool> byte_locked(int fd, off_t offset) override {
        if (refuse_lock_query != 0) return std::unexpected(Error::platform("Injected lock refusal", refuse_lock_query));
        return real_.byte_locked(fd, offset);
    }

private:
    Status check(Call call, const std::filesystem::path& p) {
        ++calls;
        if ((fail_at != 0 && calls == fail_at) || (refuse && refuse(call, p)))
            return std::unexpected(Error::platform("Injected failure", EIO));
        return {};
    }
    platform::PosixStateFileSystem real_;
};

// A manual clock whose wall time also steps 100 ns at each reading, as the
// stamps of temporary files do on a real clock.
class SteppingClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override {
        manual.advance(std::chrono::nanoseconds(100));
        return manual.system_now();
    }
    std::chrono::steady_clock::time_point steady_now() const override { return manual.steady_now(); }
    void set_unix_seconds(std::int64_t s) { manual.set_unix_seconds(s); }
    void advance(std::chrono::nanoseconds by) { manual.advance(by); }
    mutable ManualClock manual;
};

class StateFolderTest : public ::testing::Test {
protected:
    StateFolderTest() : roots_(temp_.path()) {
        std::filesystem::create_directories(temp_.path() / "program-data");
        services.keys = &keys;
        services.log = &log;
        services.files = &files;
        services.clock = &clock;
    }

    std::filesystem::path program_data() const { return temp_.path() / "program-data"; }
    std::filesystem::path current() const { return program_data() / "VelmoraHost"; }
    std::filesystem::path former() const { return program_data() / "OlvenarHost"; }
    std::string events() const {
        std::error_code ec;
        return std::filesystem::exists(log.path(), ec) ? read_text_file(log.path()) : std::string();
    }
    state::HostStorage open() {
        auto s = state::open_host_storage(false, services);
        if (!s) throw std::runtime_error(s.error().chain());
        return *s;
    }

    TempDir temp_;
    paths::ScopedRoots roots_;

public:
    MemoryKeyStore keys;
    platform::FileEventLog log{temp_.path() / "events.log"};
    FaultyFiles files;
    SteppingClock clock;
    state::Services services;
};

}  // namespace velmora::test
