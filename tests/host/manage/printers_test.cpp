// The printer list, queue clearing and the user's default: the rows over a scripted spooler, the
// spooler's own work against a cupsd of the test's own.

#include "host/manage/printers.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/paths/paths.hpp"
#include "engine/tools/run_tool.hpp"
#include "platform/printers/cups_spooler.hpp"
#include "host/manage/dispatch.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "tests/platform/support/jobs.hpp"
#include "tests/platform/support/cupsd.hpp"

namespace velmora::manage {
namespace {

using namespace platform;

std::string answer(const Result<json::Value>& r) { return r ? json::to_text(*r) : r.error().message(); }

std::string rows_text(const Result<std::vector<json::Value>>& rows) {
    if (!rows) return rows.error().message();
    return json::to_text(json::Value(json::Array(*rows)));
}

// A spooler that answers what the test set and records what it was asked.
class ScriptedSpooler final : public PrintSpooler {
public:
    Result<std::vector<SpoolerPrinter>> printers() override {
        if (list_error) return fail(*list_error);
        return queues;
    }
    Status purge(std::string_view name) override {
        purged.emplace_back(name);
        if (purge_error) return fail(*purge_error);
        return {};
    }
    Status print_test_page(std::string_view) override { return {}; }

    std::vector<SpoolerPrinter> queues;
    std::optional<Error> list_error;
    std::optional<Error> purge_error;
    std::vector<std::string> purged;
};

TEST(PrinterStatusText, BitsInOrder) {
    struct Case {
        std::uint32_t status;
        std::uint32_t attributes;
        std::string_view text;
    };
    const Case cases[] = {
        {0, 0, "Ready"},
        {0x1 | 0x10, 0, "Paused, Out of paper"},
        {0, kPrinterAttributeWorkOffline, "Offline"},
        {0x80, kPrinterAttributeWorkOffline, "Offline"},
        {0x2 | 0x400, kPrinterAttributeWorkOffline, "Error, Printing, Offline"},
        {0x4 | 0x8 | 0x100000, 0, "Deleting, Paper jam, Needs attention"},
        // Low on toner and out of toner are told apart.
        {0x20000, 0, "Toner low"},
        {0x40000, 0, "Out of toner"},
        {0x20000 | 0x40000, 0, "Toner low, Out of toner"},
        {0x200 | 0x800, 0, "Ready"},  // bits without a text
    };
    for (const Case& c : cases) EXPECT_EQ(printer_status_text(c.status, c.attributes), c.text) << c.status;
}

TEST(PrinterRows, RowsOfPrintersAndConnections) {
    ScriptedSpooler spooler;
    EXPECT_EQ(rows_text(printer_rows(spooler, std::nullopt, false)), "[]");

    spooler.queues = {
        {"office", "Generic PostScript", "socket://10.0.0.9", 0x1, 0, 2, ""},
        {"Far", "", "ipp://srv.example.net/printers/Far", 0, 0, 0, "srv.example.net"},
        {"Attic\x01Laser", "Raw", "usb://x", 0, kPrinterAttributeWorkOffline, 0, ""},
    };
    // The default in other letter case is still the default; a backslash sorts before letters.
    EXPECT_EQ(rows_text(printer_rows(spooler, std::string("OFFICE"), true)),
              R"([{"connection":true,"default":false,"driver":null,"jobs":null,"name":"\\\\srv.example.net\\Far",)"
              R"("port":null,"status":"Network connection"},)"
              R"({"connection":false,"default":false,"driver":"Raw","jobs":0,"name":"Attic Laser",)"
              R"("port":"usb://x","status":"Offline"},)"
              R"({"connection":false,"default":true,"driver":"Generic PostScript","jobs":2,"name":"office",)"
              R"("port":"socket://10.0.0.9","status":"Paused"}])");
    // Without a signed-in user there are no connections and no default.
    auto alone = printer_rows(spooler, std::nullopt, false);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->size(), 2u);
    // The connection is the default when lpoptions names its queue.
    auto far = printer_rows(spooler, std::string("far"), true);
    ASSERT_TRUE(far);
    EXPECT_EQ(json::to_text(*(*far)[0].find("default")), "true");

    auto names = installed_printer_names(spooler);
    ASSERT_TRUE(names);
    EXPECT_EQ(*names, (std::vector<std::string>{"office", "Attic\x01Laser"}));

    spooler.list_error = Error("CUPS did not list its printers");
    EXPECT_EQ(rows_text(printer_rows(spooler, std::nullopt, true)), "CUPS did not list its printers");
}

TEST(PrinterRows, FirstHundredByName) {
    ScriptedSpooler spooler;
    for (int i = 149; i >= 0; --i) {
        char name[16];
        std::snprintf(name, sizeof name, "P%03d", i);
        spooler.queues.push_back({name, "", "", 0, 0, 0, ""});
    }
    auto rows = printer_rows(spooler, std::nullopt, true);
    ASSERT_TRUE(rows);
    ASSERT_EQ(rows->size(), 100u);
    EXPECT_EQ(json::to_text(*rows->front().find("name")), R"("P000")");
    EXPECT_EQ(json::to_text(*rows->back().find("name")), R"("P099")");
}

TEST(ClearPrintQueue, RefusalsAndFailures) {
    ScriptedSpooler spooler;
    spooler.queues = {{"Office", "", "", 0, 0, 3, ""}};
    EXPECT_EQ(answer(clear_print_queue(spooler, "\\\\srv\\Office")),
              "A network printer's queue is cleared on its print server");
    EXPECT_EQ(answer(clear_print_queue(spooler, "Nowhere")), "No printer with that name is installed on this PC");
    EXPECT_TRUE(spooler.purged.empty());
    EXPECT_EQ(answer(clear_print_queue(spooler, "office")), R"({"cleared":true})");
    spooler.purge_error = Error("CUPS did not cancel the jobs of Office: Forbidden");
    const auto failed = clear_print_queue(spooler, "Office");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain(), "Windows could not clear the queue: CUPS did not cancel the jobs of Office: Forbidden");
    EXPECT_EQ(spooler.purged, (std::vector<std::string>{"office", "Office"}));
}

using PrintersOnCupsd = testing::CupsdTest;

TEST_F(PrintersOnCupsd, ClearsAQueue) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Held", /*stopped=*/true)));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("Held")));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("Held")));
    EXPECT_NE(rows_text(printer_rows(*spooler_, std::nullopt, false)).find(R"("jobs":2)"), std::string::npos);
    EXPECT_EQ(answer(clear_print_queue(*spooler_, "held")), R"({"cleared":true})");
    EXPECT_EQ(rows_text(printer_rows(*spooler_, std::nullopt, false)),
              R"([{"connection":false,"default":false,"driver":"Local Raw Printer","jobs":0,"name":"Held",)"
              R"("port":"testfile:/Held","status":"Paused"}])");
    EXPECT_EQ(answer(clear_print_queue(*spooler_, "Gone")), "No printer with that name is installed on this PC");
}

