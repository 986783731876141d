/*
 * Checks how an audit line is put together and handed to the system log. The text is joined from
 * its fields, measured against a byte limit and, if it fits, written as one event. A recording log
 * stands behind the interface, so each test sees both what was written and whether a write was
 * tried at all.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/audit/event_names.hpp"
#include "support/text.hpp"

namespace velmora::audit {
namespace {

// Records what reaches the log, and can refuse it.
class RecordingLog final : public EventLog {
public:
    // Counts the attempt before refusing, so a test can tell a refused write from one that was
    // never made. The texts are copied into strings, so stored events do not depend on the
    // caller's buffers.
    Status write(const EventRecord& event) override {
        ++writes;
        if (refuse) return fail(*refuse);
        events.push_back({std::string(event.source), event.priority, event.event_id, std::string(event.message)});
        return {};
    }
    struct Stored {
        std::string source;
        int priority;
        std::uint32_t event_id;
        std::string message;
    };
    std::vector<Stored> events;
    int writes = 0;
    // While set, every write fails with this error and stores nothing.
    std::optional<Error> refuse;
};

TEST(ReportEvent, WritesOneInformationEventOfTheVelmoraSource) {
    struct Case {
        const char* what;
        std::string text;
    };
    // 5461 three-byte characters and one ASCII byte: exactly 16384 bytes.
    const std::string three_byte_limit = testing_support::repeat("\u20ac", 5461) + "!";
    const Case cases[] = {
        {"typical line", "tenant=t1 host=h1 session=s1 event=session.started Technician Ann connected"},
        {"empty text", ""},
        {"exactly the limit", std::string(kMaxEventBytes, 'a')},
        {"the limit in multi-byte characters", three_byte_limit},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh log for each case keeps the count of one event meaningful.
        RecordingLog log;
        ASSERT_TRUE(report_event(log, c.text).has_value());
        ASSERT_EQ(log.events.size(), 1u);
        EXPECT_EQ(log.events[0].source, "Velmora");
        // Priority 6 is the informational level of syslog.
        EXPECT_EQ(log.events[0].priority, 6);
        EXPECT_EQ(log.events[0].event_id, 1000u);
        EXPECT_EQ(log.events[0].message, c.text);
    }
}

TEST(ReportEvent, RefusesTextsOverTheLimitWithoutTouchingTheLog) {
    // 5462 three-byte characters: 16386 bytes, fewer than 16384 characters.
    const std::string three_byte = testing_support::repeat("\u20ac", 5462);
    // The limit counts bytes, not characters: 5462 * 3 = 16386 is over 16384 although the text has
    // far fewer characters.
    for (const std::string& text : {std::string(kMaxEventBytes + 1, 'a'), three_byte}) {
        RecordingLog log;
        const auto result = report_event(log, text);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().message(), "Audit event too large");
        EXPECT_EQ(log.writes, 0);
    }
}

TEST(ReportEvent, AFailedWriteIsTheLogsError) {
    RecordingLog log;
    log.refuse = Error::platform("Could not write to the system journal", ENOENT);
    const auto result = report_event(log, "tenant=t host=h session=s event=session.ended ");
    ASSERT_FALSE(result.has_value());
    // Compares the whole error, so wrapping it or replacing its message or code would fail here.
    EXPECT_EQ(result.error(), *log.refuse);
}

TEST(EventText, JoinsThePiecesUnchanged) {
    // Values are not quoted or escaped: the space in the session value goes straight into the
    // line.
    EXPECT_EQ(event_text({.tenant = "acme",
                          .host = "h-7",
                          .session = "s 1",
                          .event = kClipboardRead,
                          .detail = "Read text (12 characters)"}),
              "tenant=acme host=h-7 session=s 1 event=clipboard.read Read text (12 characters)");
    // An empty detail still leaves the separating space.
    EXPECT_EQ(event_text({.tenant = "", .host = "", .session = "", .event = kSessionEnded, .detail = ""}),
              "tenant= host= session= event=session.ended ");
}

}  // namespace
}  // namespace velmora::audit
