#pragma once
// The test's own systemd-logind on a private bus, with sessions it restores from records the test
// writes, each led by a process of the test's. Once they are restored, the least of a system
// manager joins the bus for what logind asks of one when a session ends: it stops the session's
// scope by ending its leader, tells logind the job is done, and reports the stopped unit inactive,
// so that logind drops the session as it does when a real scope stops. It starts only then: a
// manager that answered before would let logind drop every restored session at once. It starts
// no unit, so a shutdown logind schedules is never carried out.

#include <systemd/sd-bus.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/error.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::testing {

struct SeededSession {
    std::string name;  // logind's id
    std::uint32_t uid = 0;
    std::string user = "root";
    std::string session_class = "user";  // "user", "greeter", "lock-screen", "background"
    std::string state = "active";        // "closing" restores a session on its way out
};

class SeededLogind {
public:
    static Result<std::unique_ptr<SeededLogind>> start(const std::vector<SeededSession>& sessions) {
        char pattern[] = "/tmp/velmora-logind-XXXXXX";
        if (::mkdtemp(pattern) == nullptr) return fail_errno("mkdtemp");
        std::unique_ptr<SeededLogind> l(new SeededLogind(pattern));
        const std::filesystem::path& dir = l->dir_.path;
        std::map<std::uint32_t, std::pair<std::string, std::string>> users;  // uid → user, its session names
        for (const SeededSession& s : sessions) {
            auto leader = Daemon::start({"/bin/sleep", "600"}, {}, dir / ("leader-" + s.name + ".log"));
            if (!leader) return fail(std::move(leader.error()));
            write_text_file(dir / "logind" / "sessions" / s.name,
                            "# This is private data. Do not parse.\nUID=" + std::to_string(s.uid) + "\nUSER=" + s.user +
                                "\nREALTIME=1\nMONOTONIC=1\nSTATE=" + s.state + "\nACTIVE=1\nCLASS=" + s.session_class +
                                "\nTYPE=x11\nREMOTE=0\n"
                                "SCOPE=session-" + s.name + ".scope\nLEADER=" + std::to_string(leader->pid()) + "\n");
            l->leaders_.emplace(s.name, std::move(*leader));
            auto& [user, names] = users[s.uid];
            user = s.user;
            names += (names.empty() ? "" : " ") + s.name;
        }
        for (const auto& [uid, user] : users)
            write_text_file(dir / "logind" / "users" / std::to_string(uid),
                            "NAME=" + user.first + "\nSTATE=active\nSTOPPING=no\nRUNTIME=/run/user/" +
                                std::to_string(uid) + "\nSLICE=user-" + std::to_string(uid) + ".slice\nSERVICE=user@" +
                                std::to_string(uid) + ".service\nREALTIME=1\nMONOTONIC=1\nSESSIONS=" + user.second +
                                "\n");
        std::filesystem::create_directories(dir / "logind" / "sessions");
        std::filesystem::create_directories(dir / "logind" / "users");
        l->address_ = "unix:path=" + (dir / "system-bus").string();
        auto bus_daemon = start_dbus(dir, "system", dir / "system-bus");
        if (!bus_daemon) return fail(std::move(bus_daemon.error()));
        l->bus_daemon_ = std::make_unique<Daemon>(std::move(*bus_daemon));
        auto logind = start_logind(dir, l->address_,
                                   {{(dir / "logind" / "sessions").string(), "/run/systemd/sessions"},
                                    {(dir / "logind" / "users").string(), "/run/systemd/users"}});
        if (!logind) return fail(std::move(logind.error()));
        l->logind_ = std::make_unique<Daemon>(std::move(*logind));
        auto client = connect_bus(l->address_);
        if (!client) return fail(std::move(client.error()));
        l->client_ = std::move(*client);
        // logind restores the records after it owns its name.
        auto restored = l->logind_->wait_until(
            [&] {
                auto names = l->session_names();
                return names && std::all_of(sessions.begin(), sessions.end(), [&](const SeededSession& s) {
                           return std::find(names->begin(), names->end(), s.name) != names->end();
                       });
            },
            "the seeded sessions restored");
        if (!restored) return fail(std::move(restored.error()));
        if (auto served = l->serve_manager(); !served) return fail(std::move(served.error()));
        return l;
    }

    ~SeededLogind() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

    const std::string& bus_address() const { return address_; }
    sd_bus* bus() { return client_.get(); }
    std::string logind_output() const { return logind_ ? logind_->output() : std::string(); }

