// The clipboard transfers against a scripted Host: the gates, the numbered uploads and folders,
// the walk of remote folders, the sends and the formats bundles, with this PC's clipboard in
// memory.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "desktop/clipboard_transfer/checks.hpp"
#include "desktop/clipboard_transfer/formats.hpp"
#include "desktop/clipboard_transfer/names.hpp"
#include "desktop/clipboard_transfer/receive.hpp"
#include "desktop/clipboard_transfer/request_ids.hpp"
#include "desktop/clipboard_transfer/send.hpp"
#include "desktop/clipboard_transfer/staging.hpp"
#include "desktop/transfers/fake_host.hpp"
#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/support/dib.hpp"
#include "support/async.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"

namespace velmora::desktop::clipboard_transfer {
namespace {

namespace fs = std::filesystem;
// Used as the session key throughout: the fake Host, the feature flags, the session control and
// each call under test must name the same id.
const std::string kId(32, 'c');

std::string type_of(const json::Value& c) { return *c.find("type")->as_string(); }
// Null when the key is absent, which the scripts use to tell a first page from a later one and a
// top folder from a nested one. The pointer leads into `c`, so it is good for as long as `c` is.
const std::string* text(const json::Value& c, std::string_view key) {
    const json::Value* v = c.find(key);
    return v ? v->as_string() : nullptr;
}
json::Value error_reply(std::string text) { return json::object({{"error", std::move(text)}}); }

class ClipboardTransfer : public ::testing::Test {
protected:
    // Builds the services by hand around the in-memory clipboard, with all three clipboard
    // features on. A test then switches off the one whose absence it wants to see.
    ClipboardTransfer() {
        fs::create_directories(dir / "run");
        // `replace` drops whatever the umask left for group and others, so the runtime folder is
        // open to its owner alone, as XDG_RUNTIME_DIR is meant to be.
        fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
        transfers.runtime = &rt;
        // Blocking work runs on the pool's threads, not on the io loop that the test drives.
        transfers.blocking = [this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); };
        transfers.emit_all = [](const std::string&, const json::Value&) {};
        transfers.folders = transfers::local_folders();
        rt.file_reply_limit = std::chrono::seconds(2);
        services.transfers = &transfers;
        // The lambda reads `board` at each call, and a test may put another backend here, as the
        // one with the changing clipboard does.
        services.clipboard = [this]() -> Result<clipboard::ClipboardBackend*> { return &board; };
        features().clipboard_files = features().clipboard_folders = features().clipboard_formats = true;
    }
    // Waits for posted work while the members still live. `transfers`, `board` and `services` are
    // declared after `pool` and so are destroyed before it; without this join a late task could
    // still be using them.
    ~ClipboardTransfer() override { pool.join(); }

    session::HostFeatures& features() { return (*rt.viewer_sessions.lock())[kId].features; }
    // Every command is answered by `script` first; an upload is taken as if the Host held it
    // whole already, and made folders land in "R:\".
    void start(std::function<std::optional<json::Value>(const json::Value&)> script) {
        // The lambda is not mutable, so it cannot change its own captures. The shared pointer lets
        // fileBegin leave its command where a later fileFinish finds it, even if the lambda is
        // copied. One slot is enough for uploads that run one after another.
        auto announced = std::make_shared<json::Value>();
        host.start(io.io().get_executor(), [script = std::move(script), announced](const json::Value& c) -> std::optional<json::Value> {
            if (auto answer = script(c)) return answer;
            const std::string type = type_of(c);
            if (type == "fileBegin") {
                *announced = c;
                // An offset equal to the total means that nothing is left to send, so the upload
                // goes from fileBegin straight to its finish.
                return test::value_reply(json::object({{"transferId", "t"}, {"offset", *c.find("total")}}));
            }
            // Gives back the hash and size announced by the last fileBegin, so the sender's check
            // of the finished file agrees.
            if (type == "fileFinish")
                return test::value_reply(
                    json::object({{"sha256", *announced->find("sha256")}, {"size", *announced->find("total")}}));
            if (type == "fileMkdir") {
                const std::string* parent = text(c, "path");
                // Without a path the folder lands at the top: "Photos" becomes "R:\Photos". With
                // path "R:\Photos (3)" the name "2024" becomes "R:\Photos (3)\2024".
                return test::value_reply(
                    json::object({{"path", (parent ? *parent : std::string("R:")) + "\\" + *text(c, "name")}}));
            }
            return std::nullopt;
        });
    }
    // Returns copies in the order of arrival, filtered by type, and covers the whole test so far,
    // not just the latest call.
    std::vector<json::Value> seen(std::string_view type) {
        // A send ends once its last command is queued; the scripted Host takes it up after.
        io.io().restart();
        // After a run has ended the io context counts as stopped, and poll would return at once
        // without running anything; hence the restart first. poll runs what is ready and does not
        // wait for more.
        io.io().poll();
        std::vector<json::Value> out;
        for (const auto& c : host.seen())
            if (type_of(c) == type) out.push_back(c);
        return out;
    }
    std::vector<std::string> asked(std::string_view type, std::string_view key) {
        std::vector<std::string> out;
        for (const auto& c : seen(type)) out.push_back(text(c, key) ? *text(c, key) : "<none>");
        return out;
    }
    // The name may hold subfolders, such as "Photos/2024/a.jpg"; they are made first. The
    // temporary stream closes at the end of its statement, leaving a file of zero bytes.
    fs::path empty_file(const std::string& name) {
        fs::create_directories((dir / "local" / name).parent_path());
        std::ofstream(dir / "local" / name);
        return dir / "local" / name;
    }
    // Success becomes a text that no expected message equals, so a call that should have failed
    // shows up as a plain mismatch and the error of a successful result is not touched.
    std::string error_of(Result<json::Value> r) { return r ? "<success>" : r.error().message(); }

