// The printed session report: the PDF writer's file read back by poppler's tools (and its
// cross-reference table checked byte for byte, which poppler would quietly repair), texts of every
// kind, lines too long for the page and reports too long for one page; then the development
// server's report of a real session over HTTPS, its times on the reader's clock, a tampered
// ledger, and the refusals.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>

#include "engine/core/base64.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/report_pdf.hpp"
#include "tools/devserver/website_routes.hpp"

namespace velmora::devserver {
namespace {

// Whether the file is laid out as its own cross-reference table says: each object at the byte its
// entry names, each stream as long as its /Length, the table where startxref points, and no byte
// outside ASCII past the header's binary mark.
::testing::AssertionResult well_formed(const std::string& pdf) {
    if (!pdf.starts_with("%PDF-1.4\n")) return ::testing::AssertionFailure() << "no PDF 1.4 header";
    if (!pdf.ends_with("\n%%EOF\n")) return ::testing::AssertionFailure() << "no end of file mark";
    const std::size_t second_line = pdf.find('\n', 9) + 1;
    if (std::any_of(pdf.begin() + static_cast<std::ptrdiff_t>(second_line), pdf.end(),
                    [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return ::testing::AssertionFailure() << "a raw byte outside ASCII in the body";
    const std::size_t start = pdf.rfind("startxref\n");
    if (start == std::string::npos) return ::testing::AssertionFailure() << "no startxref";
    const std::size_t xref = std::stoul(pdf.substr(start + 10));
    std::smatch head;
    const std::string from_xref = pdf.substr(xref);
    if (!std::regex_search(from_xref, head, std::regex("^xref\n0 ([0-9]+)\n")))
        return ::testing::AssertionFailure() << "startxref " << xref << " is not at the table";
    const std::size_t count = std::stoul(head[1]);
    const std::size_t entries = xref + static_cast<std::size_t>(head.length(0));
    if (pdf.compare(entries, 20, "0000000000 65535 f \n") != 0) return ::testing::AssertionFailure() << "entry 0";
    for (std::size_t k = 1; k < count; ++k) {
        const std::string entry = pdf.substr(entries + 20 * k, 20);
        if (!std::regex_match(entry, std::regex("[0-9]{10} 00000 n \n")))
            return ::testing::AssertionFailure() << "entry " << k << " is \"" << entry << "\"";
        const std::size_t at = std::stoul(entry.substr(0, 10));
        const std::string object = std::to_string(k) + " 0 obj\n";
        if (pdf.compare(at, object.size(), object) != 0)
            return ::testing::AssertionFailure() << "object " << k << " is not at byte " << at;
    }
    if (!pdf.substr(entries + 20 * count).starts_with("trailer\n<< /Size " + std::to_string(count) + " "))
        return ::testing::AssertionFailure() << "the trailer does not follow the table with its size";
    for (std::size_t at = pdf.find("/Length "); at != std::string::npos; at = pdf.find("/Length ", at + 1)) {
        const std::size_t length = std::stoul(pdf.substr(at + 8));
        const std::size_t data = pdf.find(">>\nstream\n", at) + 10;
        if (pdf.compare(data + length, 10, "\nendstream") != 0)
            return ::testing::AssertionFailure() << "a stream is not " << length << " bytes long";
    }
    return ::testing::AssertionSuccess();
}

// What a poppler tool prints of the file; it must run without a complaint.
std::string poppler(const std::string& tool, const std::string& pdf, std::vector<std::string> options = {}) {
    test::TempDir dir;
    test::write_text_file(dir / "report.pdf", pdf);
    std::vector<std::string> argv{tool};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir / "report.pdf").string());
    if (tool == "pdftotext") argv.push_back("-");
    const test::ProcessResult run = test::run_process(argv);
    EXPECT_TRUE(run.ok()) << tool << ": " << run.err;
    EXPECT_EQ(run.err, "") << tool;
    return run.out;
}

std::string text_of(const std::string& pdf) { return poppler("pdftotext", pdf, {"-enc", "UTF-8"}); }

std::size_t pages_of(const std::string& pdf) {
    std::smatch m;
    const std::string info = poppler("pdfinfo", pdf);
    return std::regex_search(info, m, std::regex("Pages:\\s+([0-9]+)")) ? std::stoul(m[1]) : 0;
}

// The text with its line breaks and page breaks as spaces and runs of spaces as one, as words
// that wrapped onto the next line read back.
std::string flowing(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '\n' || c == '\f'; }, ' ');
    return std::regex_replace(text, std::regex(" +"), " ");
}

// The lines of a text that hold something (the blank lines poppler guesses from the spacing left out).
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line != "\f") out.push_back(line);
    return out;
}