    // The ids of logind's sessions.
    Result<std::vector<std::string>> session_names() {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_call_method(client_.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "ListSessions", &error, &reply, "");
        sd_bus_error_free(&error);
        if (r < 0) return fail(Error::platform("ListSessions failed", -r));
        std::vector<std::string> names;
        r = sd_bus_message_enter_container(reply, 'a', "(susso)");
        while (r > 0) {
            const char *id = nullptr, *user = nullptr, *seat = nullptr, *path = nullptr;
            std::uint32_t uid = 0;
            r = sd_bus_message_read(reply, "(susso)", &id, &uid, &user, &seat, &path);
            if (r > 0) names.emplace_back(id);
        }
        sd_bus_message_unref(reply);
        if (r < 0) return fail(Error::platform("ListSessions could not be read", -r));
        return names;
    }

    // Whether logind no longer lists the session, within ten seconds.
    bool ended(const std::string& name) {
        return eventually([&] {
            auto names = session_names();
            return names && std::find(names->begin(), names->end(), name) == names->end();
        });
    }

    // "unit mode" of every StopUnit the manager was asked, oldest first.
    std::vector<std::string> stopped_units() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    bool leader_running(const std::string& name) const {
        std::lock_guard lock(mutex_);
        auto it = leaders_.find(name);
        return it != leaders_.end() && it->second.pid() > 0;
    }

private:
    struct Folder {
        std::filesystem::path path;
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };

    explicit SeededLogind(std::filesystem::path dir) : dir_{std::move(dir)} {}

    static SeededLogind& self(void* userdata) { return *static_cast<SeededLogind*>(userdata); }

    static int stop_unit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        const char* unit = nullptr;
        const char* mode = nullptr;
        if (const int r = sd_bus_message_read(m, "ss", &unit, &mode); r < 0) return r;
        SeededLogind& l = self(userdata);
        const std::string name(unit);
        std::uint32_t job = 0;
        {
            std::lock_guard lock(l.mutex_);
            l.stopped_.push_back(name + " " + mode);
            l.inactive_.push_back(name);
            job = static_cast<std::uint32_t>(l.stopped_.size());
            if (name.starts_with("session-") && name.ends_with(".scope"))
                if (auto it = l.leaders_.find(name.substr(8, name.size() - 14)); it != l.leaders_.end())
                    it->second.stop();
        }
        const std::string path = "/org/freedesktop/systemd1/job/" + std::to_string(job);
        if (const int r = sd_bus_reply_method_return(m, "o", path.c_str()); r < 0) return r;
        // After the reply, which tells logind which job to wait for.
        return sd_bus_emit_signal(sd_bus_message_get_bus(m), "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                  "JobRemoved", "uoss", job, path.c_str(), unit, "done");
    }

    // Properties.Get of a unit: ActiveState "inactive" once it was stopped, else "active".
    static int unit_property(sd_bus_message* m, void* userdata, sd_bus_error*) {
        if (!sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) return 0;
        char* unit = nullptr;
        if (sd_bus_path_decode(sd_bus_message_get_path(m), "/org/freedesktop/systemd1/unit", &unit) <= 0) return 0;
        const std::string name(unit);
        std::free(unit);
        SeededLogind& l = self(userdata);
        bool inactive = false;
        {
            std::lock_guard lock(l.mutex_);
            inactive = std::find(l.inactive_.begin(), l.inactive_.end(), name) != l.inactive_.end();
        }
        return sd_bus_reply_method_return(m, "v", "s", inactive ? "inactive" : "active");
    }

    Status serve_manager() {
        static const sd_bus_vtable manager[] = {
            SD_BUS_VTABLE_START(0),
            SD_BUS_METHOD("StopUnit", "ss", "o", stop_unit, SD_BUS_VTABLE_UNPRIVILEGED),
            SD_BUS_VTABLE_END};
        auto bus = connect_bus(address_);
        if (!bus) return fail(std::move(bus.error()));
        manager_bus_ = std::move(*bus);
        sd_bus* b = manager_bus_.get();
        int r = sd_bus_add_object_vtable(b, nullptr, "/org/freedesktop/systemd1", "org.freedesktop.systemd1.Manager",
                                         manager, this);
        if (r >= 0) r = sd_bus_add_fallback(b, nullptr, "/org/freedesktop/systemd1/unit", unit_property, this);
        if (r >= 0) r = sd_bus_request_name(b, "org.freedesktop.systemd1", 0);
        if (r < 0) return fail(Error::platform("Could not serve the system manager's stand-in", -r));
        thread_ = std::thread([this] {
            while (!stop_) {
                const int processed = sd_bus_process(manager_bus_.get(), nullptr);
                if (processed < 0) return;
                if (processed == 0) sd_bus_wait(manager_bus_.get(), 50'000);
            }
        });
        return {};
    }

    Folder dir_;
    mutable std::mutex mutex_;
    std::map<std::string, Daemon> leaders_;
    std::unique_ptr<Daemon> bus_daemon_;
    std::unique_ptr<Daemon> logind_;
    std::string address_;
    BusPtr client_;
    BusPtr manager_bus_;
    std::vector<std::string> stopped_;
    std::vector<std::string> inactive_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace velmora::testing
