// The service's stop notices: the Event XML reader, the shared seen list, the
// query's runner over scripted programs, and the journal's records as notices.

#include "engine/crash_report/service_events.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/store.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kNames = {"Velmora Host", "Olvenar Host"};

// One event in the form the parser reads. The name is put in unescaped, so a caller who wants an
// entity writes it out, as in "&amp;". The quote character applies to the provider and to param1
// only.
std::string event(std::string_view id, std::string_view record, std::string_view name,
                  std::string_view provider = "Service Control Manager", char quote = '\'') {
    const std::string q(1, quote);
    return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System><Provider Name=" + q +
           std::string(provider) + q + "/><EventID Qualifiers='49152'>" + std::string(id) +
           "</EventID><EventRecordID>" + std::string(record) + "</EventRecordID></System><EventData><Data Name=" + q +
           "param1" + q + ">" + std::string(name) + "</Data><Data Name='param2'>1</Data></EventData></Event>";
}

// An event counts only with the right provider, id 7031 or 7034, a record id of digits and a
// listed service name in any letter case. An unfinished event at the end is ignored without losing
// the whole ones before it.
TEST(ServiceStopEvents, ParserFixtures) {
    struct Case {
        const char* name;
        std::string xml;
        // Expected ids in the order of the events: "evt-" and the record id.
        std::vector<std::string> ids;
    };
    const Case cases[] = {
        {"7034 with apostrophes", event("7034", "12", "Velmora Host"), {"evt-12"}},
        {"7031 with quotation marks", event("7031", "13", "Olvenar Host", "Service Control Manager", '"'), {"evt-13"}},
        {"the name in another case", event("7034", "14", "VELMORA host"), {"evt-14"}},
        {"event 7036", event("7036", "15", "Velmora Host"), {}},
        {"another provider", event("7034", "16", "Velmora Host", "Other Manager"), {}},
        {"a letter in the record id", event("7034", "1a7", "Velmora Host"), {}},
        {"another service", event("7034", "17", "Print Spooler"), {}},
        {"an escaped ampersand", event("7034", "18", "Velmora &amp; Host"), {}},
        {"a self-closing Data",
         "<Event><System><Provider Name='Service Control Manager'/><EventID>7034</EventID><EventRecordID>19"
         "</EventRecordID></System><EventData><Data Name='param1'/></EventData></Event>",
         {}},
        {"two events and a rest", event("7034", "20", "Velmora Host") + event("7031", "21", "Velmora Host") + "<Ev",
         {"evt-20", "evt-21"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> ids;
        for (const auto& [id, summary] : parse_service_stop_events(c.xml, kNames, "host", "0.49.4")) ids.push_back(id);
        EXPECT_EQ(ids, c.ids);
    }
    const auto records = parse_service_stop_events(event("7031", "5", "Velmora Host"), kNames, "host", "0.49.4");
    ASSERT_EQ(records.size(), 1u);
    const CrashSummary& s = records[0].second;
    EXPECT_EQ(s.kind, "windows-service-stop");
    EXPECT_EQ(s.message, "the service stopped unexpectedly and Windows restarted it");
    // The exception field carries the event id, which keeps a restarted service (7031) apart from
    // one that only stopped (7034).
    EXPECT_EQ(s.exception, "7031");
    EXPECT_EQ(s.os, build_os());
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.first_seen, s.last_seen);
    EXPECT_FALSE(s.location);
    EXPECT_FALSE(s.module);
    // An empty list of names matches no service, rather than every one.
    EXPECT_TRUE(parse_service_stop_events(event("7034", "5", "Velmora Host"), {}, "host", "1").empty());
}

// The tag name must match whole, so EventIDs is passed over for EventID. A self-closing element is
// skipped in favour of the next, one without an end tag gives no value, and the attribute matches
// with either kind of quote.
TEST(ServiceStopEvents, ElementText) {
    EXPECT_EQ(xml_element_text("<EventIDs>1</EventIDs><EventID> 7 </EventID>", "EventID"), "7");
    EXPECT_EQ(xml_element_text("<EventID/><EventID>8</EventID>", "EventID"), "8");
    EXPECT_EQ(xml_element_text("<EventID>9", "EventID"), std::nullopt);
    EXPECT_EQ(xml_element_text("<Data Name=\"param1\">x</Data>", "Data", "Name='param1'"), "x");
    EXPECT_EQ(xml_element_text("<Data Name='param2'>y</Data>", "Data", "Name='param1'"), std::nullopt);
}

class SeenListTest : public ::testing::Test {
protected:
    test::TempDir dir;
    // Not created by the fixture. It is built from dir, so it has to stay declared after it.
    fs::path folder = dir.path() / "reports";
    test::MemoryKeyStore keys;
    fs::path list() const { return folder / std::string(kSeenListName); }
    // Wraps the text in the result type that the query callback must return.
    static Result<std::string> xml(std::string text) { return text; }
};

TEST_F(SeenListTest, KeepsTheLast200AndReadsCrLf) {
    std::vector<std::string> entries;
    for (int i = 0; i < 250; ++i) entries.push_back("e" + std::to_string(i));
    write_seen_os_reports(folder, entries);
    const auto back = read_seen_list(folder);
    // Of 250 entries the first fifty are dropped, which leaves e50 to e249. The newest are kept
    // because those are the ones a next query can return again.
    ASSERT_EQ(back.size(), 200u);
    EXPECT_EQ(back.front(), "e50");
    EXPECT_EQ(back.back(), "e249");
    test::write_text_file(list(), "a\r\nb\n\nc");
    // The carriage return goes, the blank line stays as an empty entry, and the last line needs no
    // line end.
    EXPECT_EQ(read_seen_list(folder), (std::vector<std::string>{"a", "b", "", "c"}));
}

TEST_F(SeenListTest, EachNoticeIsStoredOnceAndAFailedQueryLeavesTheList) {
    fs::create_directories(folder);
    test::write_text_file(list(), "AppCrash_Velmora-Service_1");  // the Report.wer scan's entry
    const std::string two = event("7034", "30", "Velmora Host") + event("7031", "31", "Velmora Host");
    // The result counts the notices newly stored, not the events found.
    EXPECT_EQ(service_crash_events(keys, folder, "host", "0.49.4", kNames, [&] { return xml(two); }), 2u);
    // New ids go behind the entries already there, and the other scan's entry is untouched.
    EXPECT_EQ(read_seen_list(folder), (std::vector<std::string>{"AppCrash_Velmora-Service_1", "evt-30", "evt-31"}));
    // The query returns the same two events again, and the list alone holds them back: no count
    // goes up and no report is added.
    EXPECT_EQ(service_crash_events(keys, folder, "host", "0.49.4", kNames, [&] { return xml(two); }), 0u);
    EXPECT_EQ(load_pending_reports(keys, folder).size(), 2u);

    const std::string before = test::read_text_file(list());
    EXPECT_EQ(service_crash_events(keys, folder, "host", "0.49.4", kNames,
                                   []() -> Result<std::string> { return fail("The event query exited with 1"); }),
              0u);
    // The whole file is compared, so a failed query may not even rewrite the list in another form.
    EXPECT_EQ(test::read_text_file(list()), before);
}

// A notice the store could not keep is still seen: it is not taken in again at the next run.
TEST_F(SeenListTest, ANoticeTheStoreRefusedKeepsItsId) {
    fs::create_directories(folder);
    const std::string one = event("7031", "40", "Velmora Host");
    // From here the key store gives this error, so sealing the report fails.
    keys.failure = Error("The key store is locked");
    EXPECT_EQ(service_crash_events(keys, folder, "host", "0.49.4", kNames, [&] { return xml(one); }), 0u);
    // The id enters the list although nothing was stored. Without that, the second run below, with
    // working keys, would take the notice in.
    EXPECT_EQ(read_seen_list(folder), (std::vector<std::string>{"evt-40"}));
    keys.failure.reset();
    EXPECT_EQ(service_crash_events(keys, folder, "host", "0.49.4", kNames, [&] { return xml(one); }), 0u);
    EXPECT_TRUE(load_pending_reports(keys, folder).empty());
}

// Each call writes the same query.sh in dir, so a query has to be run before the next one is made
// for that folder.
EventQuery script(const fs::path& dir, std::string body, std::chrono::seconds limit = kQueryLimit) {
    const fs::path program = dir / "query.sh";
    test::write_text_file(program, "#!/bin/sh\n" + body + "\n");
    // Without the execute right the program could not be started and the failure cases would pass
    // for the wrong reason.
    fs::permissions(program, fs::perms::owner_all);
    return EventQuery{program, {"qe", "System"}, limit};
}

TEST(EventQueryRun, OutputExitAndLimits) {
    test::TempDir dir;
    // The script prints its first two arguments, which shows that they arrive separately and in
    // order.
    auto out = run_event_query(script(dir.path(), "printf '%s|%s' \"$1\" \"$2\""));
    ASSERT_TRUE(out) << out.error().chain();
    EXPECT_EQ(*out, "qe|System");
    // Output printed before a failing exit is dropped; a partial list of events is not used.
    EXPECT_FALSE(run_event_query(script(dir.path(), "echo partial; exit 1")));
    EXPECT_FALSE(run_event_query(EventQuery{dir.path() / "missing", {}, kQueryLimit}));
    // More than 4 MiB while it runs.
    EXPECT_FALSE(run_event_query(script(dir.path(), "head -c 4194305 /dev/zero")));
    auto exact = run_event_query(script(dir.path(), "head -c 4194304 /dev/zero"));
    ASSERT_TRUE(exact);
    // 4194304 bytes are exactly 4 MiB and pass, while one byte more fails above.
    EXPECT_EQ(exact->size(), 4194304u);
    // A hung query is ended at its limit and counts as failed.
    auto hung = run_event_query(script(dir.path(), "exec sleep 600", std::chrono::seconds(1)));
    // exec turns the shell into the sleep, so ending that one process ends the query and no child
    // keeps its output open.
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().message(), "The event query did not finish in time");
}

