// The event list: rows from journal entries, and listings from a real journald of the test's
// own, fed through its native socket by this process (Application) and by a child in a system
// unit's cgroup (System).

#include "host/manage/events.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/os/job.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;

TEST(ManageEvents, RowsOfJournalEntries) {
    struct Case {
        platform::JournalEvent event;
        std::string want;
    };
    const std::string long_message(1500, 'm');
    const std::vector<Case> cases{
        {{1'000'000, 0, "kernel", 7, "panic"},
         R"({"id":7,"level":"critical","message":"panic","source":"kernel","time":1})"},
        {{2'999'999, 2, "p", std::nullopt, std::nullopt},
         R"({"id":null,"level":"critical","message":null,"source":"p","time":2})"},
        {{0, 3, "p", 70000, "  two\nlines\t "}, R"({"id":null,"level":"error","message":"two lines","source":"p","time":null})"},
        {{5'000'000, 3, "bad\xff", 65535, "x"}, R"({"id":65535,"level":"error","message":"x","source":"","time":5})"},
    };
    for (const Case& c : cases) EXPECT_EQ(json::to_text(event_row(c.event)), c.want);

    const json::Value cut = event_row({1'000'000, 3, std::string(250, 's'), 1, long_message});
    const std::string message = *cut.find("message")->as_string();
    EXPECT_EQ(message, std::string(999, 'm') + "\u2026");
    EXPECT_EQ(*cut.find("source")->as_string(), std::string(199, 's') + "\u2026");
}

// Sends one native journal entry from this process.
bool send_entry(const fs::path& socket, int priority, const std::string& identifier, const std::string& message,
                const std::string& extra = {}) {
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket.c_str(), sizeof address.sun_path - 1);
    const std::string body = "PRIORITY=" + std::to_string(priority) + "\nSYSLOG_IDENTIFIER=" + identifier +
                             "\nMESSAGE=" + message + "\n" + extra;
    const bool ok = ::sendto(fd, body.data(), body.size(), 0, reinterpret_cast<const sockaddr*>(&address),
                             sizeof address) == static_cast<ssize_t>(body.size());
    ::close(fd);
    return ok;
}

class ManageEventJournal : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "socket");
        fs::create_directories(dir / "journal");
        auto started = testing::start_journald(dir / "socket", dir / "journal", dir / "journald.log");
        if (!started) GTEST_SKIP() << "no journald of our own here: " << started.error().chain();
        journald.emplace(std::move(*started));
    }
    fs::path socket() const { return dir / "socket" / "socket"; }
    std::size_t stored(platform::JournalLog log) {
        auto events = platform::read_journal_errors(log, 200, dir / "journal");
        return events ? events->size() : 0;
    }

    testing::TempDir dir;
    std::optional<testing::Daemon> journald;
};

TEST_F(ManageEventJournal, OnlyCriticalAndErrorEntriesOfTheLogNewestFirst) {
    for (int priority = 0; priority <= 7; ++priority) {
        ASSERT_TRUE(send_entry(socket(), priority, "app", "app entry " + std::to_string(priority),
                               "VELMORA_EVENT_ID=" + std::to_string(100 + priority) + "\n"));
    }
    ASSERT_TRUE(send_entry(socket(), 3, "Velmora", "our own error"));
    ASSERT_TRUE(testing::eventually([&] { return stored(platform::JournalLog::application) == 5; }))
        << stored(platform::JournalLog::application);

    ManageState state(0);
    auto page = event_list(state, "events:Application:50", 0, EventLogName::application, 50, dir / "journal");
    ASSERT_TRUE(page) << page.error().chain();
    std::string seen;
    for (const json::Value& row : *page->find("items")->as_array()) {
        seen += *row.find("source")->as_string() + ":" + *row.find("level")->as_string() + ":" +
                (row.find("message")->as_string() ? *row.find("message")->as_string() : "-") + "|";
    }
    EXPECT_EQ(seen,
              "Velmora:error:our own error|app:error:app entry 3|app:critical:app entry 2|"
              "app:critical:app entry 1|app:critical:app entry 0|");
    EXPECT_EQ(json::to_text(*page->find("total")), "5");
    EXPECT_EQ(json::to_text(*(*page->find("items")->as_array())[1].find("id")), "103");

    // Count 1 is its own list; a later page comes from the snapshot even after new entries.
    auto one = event_list(state, "events:Application:1", 0, EventLogName::application, 1, dir / "journal");
    ASSERT_TRUE(one);
    EXPECT_EQ(json::to_text(*one->find("total")), "1");
    ASSERT_TRUE(send_entry(socket(), 2, "app", "later"));
    ASSERT_TRUE(testing::eventually([&] { return stored(platform::JournalLog::application) == 6; }));
    auto later = event_list(state, "events:Application:50", 4, EventLogName::application, 50, dir / "journal");
    ASSERT_TRUE(later);
    EXPECT_EQ(json::to_text(*later->find("total")), "5");
    EXPECT_EQ(*(*later->find("items")->as_array())[0].find("message")->as_string(), "app entry 0");

    // No System entry was written by this process.
    auto system = event_list(state, "events:System:200", 0, EventLogName::system, 200, dir / "journal");
    ASSERT_TRUE(system);
    EXPECT_EQ(json::to_text(*system->find("total")), "0");
}

