// Ctrl+Alt+Delete: the policy value read from the registry store's real hive, the order of the
// checks, the console path on a thread of its own with its second target check, the other
// sessions' path, and the lock seen on a real logind of the test's own.

#include "host/worker/secure_attention.hpp"

#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/paths/paths.hpp"
#include "host/os/windows_target.hpp"
#include "platform/registry/machine_settings.hpp"
#include "platform/registry/values.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::os {
namespace {

constexpr std::string_view kEnded = "Selected Windows session ended";

// The session table in a file of the test's own. With `ends_elsewhere`, a query from any
// other thread than the test's finds no session left.
class Table final : public SessionProvider {
public:
    explicit Table(std::vector<SessionRecord> records) : file_(dir_ / "sessions") {
        EXPECT_TRUE(SessionTableProvider::write(file_, records));
    }
    Result<std::vector<SessionRecord>> sessions() override {
        ++queries;
        auto all = SessionTableProvider(file_).sessions();
        if (all && ends_elsewhere && std::this_thread::get_id() != owner_) all->clear();
        return all;
    }
    std::atomic<int> queries = 0;
    bool ends_elsewhere = false;

private:
    test::TempDir dir_;
    std::filesystem::path file_;
    std::thread::id owner_ = std::this_thread::get_id();
};

SessionRecord user_session(std::uint32_t id, bool console) {
    SessionRecord r;
    r.id = id;
    r.name = std::to_string(id);
    r.uid = 65534;
    r.active = true;
    r.console = console;
    r.display = ":" + std::to_string(id);
    r.runtime_dir = "/run/user/65534";
    r.created_us = 1'700'000'000'000'000ULL + id;
    r.user_name = "person";
    return r;
}

// HKLM of a registry store in the test's folder, and a count of the policy reads.
class Policy final : public config::MachineSettings {
public:
    Policy() : roots_(dir_.path()) { ::chmod(dir_.path().c_str(), 0755); }
    void set(std::optional<std::uint32_t> value, std::uint32_t type = registry::kRegDword) {
        registry::Key key;
        std::uint32_t made = 0;
        ASSERT_EQ(store_.create_key(registry::Store::predefined(registry::Predefined::local_machine), kSasPolicyKey,
                                    registry::kRead | registry::kSetValue, key, made),
                  registry::kSuccess);
        if (!value) {
            (void)store_.delete_value(key, kSasPolicyValue);
            return;
        }
        std::string data(4, '\0');
        std::memcpy(data.data(), &*value, 4);
        // A text value holds the number as its digits, as an administrator might type it.
        if (type == registry::kRegSz) data = registry::reg_sz_bytes(std::u16string(1, u'0' + *value));
        ASSERT_EQ(store_.set_value(key, kSasPolicyValue, type, data), registry::kSuccess);
    }
    std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) const override {
        ++reads;
        return settings_.read_dword(key, name);
    }
    std::optional<std::u16string> read_text(std::string_view key, std::string_view name,
                                            std::size_t capacity) const override {
        return settings_.read_text(key, name, capacity);
    }
    mutable std::atomic<int> reads = 0;

private:
    test::TempDir dir_;
    paths::ScopedRoots roots_;
    registry::Store store_;
    registry::RegistryMachineSettings settings_{store_};
};

Status as_service() { return {}; }

class CtrlAltDelete : public ::testing::Test {
protected:
    CtrlAltDelete() : dir_(), no_bus_("unix:path=" + (dir_ / "no-bus").string()) {}

    security::WindowsTarget target_of(Table& table, std::uint32_t id) {
        auto target = windows_target_of_session(table, id);
        EXPECT_TRUE(target) << target.error().chain();
        return target ? *target : security::WindowsTarget{};
    }
    std::string send(Table& table, security::WindowsTarget target, std::string bus = {}) {
        const SecureAttention system{table, policy, bus.empty() ? no_bus_ : bus, as_service};
        auto r = send_ctrl_alt_delete(system, std::move(target));
        return r ? std::string("ok") : r.error().message();
    }

    test::TempDir dir_;
    std::string no_bus_;  // where no logind answers: a lock that was tried fails there
    Policy policy;
};

TEST(SasPolicy, OnlyOneAndThreeAllow) {
    for (const auto& [value, allows] : std::vector<std::pair<std::optional<std::uint32_t>, bool>>{
             {std::nullopt, false}, {0u, false}, {1u, true}, {2u, false}, {3u, true}, {7u, false}})
        EXPECT_EQ(sas_policy_allows(value), allows) << (value ? std::to_string(*value) : "absent");
}

TEST_F(CtrlAltDelete, TheConsolePolicyValueFromTheRegistryStore) {
    Table table({user_session(2, true)});
    const auto target = target_of(table, 2);
    struct Row {
        std::optional<std::uint32_t> value;
        std::uint32_t type;
        bool sent;
    };
    for (const Row& row : {Row{std::nullopt, registry::kRegDword, false}, Row{0, registry::kRegDword, false},
                           Row{1, registry::kRegDword, true}, Row{2, registry::kRegDword, false},
                           Row{3, registry::kRegDword, true}, Row{3, registry::kRegBinary, false},
                           Row{1, registry::kRegSz, false}}) {
        policy.set(row.value, row.type);
        const std::string got = send(table, target);
        // Sent: the lock was tried, on a bus where nobody answers.
        if (row.sent)
            EXPECT_NE(got, kSasPolicyRefused) << (row.value ? *row.value : 99);
        else
            EXPECT_EQ(got, kSasPolicyRefused) << (row.value ? *row.value : 99);
        EXPECT_NE(got, "ok");
    }
}