    testing::Runtime io;
    velmora::test::TempDir dir;
    // The order of these members matters: the variables are built from `dir`, and `rt` and `host`
    // come after them so that they are constructed with the temporary folders already in place.
    velmora::test::ScopedEnv run_{"XDG_RUNTIME_DIR", (dir / "run").string()};
    velmora::test::ScopedEnv home_{"HOME", (dir / "home").string()};
    velmora::test::ScopedEnv config_{"XDG_CONFIG_HOME", (dir / "config").string()};
    runtime::Runtime rt;
    // The bits add up to 63, which includes the 40 (8 and 32) that the gate table below shows to
    // be enough for sending.
    test::FakeHost host{rt, kId, 1 | 2 | 4 | 8 | 16 | 32, true};
    boost::asio::thread_pool pool{2};
    transfers::TransferServices transfers;
    clipboard::MemoryClipboard board;
    ClipboardServices services;
};

// Each row breaks one or more conditions, and the message that comes back shows which one is
// looked at first.
TEST_F(ClipboardTransfer, TheGatesAnswerInTheirOrder) {
    struct Row {
        bool files, folders, formats;
        std::uint32_t granted;
        bool ask_folders;
        std::string_view file_gate, formats_gate;
    };
    const std::string ok = "<ok>";
    // A missing file feature outranks a missing permission (last row), and the formats gate looks
    // at its own feature before the file feature: row two gives kUpdateForFiles, the last row
    // kUpdateForFormats. Missing folder support counts only when folders are asked for, as rows
    // three and four show. Granted 8 without 32 is refused in row five.
    for (const Row& r : std::initializer_list<Row>{
             {true, true, true, 40, true, ok, ok},
             {false, false, true, 40, false, kUpdateForFiles, kUpdateForFiles},
             {true, false, false, 40, true, kUpdateForFolders, kUpdateForFormats},
             {true, false, true, 40, false, ok, ok},
             {true, true, true, 8, false, kNotAllowed, kNotAllowed},
             {false, true, false, 8, true, kUpdateForFiles, kUpdateForFormats},
         }) {
        features().clipboard_files = r.files;
        features().clipboard_folders = r.folders;
        features().clipboard_formats = r.formats;
        host.control().current_permissions = r.granted;
        const Status file_gate = check_file_clipboard(rt, kId, kToRemote, r.ask_folders);
        const Status formats_gate = check_formats_clipboard(rt, kId, kToRemote);
        EXPECT_EQ(file_gate ? ok : file_gate.error().message(), r.file_gate);
        EXPECT_EQ(formats_gate ? ok : formats_gate.error().message(), r.formats_gate);
    }
    (void)rt.session_controls.lock()->take(kId);
    // The last row left the file feature off and the permission at 8, yet the answer is about the
    // session, so a session without its control is noticed before either of them.
    EXPECT_EQ(check_file_clipboard(rt, kId, kToRemote, false).error().message(), "Session has ended");
}

// The first try uses the plain name and the next nineteen carry the numbers 2 to 20, which makes
// twenty fileBegin commands. The number goes before the last extension, so ".gz" stays at the end
// and ".tar" counts as part of the stem.
TEST_F(ClipboardTransfer, AnUploadTriesTwentyNamesWhileTheDestinationExists) {
    start([](const json::Value& c) -> std::optional<json::Value> {
        if (type_of(c) == "fileBegin") return error_reply("Destination exists");
        return std::nullopt;
    });
    auto sent = io.run(upload_clipboard_file(transfers, kId, empty_file("archive.tar.gz").string()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "archive.tar.gz: too many files of this name in the remote folder");
    const auto names = asked("fileBegin", "name");
    ASSERT_EQ(names.size(), 20u);
    EXPECT_EQ(names[0], "archive.tar.gz");
    EXPECT_EQ(names[1], "archive.tar (2).gz");
    EXPECT_EQ(names[19], "archive.tar (20).gz");
}

// Counterpart of the test above: another number is tried for "Destination exists", while this
// refusal is passed on unchanged after a single fileBegin.
TEST_F(ClipboardTransfer, AnUploadRefusedForAnotherReasonEndsAtOnce) {
    start([](const json::Value& c) -> std::optional<json::Value> {
        if (type_of(c) == "fileBegin") return error_reply("Disk full");
        return std::nullopt;
    });
    auto sent = io.run(upload_clipboard_file(transfers, kId, empty_file("a.txt").string()));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), "Disk full");
    EXPECT_EQ(seen("fileBegin").size(), 1u);
}