// A failure and its restart are two records. Read newest first, the restart comes just before the
// failure it belongs to, so that failure becomes 7031; the older one has no restart before it and
// becomes 7034. Lines with no MESSAGE_ID and lines that are not JSON are skipped.
TEST(JournalStopEvents, FailuresWithAndWithoutAScheduledRestart) {
    // Newest first, as journalctl --reverse gives them.
    const std::string lines =
        "{\"MESSAGE_ID\":\"5eb03494b6584870a536b337290809b3\",\"__CURSOR\":\"s=ab;i=1f;b=cd\"}\n"
        "{\"MESSAGE_ID\":\"d9b373ed55a64feb8242e02dbe79a49c\",\"__CURSOR\":\"s=ab;i=1e;b=cd\"}\n"
        "{\"MESSAGE\":\"something else\",\"__CURSOR\":\"s=ab;i=1d\"}\n"
        "{\"MESSAGE_ID\":\"d9b373ed55a64feb8242e02dbe79a49c\",\"__CURSOR\":\"s=ab;i=a;b=cd\"}\n"
        "not json\n";
    // The journal text is turned into Event XML first, so both sources share one parser.
    const auto records = parse_service_stop_events(journal_stop_events_xml(lines, "Velmora Host"), kNames, "host", "1");
    ASSERT_EQ(records.size(), 2u);
    // The record id is the cursor's "i" part read as hexadecimal: 1e gives 30, and "a" in the
    // older failure gives 10. The parser takes digits only, hence the conversion.
    EXPECT_EQ(records[0].first, "evt-30");
    EXPECT_EQ(records[0].second.exception, "7031");
    EXPECT_EQ(records[1].first, "evt-10");
    EXPECT_EQ(records[1].second.exception, "7034");
}

}  // namespace
}  // namespace velmora::crash_report
