/*
 * Switches on two independent reporters from one settings struct: a given folder installs the
 * panic hook, a given queue the fatal-signal handler.
 */
#include "platform/crash_signals/crash_reporting.hpp"

#include "engine/crash_report/panic_hook.hpp"
#include "platform/crash_signals/fatal_signals.hpp"
#include "platform/secure_store/key_files.hpp"

namespace velmora::platform {

void install_crash_reporting(const CrashReporting& reporting) {
    if (reporting.folder) {
        static FileKeyStore* keys = new FileKeyStore;  // the hook seals with it until the process ends
        crash_report::install_panic_hook(reporting.program, reporting.version, *reporting.folder, *keys);
    }
    // The views are copied into strings because the installer reads them through c_str(), which
    // needs a terminating zero.
    if (reporting.queue) {
        (void)install_fatal_signal_handler(
            {*reporting.queue, std::string(reporting.executable), std::string(reporting.version)});
    }
}

}  // namespace velmora::platform
