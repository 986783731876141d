// The installed service's own crash, reported: SIGSEGV reaches the running service, its fatal-signal
// handler writes the error report, systemd records the unit's failure in the namespace's journal,
// and the service's next start uploads both to the server.

#include "tests/host/installed_e2e/installed_session.hpp"

namespace velmora::main::installed_e2e {
namespace {

TEST_F(InstalledSession, AServiceKilledBySigsegvUploadsItsErrorReportAndTheUnitsFailureAtItsNextStart) {
    start_host();
    // The namespace's systemd logs to its console file unless told: the unit's failure is to reach
    // the journal the service reads, as on a real system.
    // systemd reaches the journal only once it has opened it, which its next message does: a
    // reload's, told again until the test sees systemd's records there, before the crash whose
    // records it must not lose.
    const bool journaled = NamespacedSystemd::eventually(40s, [&] {
        (void)systemd_->enter({"/usr/bin/systemd-analyze", "set-log-target", "journal"});
        (void)systemd_->systemctl({"daemon-reload"});
        std::this_thread::sleep_for(1s);
        return !systemd_->enter({"/usr/bin/journalctl", "_PID=1", "--no-pager", "-q", "-n", "1"}).out.empty();
    });
    ASSERT_TRUE(journaled) << "systemd's messages never reached the journal";
    ASSERT_EQ(systemd_->systemctl({"kill", "--signal=SIGSEGV", "--kill-whom=main", "VelmoraHost.service"}).exit_code, 0);
    // The unit fails and systemd starts it again after its restart delay, as the 7031 event says.
    ASSERT_TRUE(NamespacedSystemd::eventually(90s, [&] {
        return systemd_->property("VelmoraHost.service", "NRestarts") == "1" &&
               systemd_->property("VelmoraHost.service", "ActiveState") == "active";
    })) << unit_state();

    std::vector<crash_report::CrashSummary> reports;
    const auto has = [&](std::string_view kind, std::string_view exception) {
        return std::ranges::any_of(reports, [&](const crash_report::CrashSummary& s) {
            return s.kind == kind && s.exception == exception;
        });
    };
    const bool uploaded = NamespacedSystemd::eventually(90s, [&] {
        auto received = server_->crash_reports("development", host_);
        if (received) reports = std::move(*received);
        return has("windows-error-report", "0xc0000005") && has("windows-service-stop", "7031");
    });
    std::string listed;
    for (const auto& s : reports) listed += s.kind + " " + s.exception.value_or("-") + ": " + s.message + "\n";
    EXPECT_TRUE(uploaded) << listed << unit_state() << "\njournal:\n"
                          << systemd_->enter({"/usr/bin/journalctl", "--unit=VelmoraHost.service", "--no-pager", "-q"}).out;
    for (const auto& s : reports) {
        EXPECT_EQ(s.program, "host") << listed;
        EXPECT_EQ(s.os, "linux-x86_64") << listed;
    }
}

}  // namespace
}  // namespace velmora::main::installed_e2e
