// The operations thread's permission table and clipboard reads and pastes,
// against a scripted clipboard and a real folder as the file area.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/desktop/operations.hpp"
#include "engine/json/json.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
namespace fs = std::filesystem;

class Contents final : public ClipboardContents {
public:
    Contents(std::string text, bool rich) : text_(std::move(text)), rich_(rich) {}
    bool has_rich_parts() const override { return rich_; }
    const std::string& text() const override { return text_; }

private:
    std::string text_;
    bool rich_;
};

// A clipboard that holds what the test puts there and records what is written to it.
class ScriptedClipboard final : public Clipboard {
public:
    std::uint32_t seq = 7;
    bool private_marker = false;
    std::string text;
    Result<Copied> copied = Copied{NothingCopied{}};
    bool rich = false;
    std::vector<std::string> log;

    std::uint32_t sequence() override { return seq; }
    bool is_private_content() override { return private_marker; }
    Result<std::string> read_text() override { return text; }
    Status write_text(std::string_view t) override {
        log.push_back("text " + std::string(t));
        return {};
    }
    Result<Copied> read_files_or_picture() override { return copied; }
    Result<std::unique_ptr<ClipboardContents>> read_contents() override {
        return std::make_unique<Contents>(text, rich);
    }
    Status write_picture(std::span<const std::uint8_t> dib) override {
        log.push_back("picture " + std::to_string(dib.size()));
        return {};
    }
    Status write_contents(const ClipboardContents& c) override {
        log.push_back("contents " + c.text());
        return {};
    }
    Status write_file_list(const std::vector<fs::path>& paths) override {
        log.push_back("files " + std::to_string(paths.size()));
        return {};
    }
    Result<Bytes> dib_to_bmp_file(std::span<const std::uint8_t> dib) override {
        Bytes b = {'B', 'M'};
        b.insert(b.end(), dib.begin(), dib.end());
        return b;
    }
    Result<Bytes> bmp_file_to_dib(std::span<const std::uint8_t> file) override {
        if (file.size() < 2 || file[0] != 'B') return fail("Not a picture this clipboard can hold");
        return Bytes(file.begin() + 2, file.end());
    }
    std::string bundle_file_name(std::uint64_t a, std::uint64_t b) override {
        return "Velmora clipboard " + std::to_string(a) + "-" + std::to_string(b) + ".vlclip";
    }
    Result<Bytes> encode_bundle(const ClipboardContents& c) override { return Bytes(c.text().begin(), c.text().end()); }
    Result<std::unique_ptr<ClipboardContents>> decode_bundle(std::span<const std::uint8_t> b) override {
        return std::make_unique<Contents>(std::string(b.begin(), b.end()), true);
    }
    std::string describe_contents(const ClipboardContents& c) override {
        return "text (" + std::to_string(c.text().size()) + " characters)";
    }
    Result<std::vector<fs::path>> clipboard_paths(const std::vector<std::string>& names, const fs::path& folder) override {
        std::vector<fs::path> out;
        for (const auto& n : names) out.push_back(folder / n);
        return out;
    }
};

class FolderArea final : public FileArea {
public:
    explicit FolderArea(fs::path root) : root_(std::move(root)) {}
    const fs::path& root() const override { return root_; }
    Result<json::Value> handle(const Command& c) override { return json::Value(std::string(session::wire_name(c))); }

private:
    fs::path root_;
};

class OperationsTest : public ::testing::Test {
protected:
    test::TempDir dir;
    std::shared_ptr<ScriptedClipboard> clipboard = std::make_shared<ScriptedClipboard>();
    ManualClock clock;
    int opened = 0;
    std::function<std::optional<std::string>(const fs::path&)> drive_path;

    std::unique_ptr<Operations> make(std::uint32_t permissions, std::uint32_t tools = 0) {
        OperationServices services;
        services.clipboard = clipboard;
        services.drive_path = drive_path;
        services.open_downloads_area = [this]() -> Result<std::unique_ptr<FileArea>> {
            ++opened;
            return std::make_unique<FolderArea>(dir.path());
        };
        services.run_tool = [](tools::ToolName) -> Result<json::Value> { return json::Value("ran"); };
        return std::make_unique<Operations>(std::move(services), permissions, tools, clock);
    }
    static std::string text_of(const Reply& r) { return r ? json::to_text(*r) : "error: " + r.error().message(); }
    void put(const std::string& name, const std::string& bytes) { std::ofstream(dir.path() / name) << bytes; }
};

