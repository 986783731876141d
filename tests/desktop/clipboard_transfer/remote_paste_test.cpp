// Remote files offered for pasting, against a scripted Host on the session's command channel: the
// entries the front-end names, the walk of offered folders with its limits, and the hand-off to a
// clipboard thread.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/clipboard_transfer/remote_paste.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/transfers/fake_host.hpp"
#include "engine/json/json.hpp"
#include "support/process.hpp"
#include "tests/platform/support/daemons.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

using namespace std::chrono_literals;
namespace vc = velmora::virtual_clipboard;

const std::string kId(32, 'c');

json::Value parse(std::string_view text) { return *json::read<json::Value>(text); }

TEST(OfferedEntries, EachElementIsReadOrRefusedWithThePartsText) {
    struct Row {
        const char* element;
        bool folder;
        const char* expected;  // the error, or "" for an entry
        std::uint64_t bytes;
    };
    const Row rows[] = {
        {R"({"name":"a.txt","path":"C:\\x","bytes":12})", false, "", 12},
        {R"({"name":"a.txt","path":"C:\\x","bytes":-1})", false, "", 0},
        {R"({"name":"a.txt","path":"C:\\x","bytes":1.5})", false, "", 0},
        {R"({"name":"a.txt","path":"C:\\x","bytes":"12"})", false, "", 0},
        {R"({"name":"a.txt","path":"C:\\x"})", false, "", 0},
        {R"({"name":"a.txt"})", false, "Missing folder path", 0},
        {R"({"name":"Photos","path":7})", true, "Missing folder path", 0},
        {R"({"path":"C:\\x"})", true, "Missing file name", 0},
        {R"({"name":3,"path":"C:\\x"})", false, "Missing file name", 0},
        {R"("a.txt")", false, "Missing file name", 0},
        {R"({"name":"CON","path":"C:\\x"})", false, "CON: this name cannot be copied", 0},
        {R"({"name":"a\\b","path":"C:\\x"})", false, "a\\b: this name cannot be copied", 0},
        {R"({"name":"..","path":"C:\\x"})", true, "..: this name cannot be copied", 0},
        {R"({"name":"","path":"C:\\x"})", false, ": this name cannot be copied", 0},
    };
    for (const Row& row : rows) {
        auto entry = parse_offered_entry(parse(row.element), row.folder);
        if (*row.expected == '\0') {
            ASSERT_TRUE(entry) << row.element << ": " << entry.error().message();
            EXPECT_EQ(*entry, (OfferedEntry{"a.txt", "C:\\x", row.bytes, row.folder})) << row.element;
        } else {
            ASSERT_FALSE(entry) << row.element;
            EXPECT_EQ(entry.error().message(), row.expected) << row.element;
        }
    }
}

TEST(OfferedEntries, FilesComeBeforeFoldersAndTheFirstFailureEndsTheReading) {
    const json::Array folders = *parse(R"([{"name":"F1","path":"C:\\"},{"name":"F2","path":"C:\\"}])").as_array();
    const json::Array files = *parse(R"([{"name":"f1","path":"D:\\"}])").as_array();
    auto entries = parse_offered_entries(files, folders);
    ASSERT_TRUE(entries);
    EXPECT_EQ(*entries, (std::vector<OfferedEntry>{{"f1", "D:\\", 0, false}, {"F1", "C:\\", 0, true},
                                                   {"F2", "C:\\", 0, true}}));
    const json::Array bad = *parse(R"([{"name":"ok","path":"C:\\"},{"path":"C:\\"},{"name":"x"}])").as_array();
    EXPECT_EQ(parse_offered_entries(bad, folders).error().message(), "Missing file name");
}

// The Host's folders as a script: the listing of each remote path, in pages of its own making.
class Walks : public ::testing::Test {
protected:
    using Pages = std::function<std::optional<json::Value>(const std::string& path, const json::Value& after)>;