TEST(PdfDocument, IsWellFormedAndReadsBackLineByLine) {
    const std::string pdf = pdf_document("Session report", {{"Session report", PdfStyle::title},
                                                            {"Facts", PdfStyle::heading},
                                                            {"PC: host-1"},
                                                            {""},
                                                            {"Hash 0123abcd", PdfStyle::small, 14}});
    EXPECT_TRUE(well_formed(pdf));
    EXPECT_EQ(pages_of(pdf), 1u);
    EXPECT_EQ(lines_of(text_of(pdf)),
              (std::vector<std::string>{"Session report", "Facts", "PC: host-1", "Hash 0123abcd",
                                        "Session report \xC2\xB7 Page 1 of 1"}));
    EXPECT_EQ(pages_of(pdf_document("Empty", {})), 1u);
}

// Each text comes through as the fonts can show it, and nothing in it can end the string or the
// stream it is written in.
TEST(PdfDocument, TextsOfEveryKindComeThroughSafely) {
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"Printer (HP) \\\\spool\\ ) ( \\) unbalanced (", "Printer (HP) \\\\spool\\ ) ( \\) unbalanced ("},
        {"Grüße, café, naïve — 5 € “quoted” ‘single’ • Œuvre ™", "Grüße, café, naïve — 5 € “quoted” ‘single’ • Œuvre ™"},
        {"Привет 你好 🙂 end", "?????? ?? ? end"},
        {"tab\there, new\nline, bell\x07, delete\x7F", "tab here, new line, bell?, delete?"},
        {"broken \xFF\xC3 utf-8", "broken ?? utf-8"},
        {") Tj ET endstream endobj %%EOF", ") Tj ET endstream endobj %%EOF"},
    };
    std::vector<PdfLine> lines;
    for (const auto& [given, shown] : rows) lines.push_back({given});
    const std::string pdf = pdf_document("Texts", lines);
    ASSERT_TRUE(well_formed(pdf));
    const std::string text = text_of(pdf);
    for (const auto& [given, shown] : rows) EXPECT_NE(text.find(shown + "\n"), std::string::npos) << shown << " in\n" << text;
    EXPECT_EQ(win_ansi("a\xE2\x82\xAC\xC2\xA0z"), "a\x80\xA0z");
}

TEST(PdfDocument, LongLinesWrapInsideTheMarginsAndLongReportsBreakOntoNumberedPages) {
    const std::string words = [] {
        std::string out;
        for (int k = 0; k < 80; ++k) out += "word" + std::to_string(k) + " ";
        return out + "end";
    }();
    const std::string unbroken(400, 'W');
    std::vector<PdfLine> lines{{"A long heading " + words, PdfStyle::heading}, {words}, {unbroken, PdfStyle::small, 14}};
    for (int k = 0; k < 200; ++k) lines.push_back({"Line " + std::to_string(k)});
    const std::string pdf = pdf_document("Long", lines);
    ASSERT_TRUE(well_formed(pdf));
    const std::size_t pages = pages_of(pdf);
    EXPECT_GE(pages, 3u);
    const std::string text = text_of(pdf);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\f')), pages);
    for (std::size_t p = 1; p <= pages; ++p)
        EXPECT_NE(text.find("Long \xC2\xB7 Page " + std::to_string(p) + " of " + std::to_string(pages)), std::string::npos) << p;
    // Every word is there, in order, and no line runs past the right margin (50 points from the edge).
    const std::string flow = flowing(text);
    EXPECT_NE(flow.find(words + " " + words), std::string::npos);
    std::string joined = text;
    std::erase_if(joined, [](char c) { return c == '\n'; });
    EXPECT_NE(joined.find(unbroken), std::string::npos);
    EXPECT_NE(flow.find("Line 0 Line 1 "), std::string::npos);
    EXPECT_NE(flow.find("Line 199 "), std::string::npos);
    const std::string boxes = poppler("pdftotext", pdf, {"-bbox"});
    double rightmost = 0;
    const std::regex edge("xMax=\"([0-9.]+)\"");
    for (auto it = std::sregex_iterator(boxes.begin(), boxes.end(), edge); it != std::sregex_iterator(); ++it)
        rightmost = std::max(rightmost, std::strtod((*it)[1].str().c_str(), nullptr));
    EXPECT_GT(rightmost, 400.0);
    EXPECT_LE(rightmost, 545.5);
}