// The default goes into the user's lpoptions, keeping what the file held for other printers.
TEST_F(PrintersOnCupsd, SetsTheUsersDefault) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Attic")));
    const std::filesystem::path home = dir_ / "home";
    testing::write_text_file(home / ".cups/lpoptions", "Default Attic media=a4\nDest Office sides=two-sided\n");
    EXPECT_EQ(answer(set_default_printer(*spooler_, home, "office")), R"({"default":"office"})");
    EXPECT_EQ(test::read_text_file(home / ".cups/lpoptions"), "Dest Attic media=a4\nDefault Office sides=two-sided\n");
    EXPECT_EQ(*tools::default_printer(home), "Office");
    auto rows = printer_rows(*spooler_, *tools::default_printer(home), false);
    ASSERT_TRUE(rows);
    EXPECT_EQ(json::to_text(*(*rows)[1].find("default")), "true");

    const std::filesystem::path fresh = dir_ / "fresh";
    std::filesystem::create_directories(fresh);
    EXPECT_EQ(answer(set_default_printer(*spooler_, fresh, "Attic")), R"({"default":"Attic"})");
    EXPECT_EQ(test::read_text_file(fresh / ".cups/lpoptions"), "Default Attic\n");

    const auto unknown = set_default_printer(*spooler_, fresh, "Nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().message().starts_with("Windows could not make Nowhere the default printer: "))
        << unknown.error().message();
}

// The System folder's rundll32.exe queues the test page on the printer a name or a connection's
// path stands for.
TEST_F(PrintersOnCupsd, TheTestPageProgram) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    ASSERT_TRUE(testing::succeeded(cupsd_->add_queue("Remote", "ipp://far.example.net/printers/R", /*stopped=*/true)));
    const std::string program = std::string(VELMORA_BINARY_DIR) + "/host/system/rundll32.exe";
    const std::string server = "CUPS_SERVER=" + cupsd_->socket().string();
    const auto run = [&](std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/env", server, program});
        return test::run_process(args);
    };
    const auto local = run({"printui.dll,PrintUIEntry", "/k", "/q", "/n", "office"});
    EXPECT_EQ(local.exit_code, 0) << local.err;
    const auto remote = run({"printui.dll,PrintUIEntry", "/k", "/n", "\\\\FAR.example.net\\Remote"});
    EXPECT_EQ(remote.exit_code, 0) << remote.err;
    auto rows = printer_rows(*spooler_, std::nullopt, true);
    ASSERT_TRUE(rows);
    EXPECT_EQ(json::to_text(*(*rows)[0].find("name")), R"("\\\\far.example.net\\Remote")");
    auto queues = spooler_->printers();
    ASSERT_TRUE(queues);
    ASSERT_NE(find_printer(*queues, "remote"), nullptr);
    EXPECT_EQ(find_printer(*queues, "remote")->jobs, 1u);

    const auto out = cupsd_->output_of("Office");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (!(std::filesystem::exists(out) && test::read_text_file(out).find("%%EOF") != std::string::npos) &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(test::read_text_file(out).find("(Printer: Office)"), std::string::npos);

    EXPECT_EQ(run({"printui.dll,PrintUIEntry", "/k", "/n", "Nowhere"}).exit_code, 1);
    EXPECT_EQ(run({"shell32.dll,Control_RunDLL"}).exit_code, 2);
    EXPECT_EQ(run({"printui.dll,PrintUIEntry", "/n", "Office"}).exit_code, 2);
}