    void serve(Pages pages) {
        host.start(runtime.executor(), [pages = std::move(pages)](const json::Value& command) -> std::optional<json::Value> {
            const json::Value* asked = command.find("path");
            const std::string* path = asked != nullptr ? asked->as_string() : nullptr;
            if (path == nullptr || *command.find("type") != json::Value("fileList"))
                return json::object({{"error", "Folder not found"}});
            const json::Value* after = command.find("after");
            auto page = pages(*path, after != nullptr ? *after : json::Value(nullptr));
            if (!page) return json::object({{"error", "Folder not found"}});
            return test::value_reply(std::move(*page));
        });
    }
    std::shared_ptr<RemotePasteSource> source(std::vector<OfferedEntry> entries) {
        transfers::TransferServices services{&rt, async::blocking_pool(pool),
                                             [](const std::string&, const json::Value&) {}, transfers::local_folders()};
        return std::make_shared<RemotePasteSource>(runtime.executor(), services, kId, std::move(entries));
    }
    // list() on a plain thread of its own, as the clipboard's paste comes.
    Result<std::vector<vc::PasteEntry>> list_on_a_thread(RemotePasteSource& s) {
        Result<std::vector<vc::PasteEntry>> out = fail("not run");
        std::thread([&] { out = s.list(); }).join();
        return out;
    }

    boost::asio::thread_pool pool{1};
    // The runtime outlives the session, whose command channel wakes it as it goes.
    runtime::RuntimeThread runtime;
    runtime::Runtime rt;
    test::FakeHost host{rt, kId, 4 | 16, true};
};

json::Value page(json::Array entries, std::optional<std::string> path = {}, std::optional<std::string> next = {}) {
    json::Value v = json::object({{"entries", json::Value(std::move(entries))}});
    if (path) v["path"] = *path;
    if (next) v["next"] = *next;
    return v;
}
json::Value dir(std::string name) { return json::object({{"name", std::move(name)}, {"directory", true}}); }
json::Value file(std::string name, json::Value size) {
    return json::object({{"name", std::move(name)}, {"directory", false}, {"size", std::move(size)}});
}

TEST_F(Walks, FilesFirstThenEachFolderWithWhatItHoldsTheLastSubfolderFoundWalkedFirst) {
    serve([](const std::string& path, const json::Value& after) -> std::optional<json::Value> {
        if (path == "E:\\Share\\Photos" && after.is_null())
            return page({dir("2023"), file("cover.png", 5), dir("2024")}, path, "p2");
        if (path == "E:\\Share\\Photos" && after == json::Value("p2"))
            return page({file("last.txt", -3), json::Value("loose text"), file("..", 1), file("a/b", 1),
                         file("CON", 1), json::object({{"size", 9}})},
                        path);
        // No "path" in the reply: the asked path is the listed one.
        if (path == "E:\\Share\\Photos\\2024") return page({file("a.jpg", 700)});
        if (path == "E:\\Share\\Photos\\2023") return page({}, path);
        return std::nullopt;
    });
    auto s = source({{"notes.txt", "D:\\", 42, false}, {"Photos", "E:\\Share\\", 0, true}});
    auto listed = list_on_a_thread(*s);
    ASSERT_TRUE(listed) << listed.error().chain();
    const std::vector<vc::PasteEntry> expected{
        {"notes.txt", "D:\\", 42, false},
        {"Photos", "E:\\Share\\", 0, true},
        {"Photos\\2023", "E:\\Share\\Photos", 0, true},
        {"Photos\\cover.png", "E:\\Share\\Photos", 5, false},
        {"Photos\\2024", "E:\\Share\\Photos", 0, true},
        {"Photos\\last.txt", "E:\\Share\\Photos", 0, false},
        {"Photos\\2024\\a.jpg", "E:\\Share\\Photos\\2024", 700, false},
    };
    EXPECT_EQ(*listed, expected);
    // Two pages of Photos and one listing of each subfolder, 2024 (found last) first.
    const auto seen = host.seen();
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(*seen[2].find("path"), json::Value("E:\\Share\\Photos\\2024"));
    EXPECT_EQ(*seen[3].find("path"), json::Value("E:\\Share\\Photos\\2023"));
}

TEST_F(Walks, SixtyFourLevelsBelowTheOfferedFolderAreListedSixtyFiveAreTooDeep) {
    // Every folder "d" holds one more "d", down to `levels` below the offered one.
    std::size_t levels = 64;
    serve([&levels](const std::string& path, const json::Value&) -> std::optional<json::Value> {
        const std::size_t depth = (path.size() - std::string("C:\\d").size()) / 2;
        return page(depth < levels ? json::Array{dir("d")} : json::Array{file("end.txt", 1)}, path);
    });
    auto s = source({{"d", "C:", 0, true}});
    auto listed = list_on_a_thread(*s);
    ASSERT_TRUE(listed) << listed.error().chain();
    ASSERT_EQ(listed->size(), 66u);
    EXPECT_EQ(std::ranges::count(listed->back().name, '\\'), 65);
    levels = 65;
    EXPECT_EQ(list_on_a_thread(*s).error().message(), "d: its folders go too deep to copy");
}