// The development server's report of one of the technician's sessions, as the console's link downloads it.
class SessionReportPdf : public ::testing::Test {
protected:
    static std::string pdf_path(const std::string& id, const std::string& query = "") {
        return "/v1/remote/sessions/" + id + "/report.pdf" + query;
    }
    // A browser's download: the sign-in cookie, and no product header.
    static HeaderList cookie() {
        return {{"cookie", std::string(kSessionCookie) + "=" + std::string(testing::kViewerToken)}};
    }
    std::string pdf(const std::string& id, const std::string& query = "") {
        const auto a = client.call(http::verb::get, pdf_path(id, query), "", cookie());
        EXPECT_EQ(a.status, 200u) << a.body;
        EXPECT_EQ(a.content_type, "application/pdf");
        EXPECT_EQ(a.content_disposition, "attachment; filename=\"session-" + id + "-report.pdf\"");
        EXPECT_TRUE(well_formed(a.body));
        return a.body;
    }
    void host_event(const std::string& id, const std::string& kind, const std::string& detail) {
        const std::string body = json::to_text(json::Value(json::Object{{"kind", kind}, {"detail", detail}}));
        ASSERT_EQ(client.call(http::verb::post, host_path("/sessions/" + id + "/events"), body, host_auth()).status, 200u);
    }
    json::Value report(const std::string& id) { return ok_json(client, http::verb::get, "/v1/remote/sessions/" + id + "/report"); }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(SessionReportPdf, HoldsTheFactsEveryEventWithItsHashTheChainsCheckAndWhoMadeIt) {
    const std::string id = open_session(*server, client);
    ASSERT_FALSE(id.empty());
    host_event(id, "session.started", "Peer identity verified");
    host_event(id, "file.received", "Invoice (March) \\\\fs1\\share — Grüße Привет");
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", viewer_auth()).status, 200u);
    const json::Value json_report = report(id);
    const json::Array& events = *json_report.find("events")->as_array();
    ASSERT_EQ(events.size(), 4u);

    const std::string text = text_of(pdf(id));
    const std::string flow = flowing(text);
    for (const std::string expected :
         {"Session report", "Generated by Development Technician at ", "All times UTC.", "PC: host-1",
          "Client: Development client client-1", "Technician: Development Technician", "Reason: Remote support",
          "State: ended", "Ended by the technician", "Recording: Not recorded", "Connection: Not measured",
          "Permissions: View,Input,ClipboardRead,ClipboardWrite,FilesRead,FilesWrite", "May take control: Yes",
          "Audit chain verified \xC2\xB7 4 events", "3 links to the previous event checked.",
          "The organisation\xE2\x80\x99s whole ledger: verified, 4 events.", "Events (4)",
          "Invoice (March) \\\\fs1\\share — Grüße ??????", "The ledger\xE2\x80\x99s first event"})
        EXPECT_NE(flow.find(expected), std::string::npos) << expected << " in\n" << text;
    EXPECT_NE(flow.find("Session id: " + id), std::string::npos);
    const std::string started = member_text(json::to_text(*json_report.find("session")), "started");
    EXPECT_FALSE(started.empty());
    for (const json::Value& e : events) {
        const std::string sequence = json::to_text(*e.find("sequence"));
        EXPECT_NE(flow.find("#" + sequence + " "), std::string::npos) << sequence;
        EXPECT_NE(flow.find(" " + *e.find("kind")->as_string() + " " + *e.find("actorName")->as_string()), std::string::npos);
        EXPECT_NE(flow.find("Hash " + *e.find("hash")->as_string() + " "), std::string::npos) << sequence;
        if (!e.find("previousHash")->as_string()->empty()) {
            EXPECT_NE(flow.find("Previous " + *e.find("previousHash")->as_string() + " "), std::string::npos) << sequence;
        }
    }
    EXPECT_EQ(flow.find("does not match"), std::string::npos);

    // An entry changed behind its hash shows in the session's chain and in the whole ledger's check.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/audit/alter", R"({"sequence":2,"detail":"Nothing happened"})", {}).status, 200u);
    const std::string tampered = flowing(text_of(pdf(id)));
    for (const std::string expected :
         {"1 of 4 events failed verification", "Failed: #2", "hash does not match", "Nothing happened",
          "The organisation\xE2\x80\x99s whole ledger: broken at event #2 ("})
        EXPECT_NE(tampered.find(expected), std::string::npos) << expected << " in\n" << tampered;
    EXPECT_EQ(tampered.find("Audit chain verified"), std::string::npos);
}

// The session's times as the reader's clock `offset` minutes east of UTC shows them.
std::string on_clock(std::uint64_t ms, int offset) {
    const std::time_t t = static_cast<std::time_t>(ms / 1000) + offset * 60;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char rest[32];
    std::strftime(rest, sizeof rest, " %b %Y %H:%M:%S", &tm);
    return std::to_string(tm.tm_mday) + rest;
}

TEST_F(SessionReportPdf, ShowsItsTimesOnTheReadersClock) {
    const std::string id = open_session(*server, client);
    const json::Value json_report = report(id);
    const std::string created = member_text(json::to_text(*json_report.find("session")), "created");
    const auto ms = parse_iso_time(created);
    const auto first = parse_iso_time(*json_report.find("events")->as_array()->front().find("at")->as_string());
    ASSERT_TRUE(ms && first) << created;
    const std::vector<std::tuple<std::string, int, std::string>> rows = {
        {"", 0, "UTC"}, {"?offset=0", 0, "UTC"}, {"?offset=330", 330, "UTC+05:30"}, {"?offset=-480", -480, "UTC-08:00"},
        {"?offset=840", 840, "UTC+14:00"}, {"?offset=-840", -840, "UTC-14:00"}, {"?offset=-0", 0, "UTC"}};
    for (const auto& [query, offset, zone] : rows) {
        const std::string flow = flowing(text_of(pdf(id, query)));
        EXPECT_NE(flow.find("All times " + zone + "."), std::string::npos) << query << ": " << flow;
        EXPECT_NE(flow.find("Requested: " + on_clock(*ms, offset)), std::string::npos) << query << ": " << flow;
        EXPECT_NE(flow.find("Started: Never connected"), std::string::npos) << query;
        EXPECT_NE(flow.find("Duration: In progress"), std::string::npos) << query;
        // The session's first entry, on the same clock.
        EXPECT_NE(flow.find("#1 " + on_clock(*first, offset) + " session.created"), std::string::npos) << query << ": " << flow;
    }
}

TEST_F(SessionReportPdf, ALongSessionBreaksOntoSeveralPagesWithEveryEvent) {
    const std::string id = open_session(*server, client);
    for (int k = 0; k < 90; ++k) host_event(id, "manage.registry.write", "HKLM\\Software\\Value" + std::to_string(k));
    const json::Value json_report = report(id);
    const std::string file = pdf(id);
    const std::size_t pages = pages_of(file);
    EXPECT_GE(pages, 4u);
    const std::string text = text_of(file);
    EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\f')), pages);
    EXPECT_NE(text.find("Session report \xC2\xB7 Page " + std::to_string(pages) + " of " + std::to_string(pages)), std::string::npos);
    const std::string flow = flowing(text);
    EXPECT_NE(flow.find("Events (91)"), std::string::npos);
    for (const json::Value& e : *json_report.find("events")->as_array())
        EXPECT_NE(flow.find("Hash " + *e.find("hash")->as_string()), std::string::npos) << json::to_text(e);
    EXPECT_NE(flow.find("HKLM\\Software\\Value89"), std::string::npos);
    // No event is parted from its hashes by a page break: each page ends with an event's previous hash.
    std::istringstream in(text);
    for (std::string page; std::getline(in, page, '\f');) {
        if (page.find_first_not_of('\n') == std::string::npos) continue;
        const std::vector<std::string> lines = lines_of(page);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_TRUE(lines[lines.size() - 2].starts_with("Previous ")) << lines[lines.size() - 2];
    }
}

TEST_F(SessionReportPdf, RefusesWhatIsNotOneOfTheTechniciansSessionsAndAnyOtherAsk) {
    const std::string id = open_session(*server, client);
    // A session of another organisation's PC, and a colleague's session on this one.
    const std::string viewer_key = base64::encode(std::string(32, 'v'));
    server->accounts().add_host("tenant-2", "host-2", SecretBytes(std::string_view("other tenant's secret")));
    server->accounts().set_host_key("tenant-2", "host-2", base64::encode(std::string(32, 'h')));
    server->accounts().set_host_key("tenant-1", "host-1", base64::encode(std::string(32, 'h')));
    auto made = [&](const std::string& tenant, const std::string& host, const std::string& user) {
        const auto a = client.call(http::verb::post, "/v1/test/sessions",
                                   json::to_text(json::Value(json::Object{{"tenantId", tenant}, {"hostId", host}, {"user", user},
                                                                          {"viewerKey", viewer_key}, {"permissions", 3}})));
        EXPECT_EQ(a.status, 200u) << a.body;
        return member_text(json::to_text(*json::from_text<json::Value>(a.body)->find("session")), "id");
    };
    const std::string elsewhere = made("tenant-2", "host-2", "technician");
    const std::string colleagues = made("tenant-1", "host-1", "colleague-1");
    ASSERT_FALSE(elsewhere.empty());
    ASSERT_FALSE(colleagues.empty());
    // The console's report answers those alike.
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/sessions/" + elsewhere + "/report", "", viewer_auth()).status, 404u);

    const HeaderList bearer = {{"authorization", "Bearer " + std::string(testing::kViewerToken)}};
    const std::vector<StatusRow> rows = {
        {http::verb::get, pdf_path(id), "", viewer_auth(), 200},
        {http::verb::get, pdf_path(id), "", bearer, 200},
        {http::verb::get, pdf_path(elsewhere), "", cookie(), 404},
        {http::verb::get, pdf_path(colleagues), "", cookie(), 404},
        {http::verb::get, pdf_path("nosuch"), "", cookie(), 404},
        {http::verb::get, pdf_path("nosuch", "?offset=abc"), "", cookie(), 400},
        {http::verb::get, pdf_path(id), "", {}, 401},
        {http::verb::get, pdf_path(id), "", {{"cookie", std::string(kSessionCookie) + "=nobody"}}, 401},
        {http::verb::get, pdf_path(id), "", {{"authorization", "Bearer nobody"}}, 401},
        {http::verb::get, pdf_path(id), "{}", cookie(), 400},
        {http::verb::post, pdf_path(id), "{}", cookie(), 405},
        {http::verb::get, pdf_path(id, "?offset=60&offset=60"), "", cookie(), 400},
        {http::verb::get, pdf_path(id, "?offset=60&format=pdf"), "", cookie(), 400},
        {http::verb::get, pdf_path(id, "?offset"), "", cookie(), 400},
    };
    expect_statuses(client, rows);
    for (const std::string bad : {"", "abc", "1.5", "+60", "841", "-841", "60x", "--60", "-", "%2060", "0x10", "1e2",
                                   "99999999999999999999", "60%00"}) {
        const auto a = client.call(http::verb::get, pdf_path(id, "?offset=" + bad), "", cookie());
        EXPECT_EQ(a.status, 400u) << bad;
        EXPECT_EQ(member_text(a.body, "message"), "Expected offset as whole minutes east of UTC, from -840 to 840") << bad;
    }
}

}  // namespace
}  // namespace velmora::devserver
