#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/printers/cups_spooler.hpp"
#include "tests/platform/support/cupsd.hpp"

namespace velmora::platform {
namespace {

// What CUPS says of a queue, as the Windows bits the management list reads.
TEST(CupsQueueState, MapsToWindowsBits) {
    struct Case {
        CupsQueueState queue;
        std::uint32_t status;
        std::uint32_t attributes;
    };
    const Case cases[] = {
        {{3, {"none"}, true}, 0, 0},
        {{4, {}, true}, kPrinterStatusPrinting, 0},
        {{5, {"paused"}, true}, kPrinterStatusPaused, 0},
        {{3, {}, false}, 0, kPrinterAttributeWorkOffline},
        {{3, {"media-jam-error", "media-empty-warning"}, true}, kPrinterStatusPaperJam | kPrinterStatusPaperOut, 0},
        {{3, {"toner-empty-error"}, true}, kPrinterStatusNoToner, 0},
        {{3, {"marker-supply-low-report"}, true}, kPrinterStatusTonerLow, 0},
        {{3, {"offline-report"}, true}, kPrinterStatusOffline, 0},
        {{3, {"cover-open-error"}, true}, kPrinterStatusUserIntervention, 0},
        // An error CUPS names that Windows has no bit for is an error; a warning of it is nothing.
        {{3, {"fuser-over-temp-error"}, true}, kPrinterStatusError, 0},
        {{3, {"cups-missing-filter-warning"}, true}, 0, 0},
    };
    for (const Case& c : cases) {
        std::uint32_t status = 99;
        std::uint32_t attributes = 99;
        map_cups_state(c.queue, status, attributes);
        EXPECT_EQ(status, c.status) << (c.queue.reasons.empty() ? "" : c.queue.reasons[0]);
        EXPECT_EQ(attributes, c.attributes);
    }
}

TEST(CupsDeviceUri, ConnectionsAndCredentials) {
    EXPECT_EQ(connection_server("ipp://print.example.net/printers/Far"), "print.example.net");
    EXPECT_EQ(connection_server("IPPS://user:pw@srv.example.net:631/ipp/print"), "srv.example.net");
    EXPECT_EQ(connection_server("ipp://[2001:db8::5]:631/printers/P"), "2001:db8::5");
    EXPECT_EQ(connection_server("ipp://localhost/printers/P"), "");
    EXPECT_EQ(connection_server("ipp://127.0.0.1:631/printers/P"), "");
    EXPECT_EQ(connection_server("ipp://%2Frun%2Fcups%2Fcups.sock/printers/P"), "");
    EXPECT_EQ(connection_server("usb://HP/LaserJet"), "");
    EXPECT_EQ(connection_server("socket://10.0.0.9:9100"), "");
    EXPECT_EQ(connection_server("file:///dev/null"), "");
    EXPECT_EQ(uri_without_credentials("smb://me:secret@srv/queue"), "smb://srv/queue");
    EXPECT_EQ(uri_without_credentials("ipp://srv/printers/a@b"), "ipp://srv/printers/a@b");
    EXPECT_EQ(uri_without_credentials("file:///dev/null"), "file:///dev/null");
}

class CupsSpoolerTest : public testing::CupsdTest {
protected:
    std::uint32_t jobs_of(const std::string& name) {
        auto printers = spooler_->printers();
        EXPECT_TRUE(printers) << printers.error().chain();
        if (!printers) return 999;
        const auto p = std::ranges::find(*printers, name, &SpoolerPrinter::name);
        return p == printers->end() ? 999 : p->jobs;
    }
};

TEST_F(CupsSpoolerTest, ListsQueuesWithTheirStates) {
    auto none = spooler_->printers();
    ASSERT_TRUE(none) << none.error().chain();
    EXPECT_TRUE(none->empty());

    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Held", /*stopped=*/true)));
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Closed", false, /*accepting=*/false)));
    ASSERT_TRUE(testing::succeeded(cupsd_->add_queue("Far", "ipp://print.example.net/printers/Far", /*stopped=*/true)));
    auto printers = spooler_->printers();
    ASSERT_TRUE(printers) << printers.error().chain();
    ASSERT_EQ(printers->size(), 4u);
    const auto find = [&](std::string_view name) {
        const auto p = std::ranges::find(*printers, name, &SpoolerPrinter::name);
        EXPECT_NE(p, printers->end()) << name;
        return p == printers->end() ? SpoolerPrinter{} : *p;
    };
    EXPECT_EQ(find("Office").status, 0u);
    EXPECT_EQ(find("Office").port, "testfile:/Office");
    EXPECT_EQ(find("Office").server, "");
    EXPECT_FALSE(find("Office").driver.empty());
    EXPECT_EQ(find("Held").status, kPrinterStatusPaused);
    EXPECT_EQ(find("Closed").attributes, kPrinterAttributeWorkOffline);
    EXPECT_EQ(find("Far").server, "print.example.net");
}

// Jobs are really queued on a held queue, and really purged.
TEST_F(CupsSpoolerTest, PurgesAQueue) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Held", /*stopped=*/true)));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("Held")));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("held")));  // names in any letter case
    EXPECT_EQ(jobs_of("Held"), 2u);
    ASSERT_TRUE(testing::succeeded(spooler_->purge("HELD")));
    EXPECT_EQ(jobs_of("Held"), 0u);

    const Status unknown = spooler_->purge("Nowhere");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code(), kErrorInvalidPrinterName);
}

// The test page goes through the spooler to the printer's device.
TEST_F(CupsSpoolerTest, PrintsATestPage) {
    ASSERT_TRUE(testing::succeeded(cupsd_->add_file_queue("Office")));
    ASSERT_TRUE(testing::succeeded(spooler_->print_test_page("Office"))) << cupsd_->log();
    const auto out = cupsd_->output_of("Office");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    std::string printed;
    while (std::chrono::steady_clock::now() < deadline) {
        if (std::filesystem::exists(out)) printed = test::read_text_file(out);
        if (printed.find("%%EOF") != std::string::npos || printed.find("Test") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(printed.find("Test"), std::string::npos) << cupsd_->log();
    EXPECT_FALSE(spooler_->print_test_page("Nowhere"));
}

TEST(CupsSpooler, NoSpoolerIsAnError) {
    testing::TempDir dir;
    CupsSpooler spooler((dir / "missing.sock").string());
    auto printers = spooler.printers();
    ASSERT_FALSE(printers);
    EXPECT_EQ(printers.error().code(), 1722);
}

}  // namespace
}  // namespace velmora::platform