TEST_F(Walks, TheFileAndEntryLimitsCountEveryPageFolderAndFile) {
    std::size_t files = 50'000, folders = 0;
    bool paged = false;
    serve([&](const std::string& path, const json::Value& after) -> std::optional<json::Value> {
        if (path != "C:\\big") return page({}, path);
        if (paged && after.is_null()) return page({}, path, "more");
        json::Array entries;
        for (std::size_t i = 0; i < files; ++i) entries.push_back(file("f" + std::to_string(i), 1));
        for (std::size_t i = 0; i < folders; ++i) entries.push_back(dir("d" + std::to_string(i)));
        return page(std::move(entries), path);
    });
    auto s = source({{"big", "C:\\", 0, true}});
    const auto requests_after = [&](bool expect_ok) {
        const std::size_t before = host.seen().size();
        auto listed = list_on_a_thread(*s);
        EXPECT_EQ(static_cast<bool>(listed), expect_ok) << (listed ? "" : listed.error().message());
        return std::pair(listed ? std::string() : listed.error().message(), host.seen().size() - before);
    };
    // 50,000 files in one folder pass; one more is refused.
    EXPECT_EQ(requests_after(true), std::pair(std::string(), std::size_t{1}));
    files = 50'001;
    EXPECT_EQ(requests_after(false).first, kTooManyFiles);

    // The listing, 49,999 files and 49,999 folders are 99,999 entries: the first subfolder's listing
    // is the 100,000th and is asked, the second's is one too many.
    files = 49'999;
    folders = 49'999;
    EXPECT_EQ(requests_after(false), std::pair(std::string(kTooManyEntries), std::size_t{2}));
    // A page asked through "next" counts as an entry too.
    folders = 49'998;
    paged = true;
    EXPECT_EQ(requests_after(false), std::pair(std::string(kTooManyEntries), std::size_t{3}));
    // Folders in the listing count as they come: 100,001 fail before any subfolder is asked.
    paged = false;
    folders = 50'002;
    EXPECT_EQ(requests_after(false), std::pair(std::string(kTooManyEntries), std::size_t{1}));
}

TEST_F(Walks, AFailedListingIsTheListsErrorAndAFetchDownloadsTheLastNameFromItsFolder) {
    serve([](const std::string&, const json::Value&) -> std::optional<json::Value> { return std::nullopt; });
    auto s = source({{"Photos", "E:\\Share", 0, true}});
    EXPECT_EQ(list_on_a_thread(*s).error().message(), "Folder not found");

    // The fetch asks the Host for the file's last name in its remote folder.
    velmora::test::TempDir local;
    Status fetched = fail("not run");
    std::thread([&] { fetched = s->fetch({"Photos\\2024\\a.jpg", "E:\\Share\\Photos\\2024", 3, false}, local.path() / "0.part"); })
        .join();
    ASSERT_FALSE(fetched);
    bool asked = false;
    for (const json::Value& command : host.seen()) {
        const json::Value* name = command.find("name");
        if (name != nullptr && *name == json::Value("a.jpg")) {
            asked = true;
            EXPECT_EQ(*command.find("path"), json::Value("E:\\Share\\Photos\\2024"));
        }
    }
    EXPECT_TRUE(asked) << "the download named the file inside its folder";
}

TEST_F(Walks, AfterTheSessionHasEndedListAndFetchFailWithTheTransfersText) {
    serve([](const std::string& path, const json::Value&) -> std::optional<json::Value> { return page({}, path); });
    auto s = source({{"Photos", "E:\\Share", 0, true}});
    ASSERT_TRUE(list_on_a_thread(*s));
    (void)rt.session_controls.lock()->take(kId);
    EXPECT_EQ(list_on_a_thread(*s).error().message(), "Session has ended");
    velmora::test::TempDir local;
    Status fetched = fail("not run");
    std::thread([&] { fetched = s->fetch({"a.jpg", "E:\\Share", 3, false}, local.path() / "0.part"); }).join();
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().message(), "Session has ended");
}

// ---- the hand-off

// A clipboard in memory whose placing can be held, as a clipboard thread busy elsewhere is.
class HeldClipboard final : public vc::OfferClipboard {
public:
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        int entered = 0;  // calls of set, held or not
        std::uint32_t sequence = 100;
        std::vector<std::filesystem::path> folders;  // of the offers placed, in order
    };
    explicit HeldClipboard(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::uint16_t register_format(std::string_view name) override { return static_cast<std::uint16_t>(name.size()); }
    Result<std::uint32_t> set(std::shared_ptr<vc::VirtualDataObject> object) override {
        std::unique_lock lock(shared_->mutex);
        ++shared_->entered;
        shared_->changed.wait(lock, [&] { return !shared_->held; });
        shared_->folders.push_back(object->state()->paste_folder);
        return ++shared_->sequence;
    }
    bool is_current(const vc::VirtualDataObject&) override { return true; }
    void clear() override {}

private:
    std::shared_ptr<Shared> shared_;
};