TEST_F(OperationsTest, PermissionTable) {
    struct Case {
        Command command;
        std::uint32_t needs;
    } cases[] = {
        {Command::ClipboardRead{}, 0x4},          {Command::ClipboardFormats{}, 0x4},
        {Command::ClipboardSequence{}, 0x4},      {Command::ClipboardWrite{"x", {}}, 0x8},
        {Command::ClipboardImage{"a.bmp", {}}, 0x28}, {Command::ClipboardFiles{{"a"}, {}}, 0x28},
        {Command::ClipboardBundle{"Velmora clipboard 1-2.vlclip", {}}, 0x28},
        {Command::FileList{}, 0x10},              {Command::FileOpen{}, 0x10},
        {Command::FileClose{}, 0x10},             {Command::FileRead{}, 0x10},
        {Command::FileCancel{}, 0x20},            {Command::FileMkdir{}, 0x20},
        {Command::FileBegin{}, 0x20},             {Command::FileWrite{}, 0x20},
        {Command::FileFinish{}, 0x20},            {Command::RunTool{tools::ToolName::FlushDns}, 0x2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(operation_permissions(c.command), c.needs) << session::wire_name(c.command);
        // Each missing bit alone is refused.
        for (std::uint32_t bit = 1; bit <= 0x20; bit <<= 1) {
            if ((c.needs & bit) == 0) continue;
            auto ops = make(0xFF & ~bit, 0x2);
            EXPECT_EQ(text_of(ops->run_operation(c.command)), "error: Operation not permitted")
                << session::wire_name(c.command);
        }
    }
    auto ops = make(0xFF, 0x1FFFF);
    for (const Command& c : {Command{Command::Chat{"hi"}}, Command{Command::ClipboardWatch{true}},
                             Command{Command::Pointer{}}, Command{Command::Reboot{}}})
        EXPECT_EQ(text_of(ops->run_operation(c)), "error: Unsupported desktop operation");
    EXPECT_EQ(text_of(ops->run_operation(Command::FileMkdir{})), "\"fileMkdir\"");
    EXPECT_EQ(text_of(ops->run_operation(Command::RunTool{tools::ToolName::FlushDns})), "\"ran\"");
    // The tool mask is checked before the permission bits.
    EXPECT_EQ(text_of(make(0, 0x1)->run_operation(Command::RunTool{tools::ToolName::FlushDns})),
              "error: This tool is not available in this session");
    EXPECT_EQ(text_of(make(0, 0x2)->run_operation(Command::RunTool{tools::ToolName::FlushDns})),
              "error: Operation not permitted");
}

TEST_F(OperationsTest, ReadsHonourThePrivateMarkerAndTheFilePermission) {
    clipboard->private_marker = true;
    clipboard->text = "hunter2";
    clipboard->copied = Copied{TextCopied{}};
    auto ops = make(0x3F);
    // Every read path withholds a clipboard marked private, the plain read included.
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardRead{})), R"({"private":true,"sequence":7,"text":""})");
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardFormats{})), R"({"private":true,"sequence":7,"text":""})");
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardSequence{})), R"({"private":true,"sequence":7})");
    clipboard->private_marker = false;
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardRead{})), R"({"sequence":7,"text":"hunter2"})");

    // A picture: its text when there is some; else withheld without 0x10.
    clipboard->copied = Copied{PictureCopied{Bytes(40, 1)}};
    clipboard->text = "caption";
    EXPECT_EQ(text_of(make(0x4)->run_operation(Command::ClipboardRead{})), R"({"sequence":7,"text":"caption"})");
    clipboard->text = " \n";
    EXPECT_EQ(text_of(make(0x4)->run_operation(Command::ClipboardRead{})),
              R"({"sequence":7,"text":"","withheld":true})");
    clipboard->copied = fail("The picture on the clipboard is too large");
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardRead{})), "error: The picture on the clipboard is too large");
}