TEST_F(ManageEventJournal, EntriesOfASystemUnitAreTheSystemLog) {
    if (::geteuid() != 0) GTEST_SKIP() << "moving a process into a unit's cgroup needs root";
    auto own = os::own_cgroup();
    if (!own) GTEST_SKIP() << "no cgroup2 hierarchy: " << own.error().message();
    const fs::path unit_cgroup = *own / "system.slice" / ("velmora-events-" + std::to_string(::getpid()) + ".service");
    std::error_code ec;
    fs::create_directories(unit_cgroup, ec);
    if (ec) GTEST_SKIP() << "cannot make a cgroup here: " << ec.message();

    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(hold[1]);
        std::ofstream(unit_cgroup / "cgroup.procs") << ::getpid() << "\n";
        bool ok = true;
        for (int priority : {6, 3, 1, 4}) ok = ok && send_entry(socket(), priority, "unitd", "unit " + std::to_string(priority));
        // Stays until the journal has read its cgroup.
        char c;
        (void)::read(hold[0], &c, 1);
        ::_exit(ok ? 0 : 1);
    }
    ::close(hold[0]);
    const bool arrived = testing::eventually([&] {
        auto events = platform::read_journal_errors(platform::JournalLog::system, 200, dir / "journal");
        auto apps = platform::read_journal_errors(platform::JournalLog::application, 200, dir / "journal");
        return events && apps && events->size() + apps->size() == 2;
    });
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    fs::remove(unit_cgroup, ec);
    ASSERT_TRUE(arrived);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (stored(platform::JournalLog::system) == 0) {
        GTEST_SKIP() << "this journald does not name the unit of a cgroup below " << own->string();
    }
    ManageState state(0);
    auto page = event_list(state, "events:System:200", 0, EventLogName::system, 200, dir / "journal");
    ASSERT_TRUE(page);
    const json::Array& items = *page->find("items")->as_array();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(*items[0].find("message")->as_string(), "unit 1");
    EXPECT_EQ(*items[1].find("message")->as_string(), "unit 3");
    EXPECT_EQ(stored(platform::JournalLog::application), 0u);
}

TEST(ManageEventLogs, WhichLogAnEntryBelongsTo) {
    using platform::JournalLog;
    EXPECT_EQ(platform::journal_log_of("kernel", "", "", "kernel"), JournalLog::system);
    EXPECT_EQ(platform::journal_log_of("journal", "cups.service", "", "cupsd"), JournalLog::system);
    EXPECT_EQ(platform::journal_log_of("journal", "VelmoraHost.service", "", "Velmora"), JournalLog::application);
    EXPECT_EQ(platform::journal_log_of("journal", "user@1000.service", "app.service", "app"), JournalLog::application);
    EXPECT_EQ(platform::journal_log_of("stdout", "session-3.scope", "", "bash"), JournalLog::application);
    EXPECT_EQ(platform::journal_log_of("journal", "", "", "tool"), JournalLog::application);
}

}  // namespace
}  // namespace velmora::manage