class NoFiles final : public vc::PasteSource {
public:
    Result<std::vector<vc::PasteEntry>> list() override { return fail("nothing"); }
    Status fetch(const vc::PasteEntry&, const std::filesystem::path&) override { return fail("nothing"); }
};

class HandOff : public ::testing::Test {
protected:
    void SetUp() override {
        auto t = vc::ClipboardThread::start(
            [shared = shared] { return Result<std::unique_ptr<vc::OfferClipboard>>(std::make_unique<HeldClipboard>(shared)); },
            dir.path() / "Velmora paste");
        ASSERT_TRUE(t) << t.error().chain();
        thread = std::move(*t);
    }
    void hold(bool held) {
        {
            std::lock_guard lock(shared->mutex);
            shared->held = held;
        }
        shared->changed.notify_all();
    }

    velmora::test::TempDir dir;
    std::shared_ptr<HeldClipboard::Shared> shared = std::make_shared<HeldClipboard::Shared>();
    std::unique_ptr<vc::ClipboardThread> thread;
};

// The counter at the end of a paste folder's name.
std::uint64_t counter_of(const std::filesystem::path& folder) {
    const std::string name = folder.filename().string();
    return std::stoull(name.substr(name.rfind('-') + 1));
}

TEST_F(HandOff, TwoOffersGetTheirSequenceNumbersAndPasteFoldersNumberedOneAfterTheOther) {
    EXPECT_EQ(offer_on_thread(*thread, std::make_shared<NoFiles>(), kId), 101u);
    EXPECT_EQ(offer_on_thread(*thread, std::make_shared<NoFiles>(), kId), 102u);
    std::lock_guard lock(shared->mutex);
    ASSERT_EQ(shared->folders.size(), 2u);
    for (const auto& folder : shared->folders) {
        EXPECT_EQ(folder.parent_path(), dir.path() / "Velmora paste");
        EXPECT_TRUE(vc::is_paste_folder(folder)) << folder;
        // "<pid>-<clock in lower-case hex>-<counter>", named only.
        const std::string name = folder.filename().string();
        EXPECT_EQ(name.substr(0, name.find('-')), std::to_string(::getpid()));
        const std::string clock = name.substr(name.find('-') + 1, name.rfind('-') - name.find('-') - 1);
        EXPECT_EQ(clock.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
        EXPECT_NE(clock.front(), '0') << name;
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
    EXPECT_EQ(counter_of(shared->folders[1]), counter_of(shared->folders[0]) + 1);
}

TEST_F(HandOff, AnAnswerLaterThanTheWaitIsThisPCsClipboardDidNotAnswer) {
    // The thread is busy with an earlier offer for longer than the later one waits (11 s against
    // 10 s, scaled down).
    hold(true);
    auto first = std::async(std::launch::async, [&] { return offer_on_thread(*thread, std::make_shared<NoFiles>(), kId); });
    ASSERT_TRUE(testing::eventually([&] {
        std::lock_guard lock(shared->mutex);
        return shared->entered == 1;
    }));
    auto late = offer_on_thread(*thread, std::make_shared<NoFiles>(), kId, 1000ms);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message(), "This PC's clipboard did not answer");
    ASSERT_NE(late.error().cause(), nullptr) << "the kind of failed wait stays as the cause";
    hold(false);
    EXPECT_EQ(first.get(), 101u);
    thread->flush();
    std::lock_guard lock(shared->mutex);
    EXPECT_EQ(shared->folders.size(), 1u) << "the offer reported as failed never reaches the clipboard";
}

TEST_F(HandOff, AThreadThatHasEndedFailsAtOnceWithTheClipboardThreadStopped) {
    ASSERT_TRUE(thread->post(vc::QuitMessage{}));
    ASSERT_TRUE(testing::eventually([&] { return !thread->post(vc::WithdrawMessage{"nobody"}); }));
    // A wait of an hour would be noticed: the hand-off does not wait at all.
    auto stopped = offer_on_thread(*thread, std::make_shared<NoFiles>(), kId, std::chrono::hours(1));
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "The clipboard thread stopped");
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