// A remote tree of folders only: `depth` folders below the top, each listed on two pages.
class RemoteTree {
public:
    // Takes a reference, so the caller's variable has to outlive the script that the Host keeps.
    explicit RemoteTree(const std::size_t& depth) : depth_(depth) {}
    std::optional<json::Value> operator()(const json::Value& c) const {
        if (type_of(c) != "fileList") return std::nullopt;
        const std::string path = *text(c, "path");
        // Counts backslashes: "R:\Top64" has one and is level 0, "R:\Top64\d" has two and is level
        // 1. The path needs at least one, or the unsigned subtraction would wrap.
        const std::size_t level = static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')) - 1;
        json::Array entries;
        // No "after" means the first page. It holds nothing usable, and its "next" makes the
        // caller ask again with "after" set to "d".
        if (text(c, "after") == nullptr) {
            // The first page: names this PC cannot hold, and a file-like entry without "directory".
            for (const char* bad : {"..", "a/b", "CON", "x\\y"})
                entries.push_back(json::object({{"name", bad}, {"directory", true}}));
            // An entry that is not an object at all. The walk has to step over it, as the test
            // still expects the whole tree to arrive.
            entries.push_back(json::Value(7));
            return test::value_reply(json::object({{"entries", std::move(entries)}, {"next", "d"}}));
        }
        // The one real folder comes on the second page, so a walk that ignored the cursor would
        // find no subfolders. At level == depth_ the page is empty and the tree ends; a reply
        // without "next" ends the listing.
        if (level < depth_) entries.push_back(json::object({{"name", "d"}, {"directory", true}}));
        return test::value_reply(json::object({{"entries", std::move(entries)}, {"path", path}}));
    }

private:
    // A reference and not a copy: the test starts the Host with 0 and sets 64 and 65 later. A copy
    // would keep answering for depth 0.
    const std::size_t& depth_;
};

