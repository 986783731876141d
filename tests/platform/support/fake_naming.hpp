/*
 * Answers hostname and realm requests from one sd-bus connection to a bus daemon started for the
 * test. The start step connects, registers the objects and takes the names on the caller's thread,
 * then leaves the connection to a background thread that processes requests until destruction or a
 * bus error. Recorded names and the refusal text pass between that thread and the test under one
 * mutex. The realmd mode and the configured value are set before the thread exists and not changed
 * afterwards, so the handlers read them without the lock.
 */
#pragma once
// A fake systemd-hostnamed and realmd on a private system bus, so that the PC-rename layer is
// exercised over D-Bus without the machine ever being renamed: the static host names it was
// asked for are recorded; realmd lists one realm whose Configured property the test sets, or is
// absent from the bus, or fails every question.

#include <systemd/sd-bus.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::testing {

enum class FakeRealmd { absent, listing, failing };

class FakeNaming {
public:
    // The bus, then the services' thread, which owns their names before this returns.
    static Result<std::unique_ptr<FakeNaming>> start(const std::filesystem::path& dir, FakeRealmd realmd,
                                                     std::string configured = {}) {
        const auto socket = dir / "naming-bus";
        auto bus_daemon = start_dbus(dir, "system", socket);
        if (!bus_daemon) return fail(std::move(bus_daemon.error()));
        // The object stays at one heap address from here on, which matters because sd-bus and the
        // thread both keep a raw pointer to it.
        std::unique_ptr<FakeNaming> fake(new FakeNaming(std::move(*bus_daemon), "unix:path=" + socket.string()));
        fake->realmd_ = realmd;
        fake->configured_ = std::move(configured);
        auto bus = connect_bus(fake->address_);
        if (!bus) return fail(std::move(bus.error()));
        fake->bus_ = std::move(*bus);
        if (auto served = fake->serve(); !served) return fail(std::move(served.error()));
        fake->thread_ = std::thread([f = fake.get()] { f->run(); });
        return fake;
    }
    // A start that failed early destroys an object whose thread never ran, hence the joinable
    // check. Joining here, before any member is destroyed, keeps the loop from touching a released
    // bus.
    ~FakeNaming() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    const std::string& bus_address() const { return address_; }
    // The names SetStaticHostname was called with, oldest first.
    std::vector<std::string> static_names() const {
        std::lock_guard lock(mutex_);
        return names_;
    }
    // Every later SetStaticHostname fails with this D-Bus error message.
    void refuse_renames(std::string message) {
        // An empty message lifts the refusal, because the handler takes empty to mean that renames
        // are accepted.
        std::lock_guard lock(mutex_);
        refusal_ = std::move(message);
    }

private:
    FakeNaming(Daemon bus_daemon, std::string address) : bus_daemon_(std::move(bus_daemon)), address_(std::move(address)) {}

    static FakeNaming& self(void* userdata) { return *static_cast<FakeNaming*>(userdata); }

    // Runs on the service thread. A refused name is not recorded, so the list holds just the
    // accepted calls, repeats included. A negative return becomes the D-Bus error reply.
    static int set_static_hostname(sd_bus_message* m, void* userdata, sd_bus_error* error) {
        const char* name = nullptr;
        int interactive = 0;
        if (const int r = sd_bus_message_read(m, "sb", &name, &interactive); r < 0) return r;
        FakeNaming& f = self(userdata);
        {
            std::lock_guard lock(f.mutex_);
            if (!f.refusal_.empty()) return sd_bus_error_set(error, SD_BUS_ERROR_ACCESS_DENIED, f.refusal_.c_str());
            // The string read from the message belongs to the message, so a copy is stored.
            f.names_.emplace_back(name);
        }
        return sd_bus_reply_method_return(m, "");
    }
    static int realms(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                      sd_bus_error* error) {
        if (self(userdata).realmd_ == FakeRealmd::failing)
            return sd_bus_error_set(error, SD_BUS_ERROR_FAILED, "realmd is broken");
        // An array is appended as its element count, then its elements: 1 and one path, which must
        // match the path where the realm object is registered.
        return sd_bus_message_append(reply, "ao", 1, "/org/freedesktop/realmd/Sssd/example_com");
    }
    static int configured(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* userdata,
                          sd_bus_error*) {
        return sd_bus_message_append(reply, "s", self(userdata).configured_.c_str());
    }

    Status serve() {
        // The tables are static because sd-bus keeps pointing to them after registration.
        static const sd_bus_vtable hostname[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("SetStaticHostname", "sb", "", set_static_hostname, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        static const sd_bus_vtable provider[] = {SD_BUS_VTABLE_START(0),
                                                 SD_BUS_PROPERTY("Realms", "ao", realms, 0, 0), SD_BUS_VTABLE_END};
        static const sd_bus_vtable realm[] = {SD_BUS_VTABLE_START(0),
                                              SD_BUS_PROPERTY("Configured", "s", configured, 0, 0), SD_BUS_VTABLE_END};
        sd_bus* b = bus_.get();
        int r = sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/hostname1", "org.freedesktop.hostname1",
                                         hostname, this);
        // The name is taken after its object is registered, so a client that sees the name finds
        // the object behind it. Each step runs only if the last gave no negative result.
        if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.hostname1", 0);
        if (r >= 0 && realmd_ != FakeRealmd::absent) {
            r = sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/realmd", "org.freedesktop.realmd.Provider",
                                         provider, this);
            if (r >= 0)
                r = sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/realmd/Sssd/example_com",
                                             "org.freedesktop.realmd.Realm", realm, this);
            if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.realmd", 0);
        }
        if (r < 0) return fail(Error::platform("Could not serve the fake naming services", -r));
        return {};
    }
    void run() {
        while (!stop_) {
            const int r = sd_bus_process(bus_.get(), nullptr);
            if (r < 0) return;
            // Zero means nothing was left to process, so the loop sleeps for up to 50,000
            // microseconds. Destruction therefore waits about 50 ms at most for an idle loop to
            // notice the stop flag.
            if (r == 0) sd_bus_wait(bus_.get(), 50'000);
        }
    }

    // Declared before the connection, so it is destroyed after it.
    Daemon bus_daemon_;
    std::string address_;
    BusPtr bus_;
    FakeRealmd realmd_ = FakeRealmd::absent;
    std::string configured_;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::string refusal_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velmora::testing
