#pragma once
// Installations under the former and the current names, served by a real systemd as PID 1 of
// namespaces of the test's own: the test service program in each program folder (its Host
// writes a real health record with the update hold), the Host state folder, registry and
// shortcuts in temporary roots, and waits that run (twenty times, unless a test says otherwise) faster
// than they count.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "engine/paths/paths.hpp"
#include "host/installer/services.hpp"
#include "host/installer/system_folder.hpp"
#include "host/maintenance/service_info.hpp"
#include "host/relocation/move.hpp"
#include "host/relocation/steps.hpp"
#include "host/state/state_files.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/registry/values.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/systemd_manager.hpp"
#include "support/namespaced_systemd.hpp"
#include "support/process.hpp"
#include "support/program_in_use.hpp"
#include "tests/host/relocation/faulty_services.hpp"

namespace velmora::relocation::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;
using platform::StartType;

// Steady time runs `speedup` times faster across each pause than the pause really sleeps; wall
// time is the machine's, shifted by `shift` (a clock set back or forward).
class FastClock final : public Clock {
public:
    std::chrono::system_clock::time_point system_now() const override {
        return std::chrono::system_clock::now() + std::chrono::seconds(shift.load());
    }
    std::chrono::steady_clock::time_point steady_now() const override {
        return std::chrono::steady_clock::now() + std::chrono::nanoseconds(gained_.load());
    }
    void pause(std::chrono::milliseconds d) {
        const auto real = d / speedup;
        std::this_thread::sleep_for(real);
        gained_ += std::chrono::duration_cast<std::chrono::nanoseconds>(d - real).count();
    }
    std::atomic<std::int64_t> shift{0};
    int speedup = 20;  // set before the clock is first used

private:
    std::atomic<std::int64_t> gained_{0};
};

class QuietBoot final : public safemode::BootSource {
public:
    std::string kernel_command_line() override { return "BOOT_IMAGE=/vmlinuz"; }
    std::int64_t seconds_since_boot() override { return 3600; }
};

inline std::string read_or_empty(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec) ? velmora::test::read_text_file(path) : std::string();
}

class MoveFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the Host's services and folders belong to root; these tests need root";
        auto started = velmora::test::NamespacedSystemd::start();
        if (!started) GTEST_SKIP() << "no systemd of our own here: " << started.error().message();
        systemd = std::move(*started);
        ::chmod(dir.path().c_str(), 0755);
        for (auto sub : {"program-data", "program-files", "system-config", "start-menu", "public-desktop", "system"}) {
            fs::create_directories(dir.path() / sub);
            ::chmod((dir.path() / sub).c_str(), 0755);
        }
        services = std::make_unique<platform::SystemdServiceManager>(systemd->places());
        faulty = std::make_unique<FaultyServices>(*services);
        control = std::make_unique<installer::ServiceControl>(*faulty, clock,
                                                              [this](std::chrono::milliseconds d) { clock.pause(d); });
        registry = std::make_unique<registry::Store>();
        safe.registry = registry.get();
        safe.boot = &boot;
        safe.clock = &clock;
        safe.log = &log;
        safe.embedded = false;
        machine = std::make_unique<Machine>(*control, *registry, log, safe);
        machine->state.keys = &keys;
        machine->state.clock = &clock;
        // The test program carries no publisher's signature; the check itself is subsystem 2's.
        machine->check_program = [this](const fs::path& p) -> Status {
            checked_programs.push_back(p);
            return {};
        };
        machine->lock.file = dir.path() / "run" / "relocation.lock";
        machine->lock.clock = &clock;
        machine->lock.sleep = [this](std::chrono::milliseconds d) { clock.pause(d); };
        machine->legacy_program = false;
    }

    fs::path folder(std::string_view name) const { return dir.path() / "program-files" / name; }
    fs::path host_program(const os::InstallNames& names) const {
        return folder(names.host_folder) / names.service_program;
    }
    fs::path maintenance_program(const os::InstallNames& names) const {
        return folder(names.maintenance_folder) / names.maintenance_program;
    }
    fs::path state_folder(const os::InstallNames& names) const { return dir.path() / "program-data" / names.state_folder; }

    // The test service program as `program`, in a folder of its own that only root may change.
    static void place_program(const fs::path& program, std::string_view behaviour = "health on\n") {
        fs::create_directories(program.parent_path());
        ::chmod(program.parent_path().c_str(), 0755);
        fs::copy_file(std::string(VELMORA_BINARY_DIR) + "/tests/velmora-test-service", program,
                      fs::copy_options::overwrite_existing);
        ::chmod(program.c_str(), 0755);
        velmora::test::write_text_file(program.parent_path() / "behaviour", behaviour);
    }
    // What the setup places of `names` before it installs: the test service program, and the
    // System folder's programs beside it.
    void place_setup_files(const os::InstallNames& names) const {
        place_program(host_program(names));
        const fs::path system = host_program(names).parent_path() / installer::kSystemSourceFolder;
        fs::remove_all(system);
        fs::copy(std::string(VELMORA_BINARY_DIR) + "/host/system", system, fs::copy_options::recursive);
    }
    void behave(const os::InstallNames& names, std::string_view behaviour) const {
        velmora::test::write_text_file(folder(names.host_folder) / "behaviour", behaviour);
    }
    // Registers the Host (or Maintenance) service of `names` with its full configuration and starts it.
    void register_service(const os::InstallNames& names, Which which, bool start = true,
                          StartType type = StartType::automatic) {
        auto definition = which == Which::host ? installer::host_service_info(names)
                                               : maintenance::maintenance_service_info(names);
        ASSERT_TRUE(definition) << definition.error().chain();
        definition->start_type = type;
        const auto configured = systemd->with_manager([&] { return installer::configure_service(*control, *definition); });
        ASSERT_TRUE(configured) << configured.error().chain();
        if (start) {
            const auto started = systemd->with_manager([&] { return platform::start_unless_running(*services, definition->service_name); });
            ASSERT_TRUE(started) << started.error().chain();
        }
    }
    // The Host state folder of `names` with an identity in it.
    void state_with_identity(const os::InstallNames& names, std::string_view identity = "identity") const {
        const auto path = state_folder(names);
        fs::create_directories(path);
        ::chmod(path.c_str(), 0700);
        velmora::test::write_text_file(path / state::kIdentityFile, identity);
        ::chmod((path / state::kIdentityFile).c_str(), 0600);
    }
    // A former installation: both programs placed and both services registered and running,
    // its state folder with an identity.
    void former_installation(bool with_maintenance = true) {
        place_program(host_program(os::kFormerNames));
        state_with_identity(os::kFormerNames);
        register_service(os::kFormerNames, Which::host);
        if (with_maintenance) {
            place_program(maintenance_program(os::kFormerNames), "");
            register_service(os::kFormerNames, Which::maintenance);
            ASSERT_TRUE(runs_within("OlvenarMaintenance", 60s));
        }
        ASSERT_TRUE(runs_within("OlvenarHost", 60s));
    }
    // The setup has placed the new program files.
    void new_files() const { place_program(host_program(os::kCurrentNames)); }

    // What the Safe Mode stand-in reports: OptionValue under SafeBoot\Option.
    void set_safe_mode_option(std::uint32_t value) const {
        registry::Key key;
        std::uint32_t disposition = 0;
        ASSERT_EQ(registry->create_key(registry::Store::predefined(registry::Predefined::local_machine),
                                       safemode::kOptionKey, registry::kSetValue | registry::kWow64_64Key, key,
                                       disposition),
                  registry::kSuccess);
        const std::string bytes(reinterpret_cast<const char*>(&value), 4);
        ASSERT_EQ(registry->set_value(key, "OptionValue", registry::kRegDword, bytes), registry::kSuccess);
    }
    std::optional<ServiceState> state_of(std::string_view name) {
        auto status = services->query_status(name);
        if (!status) return std::nullopt;
        return status->state;
    }
    bool registered(std::string_view name) { return services->query_config(name).has_value(); }
    std::optional<StartType> start_type(std::string_view name) {
        auto config = services->query_config(name);
        if (!config) return std::nullopt;
        return config->start_type;
    }
    bool runs_within(std::string_view name, std::chrono::milliseconds limit) {
        return velmora::test::NamespacedSystemd::eventually(limit, [&] {
            auto s = services->query_status(name);
            return s && s->state == ServiceState::running && s->process_id != 0;
        });
    }
    // Every service of `units` stopped (its processes killed) and deleted, and no program of
    // either names' installations still running, as a clean machine for the next case.
    void remove_services(std::initializer_list<const char*> units) {
        for (const char* unit : units) {
            (void)systemd->systemctl({"stop", "--no-block", std::string(unit) + ".service"});
            (void)systemd->systemctl({"kill", "-s", "KILL", std::string(unit) + ".service"});
            EXPECT_TRUE(velmora::test::NamespacedSystemd::eventually(
                30s, [&] { return state_of(unit) != ServiceState::running && state_of(unit) != ServiceState::stop_pending; }));
            (void)services->remove(unit);
        }
        // A stopped service's process can still run its program for a while (under the
        // sanitizers), and the next case's copy over it would fail as busy.
        for (const auto* names : {&os::kCurrentNames, &os::kFormerNames})
            for (const fs::path& program : {host_program(*names), maintenance_program(*names)})
                EXPECT_TRUE(velmora::test::NamespacedSystemd::eventually(
                    30s, [&] { return !velmora::test::program_in_use(program); }))
                    << program << " still runs";
    }
    std::optional<Relocation> journal() {
        auto read = read_journal(*machine);
        EXPECT_TRUE(read) << read.error().chain();
        return read ? *read : std::nullopt;
    }
    void write(const Relocation& j) { ASSERT_TRUE(write_journal(*machine, j)); }
    // The journal of a move that was undone for `reason`, its back-off cleared.
    void expect_rolled_back(const std::string& reason) {
        const auto j = journal();
        ASSERT_TRUE(j);
        EXPECT_EQ(j->phase, RelocationPhase::RolledBack);
        EXPECT_EQ(j->reason, reason);
        EXPECT_EQ(j->failed_undos, 0u);
        EXPECT_EQ(j->retry_after, std::nullopt);
    }
    std::string events() const { return read_or_empty(dir.path() / "events.log"); }
    std::string identity_in(const os::InstallNames& names) const {
        return read_or_empty(state_folder(names) / state::kIdentityFile);
    }
    std::uint64_t unix_now() const {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock.system_now().time_since_epoch()).count());
    }

    velmora::test::TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    std::unique_ptr<velmora::test::NamespacedSystemd> systemd;
    std::unique_ptr<platform::SystemdServiceManager> services;
    // What the code under test goes through: `services` itself until a test sets a fault.
    std::unique_ptr<FaultyServices> faulty;
    FastClock clock;
    std::unique_ptr<installer::ServiceControl> control;
    std::unique_ptr<registry::Store> registry;
    platform::FileEventLog log{dir.path() / "events.log"};
    QuietBoot boot;
    safemode::System safe;
    platform::FileKeyStore keys;
    std::unique_ptr<Machine> machine;
    std::vector<fs::path> checked_programs;
};

}  // namespace velmora::relocation::test