TEST_F(ClipboardTransfer, ARemoteTreeOfSixtyFourLevelsIsTakenSixtyFiveAreNot) {
    std::size_t depth = 0;
    start(RemoteTree(depth));
    for (std::size_t levels : {64u, 65u}) {
        depth = levels;
        // The depth is part of the name, so the two rounds use separate local folders and the
        // second does not meet what the first one made.
        json::Value folders = json::Array{json::object({{"name", "Top" + std::to_string(depth)}, {"path", "R:"}})};
        auto got = io.run(receive_clipboard_from_remote(services, "main", kId, nullptr, nullptr, folders));
        const fs::path received = dir / "home" / "Downloads" / "Velmora" / "Clipboard";
        if (depth == 64) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got->find("kind"), json::Value("files"));
            // The count covers what was asked for, one top folder, and not the 64 folders below
            // it.
            EXPECT_EQ(got->find("count")->as_u64(), 1u);
            EXPECT_EQ(got->find("folders")->as_u64(), 1u);
            fs::path deepest = received / "Top64";
            for (int i = 0; i < 64; ++i) deepest /= "d";
            EXPECT_TRUE(fs::is_directory(deepest));
            // Skipped names made nothing; each folder was listed again with its cursor.
            EXPECT_FALSE(fs::exists(received / "Top64" / "CON"));
            // Had "a/b" been taken as a path, a folder "a" would stand here.
            EXPECT_FALSE(fs::exists(received / "Top64" / "a"));
            const auto lists = seen("fileList");
            // 65 folders, the top one and 64 below it, times two pages each. The list is taken in
            // the first round, before the 65-level walk adds its own commands.
            ASSERT_EQ(lists.size(), 130u);
            EXPECT_EQ(*text(lists[0], "path"), "R:\\Top64");
            EXPECT_EQ(*text(lists[1], "after"), "d");
            EXPECT_EQ(*text(lists[2], "path"), "R:\\Top64\\d");
            // The clipboard holds the received folder.
            auto kind = clipboard::read_files_or_picture(board);
            ASSERT_TRUE(kind);
            EXPECT_EQ(kind->files, (std::vector<std::string>{(received / "Top64").string()}));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "Top65: its folders go too deep to copy");
        }
    }
}

// The requests go wrong one at a time, from the arguments as a whole to single names, and the Host
// is not asked to list a folder in any of them.
TEST_F(ClipboardTransfer, ReceiveArgumentsAreCheckedBeforeAnythingMoves) {
    start([](const json::Value&) { return std::nullopt; });
    const auto receive = [&](json::Value image, json::Value files, json::Value folders) {
        return error_of(io.run(receive_clipboard_from_remote(services, "main", kId, image, files, folders)));
    };
    EXPECT_EQ(receive(json::Value(3), nullptr, nullptr), "Missing picture");
    EXPECT_EQ(receive(nullptr, nullptr, nullptr), "No files to copy");
    // 101 entries are refused with the same message as none at all.
    json::Array many(101, json::object({{"name", "a"}}));
    EXPECT_EQ(receive(nullptr, many, nullptr), "No files to copy");
    EXPECT_EQ(receive(nullptr, json::Array{json::object({{"path", "R:"}})}, nullptr), "Missing file name");
    EXPECT_EQ(receive(nullptr, nullptr, json::Array{json::object({{"path", "R:"}})}), "Missing folder name");
    EXPECT_EQ(receive(nullptr, nullptr, json::Array{json::object({{"name", "a"}})}), "Missing folder path");
    EXPECT_EQ(receive(nullptr, nullptr, json::Array{json::object({{"name", "CON"}, {"path", "R:"}})}),
              "CON: this folder name cannot be copied");
    // A name is present, so the check for a missing one passes. It is refused at its turn in the
    // copying, which is why the message carries the number of files already copied, here 0.
    EXPECT_EQ(receive(nullptr, json::Array{json::object({{"name", "../up"}})}, nullptr),
              "Invalid file name (0 file(s) copied before this)");
    features().clipboard_folders = false;
    // The folder feature is required just when folders are asked for: the next call, with none,
    // gets past that gate to the message about missing files.
    EXPECT_EQ(receive(nullptr, nullptr, json::Array{json::object({{"name", "a"}, {"path", "R:"}})}), kUpdateForFolders);
    EXPECT_EQ(receive(nullptr, nullptr, nullptr), "No files to copy");
    EXPECT_TRUE(seen("fileList").empty());
    // The receiving folder exists although every call failed, and the fixture did not make it: it
    // is created before a request is known to succeed.
    EXPECT_TRUE(fs::is_directory(dir / "home" / "Downloads" / "Velmora" / "Clipboard"));
    // 16 is the length of "No files to copy".
    EXPECT_EQ(receive(nullptr, nullptr, nullptr).size(), 16u);
    // The same empty request gets a different message when it comes from the window label
    // "session-" plus the id, so the window is checked ahead of the arguments.
    EXPECT_EQ(error_of(io.run(receive_clipboard_from_remote(services, "session-" + kId, kId, nullptr, nullptr, nullptr))),
              "This session is shown in another window");
}

