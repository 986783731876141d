// The system's crash and hang reports on fixture trees: the Report.wer reader's
// messages, the name rules, the seen list, the age and size limits.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>

#include "engine/crash_report/os_reports.hpp"
#include "engine/crash_report/store.hpp"
#include "engine/paths/paths.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::crash_report {
namespace {

namespace fs = std::filesystem;

// The fixed present of these tests. Report ages are set relative to it, so the limits can be hit
// to the second.
constexpr std::int64_t kNow = 1'700'000'000;
// These are matched against entry names without regard to case, as the scans below show with
// "VELMORA-VIEWER.EXE" and "velmora-host".
const std::vector<std::string> kNames = {"Velmora-Viewer", "Velmora Viewer", "Velmora-Pellwin", "Velmora-Host",
                                         "tarnis-desktop"};

// Ends every line with CR LF, the last one included, so more lines can be appended directly to the
// result.
std::string wer(std::initializer_list<std::string_view> lines) {
    std::string out;
    for (std::string_view l : lines) out += std::string(l) + "\r\n";
    return out;
}

// Writes the byte order mark and then each character as its byte and a zero byte. This is right
// only for ASCII input, since any other byte would need real decoding.
std::string utf16le(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

// A signature's name and value are separate lines tied together by the index in brackets. The
// scans reuse this text under several folder names to stand for one and the same fault.
const std::string kCrash = wer({"Version=1", "EventType=APPCRASH", "Sig[1].Name=Exception Code", "Sig[1].Value=c0000005",
                                "Sig[2].Name=Fault Module Name", "Sig[2].Value=ntdll.dll",
                                "Sig[3].Name=Exception Offset", "Sig[3].Value=0x1a2"});

// Sets the access and modification times to whole seconds, on a link itself and not on its target.
// A failed assertion only returns from this helper, and the calling test goes on.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A report folder "<root>/<name>/Report.wer" modified at `seconds`.
fs::path put_report(const fs::path& root, std::string_view name, std::string_view bytes, std::int64_t seconds = kNow) {
    const fs::path dir = root / std::string(name);
    fs::create_directories(dir);
    test::write_text_file(dir / "Report.wer", bytes);
    // This has to come after the file is written, because creating an entry in a folder updates
    // the folder's own modification time.
    set_mtime(dir, seconds);
    return dir;
}

TEST(WerReport, MessagesOfCrashAndHangReports) {
    ManualClock clock;
    clock.set_unix_seconds(kNow);
    struct Case {
        std::string_view name;
        std::string text;
        std::optional<std::string> message, exception, location, module;
        std::string kind = "windows-error-report";
    };
    // A lower-case "0x" is stripped as often as it occurs and put back once, so "0x0xc0000005"
    // gives 0xc0000005, while "0X" is kept as part of the code. A hang signature loses its dashes
    // and is cut to 16 characters. Indexes are compared as text, so Sig[1] and Sig[01] do not form
    // a pair. Without an exception code or a hang signature there is no summary.
    const Case cases[] = {
        {"crash", kCrash, "APPCRASH 0xc0000005 in ntdll.dll", "0xc0000005", "+0x1a2", "ntdll.dll"},
        {"code with 0x, name in lower case",
         wer({"EventType=APPCRASH", "Sig[1].Name=exception code", "Sig[1].Value=0x0xc0000005",
              "Sig[2].Name=Fault Module Name", "Sig[2].Value=ntdll.dll"}),
         "APPCRASH 0xc0000005 in ntdll.dll", "0xc0000005", std::nullopt, "ntdll.dll"},
        {"0X is no prefix", wer({"EventType=APPCRASH", "Sig[1].Name=Exception Code", "Sig[1].Value=0X1f"}),
         "APPCRASH 0x0X1f in unknown module", "0x0X1f", std::nullopt, std::nullopt},
        {"no event type", wer({"Sig[01].Name=Exception Code", "Sig[01].Value=c0000409"}),
         "APPCRASH 0xc0000409 in unknown module", "0xc0000409", std::nullopt, std::nullopt},
        {"hang",
         wer({"EventType=AppHangB1", "Sig[7].Name=Hang Signature", "Sig[7].Value=a1b2-c3d4-e5f6-7890-abcd-ef"}),
         "AppHangB1 hang a1b2c3d4e5f67890", std::nullopt, std::nullopt, std::nullopt, "windows-hang-report"},
        {"hang without signature", wer({"EventType=AppHangB1", "Sig[1].Name=Exception Offset", "Sig[1].Value=12"}),
         std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {"index texts differ", wer({"Sig[1].Name=Exception Code", "Sig[01].Value=c0000005"}), std::nullopt, std::nullopt,
         std::nullopt, std::nullopt},
        {"no equals sign", "EventType\nSig[1].Name=Exception Code\n", std::nullopt, std::nullopt, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        const auto s = summary_from_wer_report(c.text, "viewer", clock);
        ASSERT_EQ(s.has_value(), c.message.has_value()) << c.name;
        if (!s) continue;
        EXPECT_EQ(s->message, *c.message) << c.name;
        EXPECT_EQ(s->exception, c.exception) << c.name;
        EXPECT_EQ(s->location, c.location) << c.name;
        EXPECT_EQ(s->module, c.module) << c.name;
        EXPECT_EQ(s->kind, c.kind) << c.name;
        // None of the cases has an application version, so all of them fall back to this word.
        EXPECT_EQ(s->version, "unknown") << c.name;
        EXPECT_EQ(s->program, "viewer") << c.name;
        // The expected text is fixed, so the test holds only on a build whose system text is this
        // one.
        EXPECT_EQ(s->os, "linux-x86_64") << c.name;
        EXPECT_EQ(s->first_seen, static_cast<std::uint64_t>(kNow)) << c.name;
    }
}

TEST(WerReport, Utf16AndUtf8GiveTheSameSummary) {
    ManualClock clock;
    const std::string text = kCrash + "Sig[0].Name=Application Version\r\nSig[0].Value=0.49.4\r\n";
    const auto from_utf8 = summary_from_wer_report(text, "viewer", clock);
    const auto from_utf16 = summary_from_wer_report(utf16le(text) + "\x41", "viewer", clock);  // an odd last byte
    ASSERT_TRUE(from_utf8);
    // Compares the whole summaries, so a field that depended on the encoding would show up here.
    EXPECT_EQ(from_utf8, from_utf16);
    EXPECT_EQ(from_utf8->version, "0.49.4");
    // An unpaired surrogate reads as U+FFFD and spoils nothing else.
    std::string broken = utf16le(text);
    // The bytes 00 D8 are the lone high surrogate U+D800 in little-endian order. The length is
    // given because the first byte is zero and would end the string. They land after the last line
    // break, on a line of their own.
    broken += std::string("\x00\xD8", 2);
    EXPECT_EQ(summary_from_wer_report(broken, "viewer", clock), from_utf8);
}

// A scan's surroundings: two report roots, a key store, a clock at kNow and the folder where
// results are kept. The temporary directory is declared first because the paths after it are built
// from it. The results folder is not created here, only named.
struct Scan {
    test::TempDir dir;
    test::MemoryKeyStore keys;
    ManualClock clock;
    fs::path folder = dir / "reports";
    fs::path archive = dir / "ReportArchive";
    fs::path queue = dir / "ReportQueue";
    Scan() {
        clock.set_unix_seconds(kNow);
        fs::create_directories(archive);
        fs::create_directories(queue);
    }
    // Gives the number of reports stored by this scan, not the number of entries looked at. The
    // archive is scanned along with the queue, so one name can turn up in both.
    std::uint32_t run() { return collect_os_reports(keys, folder, "viewer", kNames, {archive, queue}, clock); }
    std::vector<std::string> seen() { return read_seen_list(folder); }
    std::vector<StoredReport> stored() { return load_pending_reports(keys, folder, clock); }
};

TEST(OsReportScan, TakesTheProgramsReportsOnce) {
    Scan s;
    put_report(s.queue, "AppCrash_VELMORA-VIEWER.EXE_1234", kCrash);
    put_report(s.archive, "AppCrash_VELMORA-VIEWER.EXE_1234", kCrash);  // the same name in the other root
    put_report(s.queue, "AppCrash_Other.exe_99", kCrash);
    // The "x" directly after the program's name makes it another name, so the file is neither
    // stored nor remembered. In the next file a dash follows the name, and that one is taken.
    test::write_text_file(s.queue / "velmora-viewerx.ips", "{}\n{}");
    test::write_text_file(s.queue / "velmora-viewer-2024.hang", "Event: hang\nDuration: 12.6s\n");
    put_report(s.queue, "velmora-host_empty", "");  // no Report.wer: remembered, nothing stored
    // The folder must stay while its report goes, so the report is removed after put_report has
    // written it.
    fs::remove(s.queue / "velmora-host_empty" / "Report.wer");
    // The two are the crash, taken from only one of the roots, and the hang. The folder without a
    // report adds nothing to the count.
    EXPECT_EQ(s.run(), 2u);
    auto seen = s.seen();
    // Sorted because the order in which a directory lists its entries is not fixed.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"AppCrash_VELMORA-VIEWER.EXE_1234", "velmora-host_empty",
                                              "velmora-viewer-2024.hang"}));
    const auto stored = s.stored();
    ASSERT_EQ(stored.size(), 2u);
    for (const auto& r : stored) {
        EXPECT_EQ(r.summary.count, 1u);
        EXPECT_EQ(r.summary.program, "viewer");
    }
    // A second scan finds nothing new.
    EXPECT_EQ(s.run(), 0u);
    EXPECT_EQ(s.stored().size(), 2u);
}

TEST(OsReportScan, AgeAndSizeLimits) {
    Scan s;
    // The age limit is 604800 seconds, or seven days, and it is inclusive: this report is just
    // young enough. The next one is a single second older, and it is left out of the seen list as
    // well.
    const fs::path oldest = put_report(s.queue, "Velmora-Viewer_taken", kCrash, kNow - 604800);
    put_report(s.queue, "Velmora-Viewer_too_old", kCrash + "Sig[9].Name=x\r\n", kNow - 604801);
    std::string full = kCrash;
    // Padding with spaces brings the file to exactly the largest size that is read. The one with a
    // further space is over the limit: it is remembered, so later scans pass it by, but not
    // stored.
    full.resize(kMaxOsReportFile, ' ');
    put_report(s.queue, "Velmora-Pellwin_full", full, kNow);
    put_report(s.queue, "Velmora-Pellwin_over", full + " ", kNow);
    // The link points to a folder that is itself accepted, so it is left out for being a link and
    // not for its contents.
    fs::create_symlink(oldest, s.queue / "Velmora-Viewer_link");
    EXPECT_EQ(s.run(), 2u);
    auto seen = s.seen();
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen, (std::vector<std::string>{"Velmora-Pellwin_full", "Velmora-Pellwin_over", "Velmora-Viewer_taken"}));
    // The full one and the oldest are one fault.
    const auto stored = s.stored();
    ASSERT_EQ(stored.size(), 1u);
    // Reports of one fault are merged into one stored entry. Its first and last times come from
    // the folders' modification times, since the clock stands at kNow throughout and could not
    // give the earlier one.
    EXPECT_EQ(stored[0].summary.count, 2u);
    EXPECT_EQ(stored[0].summary.first_seen, static_cast<std::uint64_t>(kNow - 604800));
    EXPECT_EQ(stored[0].summary.last_seen, static_cast<std::uint64_t>(kNow));
}

