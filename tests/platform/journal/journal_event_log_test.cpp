/*
 * Checks two sinks behind audit::report_event: one sends entries to a journald socket, the other
 * appends them to a file in the journal's export format. The success case starts a real journald
 * on folders of its own and reads the stored entries back through sd-journal. The failure case
 * aims at sockets that cannot take an entry and expects the matching errno. The file sink is
 * compared byte for byte, so field order and framing are fixed by the test too.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "platform/journal/file_event_log.hpp"
#include "platform/journal/journal_event_log.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::platform {
namespace {

using Entry = std::map<std::string, std::string>;

// The entries of the source "Velmora" in the journal files below `dir`, oldest first.
std::vector<Entry> read_velmora_entries(const std::filesystem::path& dir) {
    std::vector<Entry> entries;
    sd_journal* journal = nullptr;
    // A journal that cannot be opened reads as empty, so a caller that polls simply tries again.
    if (sd_journal_open_directory(&journal, dir.c_str(), 0) < 0) return entries;
    // Length 0 tells sd-journal to measure the string itself.
    sd_journal_add_match(journal, "SYSLOG_IDENTIFIER=Velmora", 0);
    SD_JOURNAL_FOREACH(journal) {
        Entry entry;
        const void* data;
        size_t length;
        SD_JOURNAL_FOREACH_DATA(journal, data, length) {
            // The data is NAME=value with a length and no terminator, and it is valid just until
            // the next read, so it is copied. Splitting at the first equals sign keeps later ones
            // in the value: MESSAGE=tenant=t1 gives MESSAGE and tenant=t1.
            const std::string field(static_cast<const char*>(data), length);
            const auto equals = field.find('=');
            entry[field.substr(0, equals)] = field.substr(equals + 1);
        }
        entries.push_back(std::move(entry));
    }
    sd_journal_close(journal);
    return entries;
}

TEST(JournalEventLog, EventsReachARealJournal) {
    testing::TempDir dir;
    std::filesystem::create_directories(dir / "socket");
    std::filesystem::create_directories(dir / "journal");
    auto journald = testing::start_journald(dir / "socket", dir / "journal", dir / "journald.log");
    ASSERT_TRUE(journald.has_value()) << journald.error().chain();

    JournalEventLog log((dir / "socket" / "socket").string());
    const std::string token = "run-" + std::to_string(::getpid());
    const std::vector<std::string> texts = {
        "tenant=t1 host=h1 session=" + token + " event=session.started Technician Ann connected",
        token + std::string(audit::kMaxEventBytes - token.size(), 'x'),  // exactly the limit
        "",
        "a text with\na line break " + token,
    };
    for (const std::string& text : texts) ASSERT_TRUE(audit::report_event(log, text).has_value());

    std::vector<Entry> entries;
    // journald stores entries some time after the send has returned, so the folder is read again
    // until the count is reached. The assertion below judges the outcome and prints journald's own
    // output.
    testing::eventually([&] { return (entries = read_velmora_entries(dir / "journal")).size() >= texts.size(); });
    ASSERT_EQ(entries.size(), texts.size()) << journald->output();
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entries[i]["MESSAGE"], texts[i]);
        EXPECT_EQ(entries[i]["PRIORITY"], "6");
        EXPECT_EQ(entries[i]["VELMORA_EVENT_ID"], "1000");
        // journald adds the fields with a leading underscore itself. They show that the entry came
        // over the native socket and from this process.
        EXPECT_EQ(entries[i]["_TRANSPORT"], "journal");
        EXPECT_EQ(entries[i]["_PID"], std::to_string(::getpid()));
    }
}

TEST(JournalEventLog, FailsClearlyWhereNoJournalListens) {
    testing::TempDir dir;
    // A socket file that nobody reads any more: a journald that stopped.
    const auto stale = dir / "stale";
    {
        const int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, stale.c_str());
        // Binding creates the socket file, and closing the descriptor leaves it on disk. A later
        // send finds the path but no receiver, hence ECONNREFUSED and not ENOENT.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    struct Case {
        std::string socket;
        int code;
    };
    // The last path has 201 characters, while sun_path holds 108 bytes on Linux, so it fits no
    // socket address.
    const Case cases[] = {
        {(dir / "missing" / "socket").string(), ENOENT},
        {stale.string(), ECONNREFUSED},
        {"/" + std::string(200, 'a'), ENAMETOOLONG},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        JournalEventLog log(c.socket);
        const auto result = audit::report_event(log, "tenant=t host=h session=s event=session.ended ");
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code(), c.code);
        EXPECT_NE(result.error().message().find(c.socket), std::string::npos) << result.error().message();
    }
}

TEST(FileEventLog, AppendsExportFormatEntries) {
    testing::TempDir dir;
    FileEventLog log(dir / "events");
    ASSERT_TRUE(audit::report_event(log, "tenant=t event=session.started ok").has_value());
    ASSERT_TRUE(audit::report_event(log, "two\nlines").has_value());

    const std::string contents = test::read_text_file(log.path());
    // A value with a line break cannot be written as NAME=value. The name stands alone, followed
    // by the length as eight little-endian bytes, the data and a line break: two, the break and
    // lines make 3 + 1 + 5 = 9. The explicit size 8 keeps the zero bytes in the string. An empty
    // line ends an entry.
    const std::string expected = std::string("MESSAGE=tenant=t event=session.started ok\n"
                                             "PRIORITY=6\nSYSLOG_IDENTIFIER=Velmora\nVELMORA_EVENT_ID=1000\n\n") +
                                 "MESSAGE\n" + std::string("\x09\0\0\0\0\0\0\0", 8) + "two\nlines\n" +
                                 "PRIORITY=6\nSYSLOG_IDENTIFIER=Velmora\nVELMORA_EVENT_ID=1000\n\n";
    EXPECT_EQ(contents, expected);
    EXPECT_EQ(std::filesystem::status(log.path()).permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    // The parent folder does not exist and is not created for the caller; the errno comes back
    // instead.
    FileEventLog nowhere(dir / "missing" / "events");
    const auto result = audit::report_event(nowhere, "x");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), ENOENT);
}

}  // namespace
}  // namespace velmora::platform