TEST_F(CtrlAltDelete, AnEndedTargetFailsBeforeThePolicyIsRead) {
    Table table({user_session(2, true)});
    const auto target = target_of(table, 2);
    Table ended({});
    EXPECT_EQ(send(ended, target), kEnded);
    EXPECT_EQ(policy.reads, 0);
}

TEST_F(CtrlAltDelete, OutsideTheServiceNothingIsChecked) {
    Table table({user_session(2, true)});
    const auto target = target_of(table, 2);
    table.queries = 0;
    const SecureAttention system{table, policy, no_bus_,
                                 [] { return Status(fail("This operation requires the installed LocalSystem service")); }};
    auto r = send_ctrl_alt_delete(system, target);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "This operation requires the installed LocalSystem service");
    EXPECT_EQ(table.queries, 0);
    EXPECT_EQ(policy.reads, 0);
}

TEST_F(CtrlAltDelete, TheConsolePathChecksTheTargetAgainOnItsOwnThread) {
    policy.set(1);
    Table table({user_session(2, true)});
    const auto target = target_of(table, 2);
    // The session ends between the caller's check and the thread's.
    table.ends_elsewhere = true;
    EXPECT_EQ(send(table, target), kEnded);
    EXPECT_EQ(policy.reads, 1);
}

TEST_F(CtrlAltDelete, AnotherSessionGetsItsSecurityScreenWithoutThePolicy) {
    policy.set(0);
    Table table({user_session(2, true), user_session(5, false)});
    const auto target = target_of(table, 5);
    table.ends_elsewhere = true;  // nothing here runs on another thread
    const std::string got = send(table, target);
    EXPECT_NE(got, kSasPolicyRefused);
    EXPECT_NE(got, kEnded);
    EXPECT_NE(got, "ok");  // the lock was tried where no logind answers
    EXPECT_EQ(policy.reads, 0);
}

// A real logind on a bus of the test's own knows session "2"; the test listens for the
// session's Lock signal.
TEST_F(CtrlAltDelete, TheConsoleSessionIsLockedOnARealLogind) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind in a private mount namespace needs root";
    if (::access(testing::kLogind, X_OK) != 0) GTEST_SKIP() << testing::kLogind << " is not installed";
    testing::TempDir dir;
    auto leader = testing::Daemon::start({"/bin/sleep", "600"}, {}, dir / "leader.log");
    ASSERT_TRUE(leader.has_value()) << leader.error().chain();
    const auto binds = testing::write_logind_session(dir.path(), "2", leader->pid());
    const std::string bus_address = "unix:path=" + (dir / "system-bus").string();
    auto dbus = testing::start_dbus(dir.path(), "system", dir / "system-bus");
    ASSERT_TRUE(dbus.has_value()) << dbus.error().chain();
    auto logind = testing::start_logind(dir.path(), bus_address, binds);
    ASSERT_TRUE(logind.has_value()) << logind.error().chain();

    auto bus = testing::connect_bus(bus_address);
    ASSERT_TRUE(bus.has_value()) << bus.error().chain();
    struct Seen {
        int locks = 0;
        std::string path;
    } seen;
    sd_bus_slot* slot = nullptr;
    ASSERT_GE(sd_bus_match_signal(
                  bus->get(), &slot, nullptr, nullptr, "org.freedesktop.login1.Session", "Lock",
                  [](sd_bus_message* m, void* data, sd_bus_error*) {
                      auto& s = *static_cast<Seen*>(data);
                      ++s.locks;
                      s.path = sd_bus_message_get_path(m);
                      return 0;
                  },
                  &seen),
              0);
    // The match is in place on the bus before anything is sent.
    ASSERT_GE(sd_bus_call_method(bus->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "GetId", nullptr, nullptr, ""),
              0);

    policy.set(1);
    Table table({user_session(2, true)});
    // logind may take a moment to restore the session it found; the lock works once it has.
    std::string got;
    ASSERT_TRUE(logind
                    ->wait_until([&] { return (got = send(table, target_of(table, 2), bus_address)) == "ok"; },
                                 "session 2 locked")
                    .has_value())
        << got << "\n" << logind->output();
    ASSERT_TRUE(logind
                    ->wait_until(
                        [&] {
                            while (sd_bus_process(bus->get(), nullptr) > 0) {
                            }
                            return seen.locks > 0;
                        },
                        "the session's Lock signal")
                    .has_value());
    EXPECT_EQ(seen.path, "/org/freedesktop/login1/session/_32");
    sd_bus_slot_unref(slot);
}

}  // namespace
}  // namespace velmora::os
