#pragma once
// The system's crash report of this platform: a fatal signal (a null
// dereference, an abort, an illegal instruction) makes the process write a
// "Report.wer" folder into its account's report queue, in the form the crash
// report scan reads (UTF-16LE, APPCRASH, the program, its version, the
// faulting module and offset, and the exception code the other platform
// gives for the same fault). The handler then restores the default actions
// and raises the signal again, so the process ends as it would have.
//
// Everything the handler needs is prepared at installation; inside a fault it
// only formats into preallocated buffers and calls async-signal-safe
// functions (open, read, write, mkdir, rename, sigaction, nanosleep, raise).

#include <filesystem>
#include <optional>
#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform {

struct FatalSignalReports {
    std::filesystem::path queue;  // the report queue folder; made (with its parents) by the first report
    std::string executable;       // the name the reports are filed under: "Velmora-Viewer"
    std::string version;          // the program's version
};

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and SIGTRAP
// and an alternate signal stack for the calling thread. Once per process; a
// second call fails and changes nothing, as does a path or text that does not
// fit the prepared buffers. Nothing is written before a fault.
Status install_fatal_signal_handler(FatalSignalReports reports);

// Whether the handler is the action in force for `signal` (a sanitizer's
// runtime may keep its own).
bool fatal_signal_handler_active(int signal);

// The report queue of the account ("<local app data>/WER/ReportQueue"), and
// the machine's, where the service files its reports.
std::optional<std::filesystem::path> user_report_queue();
std::filesystem::path machine_report_queue();

// The code of the other platform's report for a fault of `signal` with the
// signal's `si_code`, as eight hexadecimal digits ("c0000005"); empty for a
// signal that is not handled.
const char* exception_code(int signal, int code) noexcept;

}  // namespace velmora::platform