// The service's printer requests through its dispatcher, on the spooler libcups is pointed at.
TEST_F(PrintersOnCupsd, ThroughTheServiceDispatcher) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Held", /*stopped=*/true)));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("Held")));
    const test::ScopedEnv server("CUPS_SERVER", cupsd_->socket().string());
    std::vector<std::string> answers;
    // libcups reads its server once per thread.
    std::thread([&answers] {
        ManageState state(0);
        for (const Request& r : {Request{op::PrinterList{}}, Request{op::PrinterTestPage{"Nowhere"}},
                                 Request{op::PrinterClearQueue{"\\\\srv\\Held"}}, Request{op::PrinterClearQueue{"held"}},
                                 Request{op::PrinterList{}}})
            answers.push_back(answer(dispatch_service_request(state, r)));
    }).join();
    ASSERT_EQ(answers.size(), 5u);
    EXPECT_NE(answers[0].find(R"({"items":[{"connection":false,"default":false,)"), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find(R"("jobs":1,"name":"Held")"), std::string::npos) << answers[0];
    EXPECT_EQ(answers[1], "No printer with that name is installed on this PC");
    EXPECT_EQ(answers[2], "A network printer's queue is cleared on its print server");
    EXPECT_EQ(answers[3], R"({"cleared":true})");
    EXPECT_NE(answers[4].find(R"("jobs":0,"name":"Held")"), std::string::npos) << answers[4];
}

// A local printer's test page in the service: only for an installed printer, matched in any
// letter case, and printed by the System folder's rundll32.exe with the name as it was asked for.
TEST_F(PrintersOnCupsd, TheServicesTestPageIsForAnInstalledPrinter) {
    VELMORA_REQUIRE_JOBS();
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    const paths::ScopedRoots roots(dir_ / "roots");
    const std::filesystem::path rundll = paths::system_folder() / "rundll32.exe";
    testing::write_text_file(rundll, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " +
                                         (dir_ / "argv").string() + "\n");
    std::filesystem::permissions(rundll, std::filesystem::perms::owner_all);
    const test::ScopedEnv server("CUPS_SERVER", cupsd_->socket().string());
    std::vector<std::string> answers;
    std::thread([&answers] {
        ManageState state(0);
        for (const char* name : {"Nowhere", "OFFICE"})
            answers.push_back(answer(dispatch_service_request(state, Request{op::PrinterTestPage{name}})));
    }).join();
    EXPECT_EQ(answers, (std::vector<std::string>{"No printer with that name is installed on this PC",
                                                 R"({"printer":"OFFICE"})"}));
    EXPECT_EQ(test::read_text_file(dir_ / "argv"), "printui.dll,PrintUIEntry\n/k\n/q\n/n\nOFFICE\n");
}

// The user's worker makes the default as that user, in that user's own lpoptions.
TEST_F(PrintersOnCupsd, TheWorkerSetsTheDefaultAsTheUser) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    const std::filesystem::path home = dir_ / "home";
    std::filesystem::create_directories(home);
    ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    const std::string socket = cupsd_->socket().string();
    const int code = test::run_in_child([&] {
        if (::setenv("HOME", home.c_str(), 1) != 0 || ::setenv("CUPS_SERVER", socket.c_str(), 1) != 0) return 2;
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 3;
        std::string answers;
        // A thread of its own: libcups keeps the server it read in the thread that read it.
        std::thread([&answers] {
            answers = answer(dispatch_user_request(Request{op::PrinterSetDefault{"office"}})) + "|" +
                      answer(dispatch_user_request(Request{op::PrinterSetDefault{"Nowhere"}}));
        }).join();
        return answers.starts_with(R"({"default":"office"}|Windows could not make Nowhere the default printer: )") ? 0 : 4;
    });
    EXPECT_EQ(code, 0);
    EXPECT_EQ(test::read_text_file(home / ".cups/lpoptions"), "Default Office\n");
    struct stat st {};
    ASSERT_EQ(::stat((home / ".cups/lpoptions").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
}

}  // namespace
}  // namespace velmora::manage