// The clipboard lists the folder first and the file second. The command to the Host names them the
// other way round, files before folders, and passes the request number on unchanged.
TEST_F(ClipboardTransfer, AFileAndAFolderCountTwoTheFileFirst) {
    start([](const json::Value&) { return std::nullopt; });
    const fs::path file = empty_file("report.pdf");
    fs::create_directories(dir / "local" / "Empty");
    clipboard::write_file_list(board, {(dir / "local" / "Empty").string(), file.string()});
    auto sent = io.run(send_clipboard_to_remote(services, "main", kId, 41, std::nullopt));
    ASSERT_TRUE(sent) << sent.error().message();
    EXPECT_EQ(*sent, json::Value(json::object({{"kind", "files"}, {"count", 2}, {"files", 1}, {"folders", 1}})));
    const auto commands = seen("clipboardFiles");
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(*commands[0].find("names"), json::Value(json::Array{"report.pdf", "Empty"}));
    EXPECT_EQ(commands[0].find("request")->as_u64(), 41u);
}

TEST_F(ClipboardTransfer, AFolderTakesTheFirstFreeNumberedNameOnTheRemotePc) {
    start([](const json::Value& c) -> std::optional<json::Value> {
        // Just the top folder, which has no path, can be refused. Nested ones fall through to the
        // fixture's default reply and are made at the first try.
        if (type_of(c) != "fileMkdir" || text(c, "path") != nullptr) return std::nullopt;
        const std::string name = *text(c, "name");
        // This wording and the shorter one in the next test both make the sender try the next
        // number.
        if (name == "Photos" || name == "Photos (2)") return error_reply("Cannot make the folder \"" + name + "\": it already exists");
        return std::nullopt;
    });
    fs::create_directories(dir / "local" / "Photos" / "2024");
    empty_file("Photos/2024/a.jpg");
    clipboard::write_file_list(board, {(dir / "local" / "Photos").string()});
    auto sent = io.run(send_clipboard_to_remote(services, "main", kId, std::nullopt, std::nullopt));
    ASSERT_TRUE(sent) << sent.error().message();
    // Three tries for the top folder, then one for its child. The paths in the next two checks
    // show that the child and its file go under the name that was finally free, not under the
    // local one.
    EXPECT_EQ(asked("fileMkdir", "name"), (std::vector<std::string>{"Photos", "Photos (2)", "Photos (3)", "2024"}));
    EXPECT_EQ(asked("fileMkdir", "path"), (std::vector<std::string>{"<none>", "<none>", "<none>", "R:\\Photos (3)"}));
    EXPECT_EQ(asked("fileBegin", "path"), (std::vector<std::string>{"R:\\Photos (3)\\2024"}));
    // The remote clipboard gets the name that was made; "Photos" would point at a folder that was
    // there before.
    EXPECT_EQ(*seen("clipboardFiles")[0].find("names"), json::Value(json::Array{"Photos (3)"}));
}

// The folder comes first on the clipboard, yet the error counts one file as sent: files are
// uploaded before folders are made. After the twentieth refusal the send ends without a
// clipboardFiles command.
TEST_F(ClipboardTransfer, TwentyTakenFolderNamesFailWithTheCount) {
    start([](const json::Value& c) -> std::optional<json::Value> {
        if (type_of(c) == "fileMkdir") return error_reply("Cannot make the folder: it already exists");
        return std::nullopt;
    });
    fs::create_directories(dir / "local" / "Photos");
    clipboard::write_file_list(board, {(dir / "local" / "Photos").string(), empty_file("a.txt").string()});
    EXPECT_EQ(error_of(io.run(send_clipboard_to_remote(services, "main", kId, std::nullopt, std::nullopt))),
              "Photos: too many folders of this name in the remote folder (1 file(s) sent before this)");
    EXPECT_EQ(seen("fileMkdir").size(), 20u);
    EXPECT_TRUE(seen("clipboardFiles").empty());
}

// The mark is set before the send starts, and both uploads still finish. It is looked at after
// them, before the clipboardFiles command, so a cancelled paste leaves the remote clipboard as it
// was.
TEST_F(ClipboardTransfer, ACancelledRequestFinishesItsUploadsThenFails) {
    start([](const json::Value&) { return std::nullopt; });
    const std::uint32_t request = next_paste_request();
    cancel_request(request);
    clipboard::write_file_list(board, {empty_file("a.txt").string(), empty_file("b.txt").string()});
    EXPECT_EQ(error_of(io.run(send_clipboard_to_remote(services, "main", kId, request, std::nullopt))),
              kCancelledBeforeClipboard);
    EXPECT_EQ(seen("fileFinish").size(), 2u);
    EXPECT_TRUE(seen("clipboardFiles").empty());
    // The mark is used up: the same id goes through next time.
    EXPECT_TRUE(io.run(send_clipboard_to_remote(services, "main", kId, request, std::nullopt)));
}

