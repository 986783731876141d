// Every test program has a system configuration folder of its own, empty unless a test plants
// something there: the machine's development trust file (which scripts/run.sh writes while it
// runs) and its registry are never read by a test that did not plant them, so the tests and a
// run of the system can go on at the same time.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "engine/paths/paths.hpp"

namespace {

class OwnSystemConfig {
public:
    OwnSystemConfig() {
        std::error_code ec;
        std::string pattern = (std::filesystem::temp_directory_path(ec) / "velmora-test-config-XXXXXX").string();
        if (ec) pattern = "/tmp/velmora-test-config-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder_ = pattern;
        velmora::paths::set_machine_system_config(folder_);
    }
    ~OwnSystemConfig() {
        // A forked child that ends through exit() leaves its parent's folder alone.
        if (::getpid() != owner_) return;
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
    OwnSystemConfig(const OwnSystemConfig&) = delete;
    OwnSystemConfig& operator=(const OwnSystemConfig&) = delete;

private:
    pid_t owner_ = ::getpid();
    std::filesystem::path folder_;
};

const OwnSystemConfig own_system_config;

}  // namespace