TEST(OsReportScan, TheSeenListKeepsItsLastTwoHundred) {
    Scan s;
    fs::create_directories(s.folder);
    std::string list;
    for (int i = 0; i < 205; ++i) list += "entry-" + std::to_string(i) + "\r\n";
    // Drops the final CR LF, so the list ends in its last entry.
    list.resize(list.size() - 2);
    test::write_text_file(s.folder / std::string(kSeenListName), list);
    // Reading does not shorten the list: all 205 entries come back, and without the CR of their
    // line ends.
    ASSERT_EQ(s.seen().size(), 205u);
    EXPECT_EQ(s.seen().back(), "entry-204");
    for (int i = 0; i < 3; ++i) put_report(s.queue, "Velmora-Viewer_" + std::to_string(i), "");
    // An empty report gives no summary, so nothing is stored, but the three names are still added
    // to the list.
    EXPECT_EQ(s.run(), 0u);
    const std::string written = test::read_text_file(s.folder / std::string(kSeenListName));
    // 205 old names and 3 new ones make 208. Keeping the last 200 drops entry-0 to entry-7, so the
    // list now starts at entry-8. It is written back with plain LF between entries and none at the
    // end.
    EXPECT_TRUE(written.starts_with("entry-8\n")) << written.substr(0, 20);
    EXPECT_FALSE(written.ends_with('\n'));
    EXPECT_EQ(s.seen().size(), 200u);
    // A list that is no UTF-8 counts as empty.
    test::write_text_file(s.folder / std::string(kSeenListName), "Velmora-Viewer_0\n\xff");
    EXPECT_TRUE(s.seen().empty());
}

TEST(OsReportScan, NoRootsStillWritesTheSeenList) {
    Scan s;
    EXPECT_EQ(collect_os_reports(s.keys, s.folder, "viewer", kNames, {}, s.clock), 0u);
    // Scan does not create this folder, so the call has to make it before it can write the list.
    EXPECT_TRUE(fs::exists(s.folder / std::string(kSeenListName)));
}

TEST(OsReportScan, TheReportFoldersOfTheDataFolders) {
    test::TempDir dir;
    // Starts from the current roots and replaces just the two that matter. The function under test
    // takes no arguments, so the replacement must be in force before it is called.
    paths::Roots roots = paths::roots();
    roots.local_app_data = dir / "user";
    roots.program_data = dir / "machine";
    paths::ScopedRoots scoped(roots);
    // The order is part of the check: the user's folders before the machine's, and in each the
    // archive before the queue.
    EXPECT_EQ(wer_report_dirs(),
              (std::vector<fs::path>{dir / "user/WER/ReportArchive", dir / "user/WER/ReportQueue",
                                     dir / "machine/WER/ReportArchive", dir / "machine/WER/ReportQueue"}));
}

}  // namespace
}  // namespace velmora::crash_report
