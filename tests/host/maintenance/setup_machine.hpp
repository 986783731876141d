#pragma once
// What the Maintenance service's move steps stand on in a test: the relocation machine over the
// supervising service backend, with a clock that moves only when a wait sleeps (two hundred
// times as fast as real time across the service control's pauses), the event log
// kept as a list of texts, and the machine's folders in temporary roots.

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/paths/paths.hpp"
#include "host/relocation/steps.hpp"
#include "platform/secure_store/key_files.hpp"
#include "platform/services/supervisor.hpp"
#include "support/process.hpp"

namespace velmora::test {

class RecordedEvents final : public audit::EventLog {
public:
    Status write(const audit::EventRecord& event) override {
        std::lock_guard lock(mutex_);
        if (refuse_) return fail("The event log is full");
        texts_.emplace_back(event.message);
        return {};
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(mutex_);
        return texts_;
    }
    void refuse(bool on) {
        std::lock_guard lock(mutex_);
        refuse_ = on;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> texts_;
    bool refuse_ = false;
};

class SetupMachine {
public:
    SetupMachine() {
        ::chmod(dir.path().c_str(), 0755);
        for (auto sub : {"program-data", "program-files", "system-config", "system", "run"}) {
            std::filesystem::create_directories(dir.path() / sub);
            ::chmod((dir.path() / sub).c_str(), 0755);
        }
        safe.registry = &registry;
        safe.clock = &clock;
        safe.log = &log;
        safe.embedded = false;
        machine = std::make_unique<relocation::Machine>(control, registry, log, safe);
        machine->state.keys = &keys;
        machine->state.clock = &clock;
        machine->lock.file = dir.path() / "run" / "velmora" / "relocation.lock";
        machine->lock.clock = &clock;
        machine->lock.sleep = [this](std::chrono::milliseconds d) { clock.advance(d); };
        machine->version = "0.49.5";
        machine->legacy_program = true;
    }

    TempDir dir;
    paths::ScopedRoots roots{dir.path()};
    ManualClock clock;
    platform::SupervisedServiceManager services;
    // A pause of the service control lets the processes it waits for run a little: a two
    // hundredth of it really passes.
    installer::ServiceControl control{services, clock, [this](std::chrono::milliseconds d) {
                                          std::this_thread::sleep_for(d / 200);
                                          clock.advance(d);
                                      }};
    registry::Store registry;
    RecordedEvents log;
    safemode::System safe;
    platform::FileKeyStore keys;
    std::unique_ptr<relocation::Machine> machine;
};

}  // namespace velmora::test
