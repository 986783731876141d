// The ".ips" and ".hang" readers against the formats' examples.

#include <gtest/gtest.h>

#include <string>

#include "engine/crash_report/os_report_text.hpp"

namespace velmora::crash_report {
namespace {

// One clock shared by the tests, static so that the returned reference stays valid. It is never
// set, so the times expected below rest on ManualClock's starting value of 1'700'000'000.
const ManualClock& clock_at_start() {
    static const ManualClock clock;
    return clock;
}

// Builds a report in the shape the reader expects: a JSON header on the first line and a JSON body
// after the line break.
std::optional<CrashSummary> ips(const std::string& header, const std::string& body) {
    return summary_from_ips_report(header + "\n" + body, "viewer", clock_at_start());
}

TEST(IpsReport, MessagesAndExceptions) {
    // The indicator text is used when there is one. Otherwise the code follows the namespace in
    // its JSON form, so 11 stays bare, "x" keeps its quotes and a missing code reads null. Only an
    // exception object fills the exception field, and a body with neither, even one that is an
    // array, still gives "crash".
    const struct {
        std::string body;
        std::string message;
        std::optional<std::string> exception;
    } cases[] = {
        {R"({"termination":{"namespace":"SIGNAL","indicator":"Segmentation fault: 11"}})", "SIGNAL: Segmentation fault: 11",
         std::nullopt},
        {R"({"termination":{"namespace":"SIGNAL","code":11}})", "SIGNAL 11", std::nullopt},
        {R"({"termination":{"namespace":"SIGNAL","code":"x"}})", "SIGNAL \"x\"", std::nullopt},
        {R"({"termination":{"namespace":"SIGNAL"}})", "SIGNAL null", std::nullopt},
        {R"({"exception":{"type":"EXC_BAD_ACCESS","signal":"SIGSEGV"}})", "EXC_BAD_ACCESS (SIGSEGV)",
         "EXC_BAD_ACCESS (SIGSEGV)"},
        {R"({"exception":{"signal":"SIGABRT"}})", "SIGABRT", "SIGABRT"},
        {R"({})", "crash", std::nullopt},
        {R"([1])", "crash", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto s = ips(R"({"app_version":"1.2"})", c.body);
        ASSERT_TRUE(s) << c.body;
        EXPECT_EQ(s->message, c.message) << c.body;
        EXPECT_EQ(s->exception, c.exception) << c.body;
        EXPECT_EQ(s->kind, "macos-crash-report");
        EXPECT_EQ(s->version, "1.2");
        EXPECT_EQ(s->os, build_os());
        EXPECT_EQ(s->count, 1u);
        EXPECT_EQ(s->first_seen, 1'700'000'000u);
        EXPECT_EQ(s->last_seen, 1'700'000'000u);
    }
}

TEST(IpsReport, VersionsFramesAndModule) {
    // The image in the middle has no name, so index 1 is in range and yet names nothing.
    const std::string images = R"("usedImages":[{"name":"app"},{},{"name":"libfoo"}])";
    // The faulting thread is the second one, so the symbol "no" must not appear. Of its eight
    // frames, the one in the nameless image, the one with index 7 and the bare 5 are dropped. A
    // missing, negative or fractional offset counts as 0, and a symbol wins over an image index
    // that is out of range.
    const auto s = ips("{}", "{" + images + R"(,"procVersion":"9","faultingThread":1,"threads":[{"frames":[{"symbol":"no"}]},)"
                                            R"({"frames":[{"imageIndex":2,"imageOffset":4096},{"imageIndex":2},)"
                                            R"({"imageIndex":1,"imageOffset":1},{"imageIndex":7},{"imageIndex":2,"imageOffset":-1},)"
                                            R"({"symbol":"main","imageIndex":9},5,{"imageIndex":0,"imageOffset":1.5}]}]})");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->version, "9");
    EXPECT_EQ(s->frames, (std::vector<std::string>{"libfoo+4096", "libfoo+0", "libfoo+0", "main", "app+0"}));
    EXPECT_EQ(s->module, std::optional<std::string>("libfoo"));

    // Without faultingThread the first thread; a first frame whose image has no name gives an empty module.
    const auto first = ips("{}", "{" + images + R"(,"threads":[{"frames":[{"imageIndex":1},{"symbol":"f"}]}]})");
    ASSERT_TRUE(first);
    // Neither the header nor the body gives a version here.
    EXPECT_EQ(first->version, "unknown");
    EXPECT_EQ(first->frames, std::vector<std::string>{"f"});
    EXPECT_EQ(first->module, std::optional<std::string>(""));

    // A hundred frames go in and the first 40 come out, s0 to s39. They carry symbols but no image
    // index, so there is no module at all, unlike the empty one above.
    std::string many = R"({"threads":[{"frames":[)";
    for (int i = 0; i < 100; ++i) many += std::string(i ? "," : "") + R"({"symbol":"s)" + std::to_string(i) + R"("})";
    many += "]}]}";
    const auto hundred = ips("{}", many);
    ASSERT_TRUE(hundred);
    EXPECT_EQ(hundred->frames.size(), 40u);
    EXPECT_EQ(hundred->frames.back(), "s39");
    EXPECT_FALSE(hundred->module);
    // The reader of frame texts applies the limit of 40 itself, so a direct call is bounded too.
    const json::Value body = *json::from_text<json::Value>(many);
    EXPECT_EQ(ips_frame_texts(body).size(), 40u);
}

TEST(IpsReport, Refusals) {
    // A header without a line break after it has no body and is refused. So is anything left over
    // after either JSON value, though white space around them is fine.
    EXPECT_FALSE(summary_from_ips_report(R"({"app_version":"1"})", "viewer"));
    EXPECT_FALSE(ips("not json", "{}"));
    EXPECT_FALSE(ips("{} {}", "{}"));
    EXPECT_FALSE(ips("{}", "{} x"));
    EXPECT_TRUE(ips(" {} ", " {}\n"));
}

TEST(HangReport, Table) {
    // The unit may be missing or odd, a negative duration counts as 0, and one that is no decimal
    // number leaves the length out of the message. 12.6s reads as 10s or more, and 59.5s already
    // counts as a minute. The version ends before the build number in brackets. Field names must
    // match in case, while the value "hang" may be in either case.
    const struct {
        std::string text;
        std::optional<std::string> message;
        std::string version;
    } cases[] = {
        {"Event: HANG\nDuration: 12.6s\nVersion: 2.4.1 (2041)\n", "hang for 10s or more", "2.4.1"},
        {"Event: hang\r\nDuration: 3 s\r\n", "hang for 0s or more", "unknown"},
        {"Event: hang\nDuration: 59.5s\n", "hang for a minute or more", "unknown"},
        {"Event: hang\nDuration: 64\n", "hang for a minute or more", "unknown"},
        {"Event: hang\nDuration: 4.4ss\n", "hang for 0s or more", "unknown"},
        {"Event: hang\nDuration: -3s\n", "hang for 0s or more", "unknown"},
        {"Event: hang\nDuration: long\n", "hang", "unknown"},
        {"Event: hang\nDuration: 0x10\n", "hang", "unknown"},
        {"Event: hang\nVersion:   \n", "hang", "unknown"},
        {" Event :hang", "hang", "unknown"},
        {"Event: crash\n", std::nullopt, ""},
        {"event: hang\n", std::nullopt, ""},
        {"Duration: 5\n", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto s = summary_from_hang_report(c.text, "host", clock_at_start());
        // A row without a message stands for a text that gives no summary. The assertion ends the
        // test on a mismatch, so the message below is only read when both are there.
        ASSERT_EQ(s.has_value(), c.message.has_value()) << c.text;
        if (!s) continue;
        EXPECT_EQ(s->message, *c.message) << c.text;
        EXPECT_EQ(s->version, c.version) << c.text;
        EXPECT_EQ(s->kind, "macos-hang-report");
        EXPECT_EQ(s->program, "host");
        EXPECT_TRUE(s->frames.empty());
        EXPECT_FALSE(s->module);
    }
}

TEST(HangReport, OnlyTheFirstEightyLines) {
    std::string text;
    for (int i = 0; i < 79; ++i) text += "no colon here\n";
    EXPECT_TRUE(summary_from_hang_report(text + "Event: hang", "viewer"));
    EXPECT_FALSE(summary_from_hang_report(text + "x: y\nEvent: hang", "viewer"));
    // A value runs from the first colon to the end of its line, so later colons belong to it. When
    // a field is repeated, the first one counts.
    EXPECT_EQ(report_field("A: 1\nA: 2\nB:x:y", "B"), std::optional<std::string>("x:y"));
    EXPECT_EQ(report_field("A: 1\nA: 2", "A"), std::optional<std::string>("1"));
    EXPECT_FALSE(report_field("a: 1", "A"));
}

}  // namespace
}  // namespace velmora::crash_report