TEST_F(ClipboardTransfer, APictureIsStagedUploadedAndItsFileGoesAfterwards) {
    bool refused = false;
    // Captures `refused` by reference, so one script serves the accepted round and the refused
    // one.
    start([&refused](const json::Value& c) -> std::optional<json::Value> {
        if (refused && type_of(c) == "fileBegin") return error_reply("Disk full");
        return std::nullopt;
    });
    for (bool refusing : {false, true}) {
        refused = refusing;
        ASSERT_TRUE(clipboard::write_picture(board, clipboard::test::make_dib({})));
        // Passes the number of the picture just written; a stale one would end the send as a
        // changed clipboard.
        auto sent = io.run(send_clipboard_to_remote(services, "main", kId, 5, board.sequence_number()));
        if (refused) {
            EXPECT_EQ(error_of(std::move(sent)), "Disk full");
        } else {
            ASSERT_TRUE(sent) << sent.error().message();
            EXPECT_EQ(*sent, json::Value(json::object({{"kind", "image"}})));
            const auto image = seen("clipboardImage");
            ASSERT_EQ(image.size(), 1u);
            EXPECT_TRUE(text(image[0], "name")->starts_with("Clipboard picture "));
            // The Host is told to take the picture from the very name under which it was uploaded.
            EXPECT_EQ(*text(image[0], "name"), asked("fileBegin", "name")[0]);
        }
        // Checked after success and after failure alike. is_empty throws on a missing path, so the
        // staging folder itself has to remain while its file goes.
        EXPECT_TRUE(fs::is_empty(dir / "run" / "velmora" / "Velmora clipboard"));
    }
}

TEST_F(ClipboardTransfer, WhatCannotBeSentIsRefusedBeforeAnythingMoves) {
    start([](const json::Value&) { return std::nullopt; });
    const auto send = [&](std::optional<std::uint32_t> sequence) {
        return error_of(io.run(send_clipboard_to_remote(services, "main", kId, std::nullopt, sequence)));
    };
    ASSERT_TRUE(clipboard::write_text(board, "words"));
    EXPECT_EQ(send(std::nullopt), "Copy a picture or files on this PC first");
    // The clipboard still holds just text, but the answer is about the change: a number that does
    // not match is reported before the content is judged.
    EXPECT_EQ(send(board.sequence_number() + 1), kClipboardChanged);
    // A file list whose paths are all gone is told apart from a clipboard without files, hence the
    // different message.
    clipboard::write_file_list(board, {(dir / "missing").string()});
    EXPECT_EQ(send(std::nullopt), "Copy files or folders on this PC first");
    fs::create_directories(dir / "local" / "bad");
    // The bad name sits inside the folder, not on the clipboard itself. The whole tree is looked
    // through before the first command goes out.
    empty_file("bad/CON");
    clipboard::write_file_list(board, {(dir / "local" / "bad").string()});
    EXPECT_EQ(send(std::nullopt), "CON: Windows on the remote PC cannot take this name");
    features().clipboard_folders = false;
    EXPECT_EQ(send(std::nullopt), kUpdateForFolders);
    // The folder feature is still off here, so this also shows that the missing permission is
    // reported ahead of it.
    host.control().current_permissions = 8;
    EXPECT_EQ(send(std::nullopt), kNotAllowed);
    EXPECT_TRUE(host.seen().empty());
}