TEST_F(OperationsTest, PicturesAndBundlesLeaveWithTheSession) {
    clock.set_unix_seconds(1'800'000'000);
    clipboard->copied = Copied{PictureCopied{Bytes(40, 1)}};
    auto ops = make(0x3F);
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardRead{})),
              R"({"image":{"bytes":42,"name":"Clipboard picture 1800000000.bmp"},"sequence":7,"text":""})");
    clipboard->copied = Copied{TextCopied{}};
    clipboard->text = std::string(40000, 'x');
    auto bundle = ops->run_operation(Command::ClipboardFormats{});
    ASSERT_TRUE(bundle);
    EXPECT_EQ(*bundle->find("bundle")->find("name"), json::Value("Velmora clipboard 1800000000-7.vlclip"));
    EXPECT_EQ(*bundle->find("bundle")->find("bytes"), json::Value(40000));
    EXPECT_TRUE(fs::exists(dir.path() / "Clipboard picture 1800000000.bmp"));
    EXPECT_TRUE(fs::exists(dir.path() / "Velmora clipboard 1800000000-7.vlclip"));
    // Without 0x10 the long text is withheld, not bundled.
    EXPECT_EQ(text_of(make(0x4)->run_operation(Command::ClipboardFormats{})),
              R"({"sequence":7,"text":"","withheld":true})");
    put("mine.txt", "kept");
    ops.reset();
    EXPECT_FALSE(fs::exists(dir.path() / "Clipboard picture 1800000000.bmp"));
    EXPECT_FALSE(fs::exists(dir.path() / "Velmora clipboard 1800000000-7.vlclip"));
    EXPECT_TRUE(fs::exists(dir.path() / "mine.txt"));
}

TEST_F(OperationsTest, PastesRefuseLinksFoldersAndOversizedFiles) {
    auto ops = make(0x3F);
    put("target.bmp", "BMpixels");
    fs::create_symlink(dir.path() / "target.bmp", dir.path() / "link.bmp");
    auto linked = ops->run_operation(Command::ClipboardImage{"link.bmp", {}});
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "The picture did not arrive");
    EXPECT_TRUE(clipboard->log.empty());
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardImage{"target.bmp", {}})), "null");
    EXPECT_EQ(clipboard->log, std::vector<std::string>{"picture 6"});
    EXPECT_FALSE(fs::exists(dir.path() / "target.bmp"));
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardImage{"missing.bmp", {}})),
              "error: The picture did not arrive");

    const std::string big = "Velmora clipboard 1-1.vlclip", link = "Velmora clipboard 1-2.vlclip",
                      folder = "Velmora clipboard 1-3.vlclip", good = "Velmora clipboard 1-4.vlclip";
    put(big, "");
    fs::resize_file(dir.path() / big, kBundleLimit + 1);
    put("elsewhere", "data");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / link);
    fs::create_directory(dir.path() / folder);
    for (const auto& name : {big, link, folder}) {
        EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardBundle{name, {}})),
                  "error: The clipboard did not arrive") << name;
        EXPECT_TRUE(fs::exists(fs::symlink_status(dir.path() / name))) << name;
    }
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardBundle{"notes.txt", {}})),
              "error: Invalid clipboard bundle");
    put(good, "pasted");
    EXPECT_EQ(text_of(ops->run_operation(Command::ClipboardBundle{good, {}})),
              R"j({"kind":"text (6 characters)","sequence":7})j");
    EXPECT_FALSE(fs::exists(dir.path() / good));
}