TEST_F(ClipboardTransfer, TheClipboardKindTellsWhatIsThere) {
    // Drops the sequence number, which changes with the clipboard, so that whole objects can be
    // compared. A failure turns into its message and shows up in the mismatch.
    const auto kind = [&] {
        auto k = local_clipboard_kind(services);
        if (!k) return json::Value(k.error().message());
        k->as_object()->erase("sequence");
        return *k;
    };
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "empty"}})));
    board.put_named(clipboard::kHtmlFormat, clipboard::Bytes{'<', 'b', '>'});
    // HTML alone is reported as empty, since this call tells apart just text, pictures and files.
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "empty"}})));
    ASSERT_TRUE(clipboard::write_text(board, "hello"));
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "text"}})));
    const auto dib = clipboard::test::make_dib({});
    ASSERT_TRUE(clipboard::write_picture(board, dib));
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "image"}, {"bytes", dib.size()}})));
    fs::create_directories(dir / "local" / "One");
    fs::create_directories(dir / "local" / "Two");
    // Files and folders are mixed on purpose. The result has the folders first, marked with a
    // trailing backslash, then the files, each group in clipboard order; the missing path is left
    // out of the names and the count.
    clipboard::write_file_list(board, {empty_file("a.txt").string(), (dir / "local" / "One").string(),
                                       empty_file("b.txt").string(), (dir / "local" / "Two").string(),
                                       empty_file("c.txt").string(), (dir / "gone").string()});
    board.put(clipboard::kCfDib, dib);  // files win over a picture
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "files"},
                                               {"names", json::Array{"One\\", "Two\\", "a.txt", "b.txt", "c.txt"}},
                                               {"folders", 2}})));
    clipboard::write_file_list(board, {(dir / "gone").string()});
    // When every path is gone the kind is still "files", with no names, and not "empty".
    EXPECT_EQ(kind(), json::Value(json::object({{"kind", "files"}, {"names", json::Array{}}, {"folders", 0}})));
    EXPECT_EQ(local_clipboard_kind(services)->find("sequence")->as_u64(), board.sequence_number());
}

TEST_F(ClipboardTransfer, FormatsSendsAreRefusedWhenPrivateOrEmptyAndAFailedUploadLeavesNoFile) {
    start([](const json::Value& c) -> std::optional<json::Value> {
        if (type_of(c) == "fileBegin") return error_reply("Disk full");
        return std::nullopt;
    });
    const auto send = [&] { return error_of(io.run(send_local_formats(services, "main", kId, 3))); };
    board.put_named(clipboard::kExcludeFromMonitoring, clipboard::Bytes{0});
    ASSERT_TRUE(clipboard::write_text(board, "x"));
    // The marker must be there together with the text, so it is put again after write_text. Its
    // single byte is 0 and the send is still refused: its presence decides, not its value.
    board.put_named(clipboard::kExcludeFromMonitoring, clipboard::Bytes{0});
    EXPECT_EQ(send(), kStaysOnThisPc);
    board.clear();
    EXPECT_EQ(send(), kNothingToPaste);
    // Covers the two refusals above: neither the private nor the empty clipboard led to a command.
    EXPECT_TRUE(host.seen().empty());
    ASSERT_TRUE(clipboard::write_text(board, "long text"));
    EXPECT_EQ(send(), "Disk full");
    // The bundle had been staged before the Host refused it, and the failed upload still removes
    // the file.
    EXPECT_TRUE(fs::is_empty(dir / "run" / "velmora" / "Velmora clipboard"));
    EXPECT_TRUE(asked("fileBegin", "name")[0].starts_with("Velmora clipboard "));
    features().clipboard_formats = false;
    EXPECT_EQ(send(), kUpdateForFormats);
}

TEST_F(ClipboardTransfer, AReceivedBundleNameIsCheckedAndATakenNameIsNeverDeleted) {
    start([](const json::Value&) { return std::nullopt; });
    const auto receive = [&](std::string name) {
        return error_of(io.run(receive_remote_formats(services, "main", kId, std::move(name))));
    };
    // In turn: no prefix, a slash in the name, a prefix in the wrong case, and a backslash that
    // would lead out of the folder.
    for (const char* name : {"clipboard.vlclip", "Velmora clipboard 5/6.vlclip", "velmora clipboard 5-6.vlclip",
                             "Velmora clipboard ..\\x.vlclip"})
        EXPECT_EQ(receive(name), kInvalidBundle) << name;
    EXPECT_TRUE(host.seen().empty());
    // Every candidate taken: the plain name is handed to the download, which refuses it and
    // leaves what was there.
    auto folder = clipboard_temp_folder();
    ASSERT_TRUE(folder);
    const std::string name = "Velmora clipboard 5-6.VLCLIP";
    // Number 1 gives the plain name, so this fills it and every numbered candidate up to the
    // limit, which is included.
    for (unsigned n = 1; n <= kLocalNameCandidates; ++n) std::ofstream(*folder / numbered_name(name, n)) << "mine";
    // Just the failure is checked, not its wording, as the refusal comes from the download. What
    // counts is that the file read back below still says "mine".
    EXPECT_NE(receive(name), "<success>");
    std::ifstream kept(*folder / name);
    std::string bytes;
    kept >> bytes;
    EXPECT_EQ(bytes, "mine");
}

TEST_F(ClipboardTransfer, AReceivedBundleOfSixtyFourMebibytesIsReadOneByteMoreIsNot) {
    auto folder = clipboard_temp_folder();
    ASSERT_TRUE(folder);
    ASSERT_TRUE(clipboard::write_text(board, "before"));
    for (std::size_t size : {clipboard::bundle::kMaxBundleBytes, clipboard::bundle::kMaxBundleBytes + 1}) {
        const fs::path file = *folder / "Velmora clipboard 1-2.vlclip";
        std::ofstream(file).close();
        // Growing the file fills it with zeros, so 64 MiB need not be written out by the test.
        fs::resize_file(file, size);
        auto taken = take_received_bundle(file);
        ASSERT_FALSE(taken);
        // Exactly the limit is read and decoded (zeros are no bundle); one more is too large.
        EXPECT_EQ(taken.error().message() == kBundleTooLarge, size > clipboard::bundle::kMaxBundleBytes);
        // The received file is removed whether it was read and rejected or was too large to read.
        EXPECT_FALSE(fs::exists(file));
    }
    EXPECT_EQ(*clipboard::read_text(board), "before");
}

// A clipboard that another program changes while it is read: every number asked for after the
// first `steady` ones is new.
class ChangingClipboard final : public clipboard::ClipboardBackend {
public:
    // Keeps a reference to the real clipboard and forwards everything except the sequence number
    // to it, so the content stays the same and just the number moves.
    ChangingClipboard(clipboard::ClipboardBackend& inner, int steady) : inner_(inner), steady_(steady) {}
    std::uint32_t register_format(std::string_view name) override { return inner_.register_format(name); }
    Status open(bool for_writing) override { return inner_.open(for_writing); }
    void close() override { inner_.close(); }
    bool is_format_available(std::uint32_t format) override { return inner_.is_format_available(format); }
    Result<clipboard::Bytes> get_data(std::uint32_t format, std::size_t limit) override {
        return inner_.get_data(format, limit);
    }
    Status empty() override { return inner_.empty(); }
    Status set_data(std::uint32_t format, clipboard::Bytes data) override { return inner_.set_data(format, std::move(data)); }
    // With steady 1 the first answer is the true number, the second is 2 more and the third 3
    // more, so no two later answers agree either.
    std::uint32_t sequence_number() override { return inner_.sequence_number() + (++asked_ > steady_ ? asked_ : 0); }

private:
    clipboard::ClipboardBackend& inner_;
    int steady_;
    int asked_ = 0;
};

TEST_F(ClipboardTransfer, AClipboardChangedWhileItIsReadGivesNothing) {
    start([](const json::Value&) { return std::nullopt; });
    clipboard::write_file_list(board, {empty_file("a.txt").string()});
    // Read from the board itself, so it does not use up one of the steady answers of the wrapper.
    const std::uint32_t chosen = board.sequence_number();
    // With 2, the first two answers agree and the third differs. The kind must therefore ask at
    // least three times, and a change that late still voids the result.
    for (int steady : {1, 2}) {
        ChangingClipboard changing(board, steady);
        // The lambda refers to this round's object, so it is replaced in each round and once more
        // after the loop, before the old object could be used again.
        services.clipboard = [&changing]() -> Result<clipboard::ClipboardBackend*> { return &changing; };
        EXPECT_EQ(error_of(local_clipboard_kind(services)), kClipboardChanged) << steady;
    }
    // Chosen, then changed during the read: nothing is uploaded or sent.
    ChangingClipboard changing(board, 1);
    services.clipboard = [&changing]() -> Result<clipboard::ClipboardBackend*> { return &changing; };
    // The first number asked for equals `chosen` and the next one does not, so the send passes its
    // opening check and fails on the one made after reading.
    EXPECT_EQ(error_of(io.run(send_clipboard_to_remote(services, "main", kId, std::nullopt, chosen))), kClipboardChanged);
    EXPECT_TRUE(host.seen().empty());
}

}  // namespace
}  // namespace velmora::desktop::clipboard_transfer