TEST_F(OperationsTest, FileListsFoldersAndLinks) {
    put("a.txt", "12345");
    fs::create_directory(dir.path() / "folder");
    fs::create_directories(dir.path() / "elsewhere" / "deeper");
    put("elsewhere/deeper/b.txt", "1");
    fs::create_symlink(dir.path() / "a.txt", dir.path() / "link");
    // A folder reached through a link is offered from where it really is.
    fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "way");
    clipboard->copied = Copied{FilesCopied{{dir.path() / "a.txt", dir.path() / "folder", dir.path() / "link",
                                            dir.path() / "gone", dir.path() / "way" / "deeper" / "b.txt"}}};
    const std::string root = fs::canonical(dir.path()).string();
    // Each entry names the folder that holds it, as the Host's file requests take it.
    EXPECT_EQ(text_of(make(0x14)->run_operation(Command::ClipboardRead{})),
              R"({"files":[{"bytes":5,"name":"a.txt","path":")" + root + R"("},{"bytes":1,"name":"b.txt","path":")" + root +
                  R"(/elsewhere/deeper"}],"folders":[{"name":"folder","path":")" + root +
                  R"("}],"sequence":7,"skipped":2,"text":""})");
    drive_path = [&](const fs::path& local) -> std::optional<std::string> {
        if (local == fs::path(root)) return "C:\\Area";
        return std::nullopt;
    };
    // A folder that no drive holds cannot be fetched from: its entry is skipped.
    EXPECT_EQ(text_of(make(0x14)->run_operation(Command::ClipboardRead{})),
              R"({"files":[{"bytes":5,"name":"a.txt","path":"C:\\Area"}],"folders":[{"name":"folder","path":"C:\\Area"}],)"
              R"("sequence":7,"skipped":3,"text":""})");
    EXPECT_EQ(text_of(make(0x4)->run_operation(Command::ClipboardRead{})),
              R"({"sequence":7,"text":"","withheld":true})");
}

TEST_F(OperationsTest, BundlesExpireAfterSixHundredSeconds) {
    auto ops = make(0x3F);
    ASSERT_TRUE(ops->run_operation(Command::FileList{}));  // opens the area
    put("Velmora clipboard 5-5.vlclip", "old");
    struct statx sx{};
    ASSERT_EQ(::statx(AT_FDCWD, (dir.path() / "Velmora clipboard 5-5.vlclip").c_str(), 0, STATX_BTIME | STATX_MTIME, &sx),
              0);
    const std::int64_t created = (sx.stx_mask & STATX_BTIME) != 0 ? sx.stx_btime.tv_sec : sx.stx_mtime.tv_sec;
    clock.set_unix_seconds(created + 600);
    ops->prune_bundle_files();
    EXPECT_TRUE(fs::exists(dir.path() / "Velmora clipboard 5-5.vlclip"));
    clock.set_unix_seconds(created - 1000);
    ops->prune_bundle_files();
    EXPECT_TRUE(fs::exists(dir.path() / "Velmora clipboard 5-5.vlclip"));
    clock.set_unix_seconds(created + 601);
    ops->prune_bundle_files();
    EXPECT_FALSE(fs::exists(dir.path() / "Velmora clipboard 5-5.vlclip"));
}

TEST_F(OperationsTest, ThreadAnswersInOrderAndStopsAtTheFlag) {
    boost::asio::io_context io;
    auto [sender, receiver] = BoundedQueue<DesktopRequest>::make(16);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    bool gate_open = true;
    std::thread worker(operations_thread, std::move(receiver), stop,
                       [&]() -> Status { return gate_open ? Status{} : fail("The desktop is closed"); }, make(0x3F));
    std::vector<std::optional<Reply>> replies;
    auto ask = [&](Command c) {
        OneShot<Reply> reply(io.get_executor());
        EXPECT_EQ(sender.try_send({std::move(c), reply.sender()}), async::Offer::queued);
        boost::asio::co_spawn(io, [reply, &replies]() mutable -> boost::asio::awaitable<void> {
            replies.push_back(co_await reply.wait());
        }, boost::asio::detached);
        io.restart();
        io.run();
    };
    ask(Command::ClipboardWrite{"hello", {}});
    gate_open = false;
    ask(Command::ClipboardWrite{"refused", {}});
    *stop = true;
    ask(Command::ClipboardWrite{"never", {}});
    worker.join();
    ASSERT_EQ(replies.size(), 3u);
    EXPECT_EQ(text_of(*replies[0]), "null");
    EXPECT_EQ(text_of(*replies[1]), "error: The desktop is closed");
    EXPECT_FALSE(replies[2].has_value());
    EXPECT_EQ(clipboard->log, std::vector<std::string>{"text hello"});
    EXPECT_EQ(sender.try_send({Command::ClipboardRead{}, {}}), async::Offer::closed);
}

}  // namespace
}  // namespace velmora::desktop
