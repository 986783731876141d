// The remote file commands through the program's dispatcher, against a scripted Host on the
// session's command channel and scripted dialogs: the checks in their order, the requests they
// send, and the dropped-file approval on an injected clock.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "desktop/commands/call_and_wait.hpp"
#include "desktop/commands/file_commands.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "desktop/transfers/fake_host.hpp"
#include "desktop/transfers/scripted_dialogs.hpp"
#include <fstream>

#include "support/process.hpp"

namespace velmora::desktop {
namespace {

using namespace std::chrono_literals;

const std::string kId(32, 'a');

class FileCommands : public ::testing::Test {
protected:
    void SetUp() override {
        ViewerSession record;
        record.window = "session-" + kId;
        record.popped[1] = "session-" + kId + "-screen-1";
        (*rt_.viewer_sessions.lock())[kId] = std::move(record);
        services_.transfers = transfers::TransferServices{
            &rt_, [this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
            [this](const std::string& e, const json::Value& p) {
                std::lock_guard lock(events_mutex_);
                events_.emplace_back(e, p);
            },
            transfers::local_folders()};
        services_.dialogs = dialogs_;
        services_.dropped = &dropped_;
        services_.now = [this] { return now_; };
        install_file_commands(dispatcher_, services_);
        host_.start(thread_.executor(), [](const json::Value& command) -> std::optional<json::Value> {
            const std::string type = *command.find("type")->as_string();
            if (type == "fileBegin") return json::object({{"error", "Refused by the test Host"}});
            return test::value_reply(json::object({{"answered", type}}));
        });
    }
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }

    Reply call(std::string command, json::Value args, std::string window) {
        return test::call_and_wait(dispatcher_, std::move(command), std::move(args), std::move(window));
    }
    std::string popout() const { return "session-" + kId; }

    // The runtime thread outlives the sessions, whose command channels wake it as they go.
    runtime::RuntimeThread thread_;
    runtime::Runtime rt_;
    test::FakeHost host_{rt_, kId, 48, true};
    boost::asio::thread_pool pool_{2};
    Dispatcher dispatcher_{[this](std::function<void()> f) { boost::asio::post(pool_, std::move(f)); },
                           thread_.executor()};
    std::shared_ptr<test::ScriptedDialogs> dialogs_ = std::make_shared<test::ScriptedDialogs>();
    DroppedFiles dropped_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(10)};
    FileCommandServices services_;
    std::mutex events_mutex_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

TEST_F(FileCommands, EachCheckInItsOrderBeforeAnythingIsAskedOrSent) {
    struct Row {
        std::string command;
        std::uint32_t granted;
        bool browser;
        json::Value args;  // besides "id"
        std::string expected;  // the error, or the request sent ("fileList"), or "dialog"
    };
    const std::string not_granted(transfers::kNotGranted);
    const std::string no_browser(transfers::kNoBrowser);
    const json::Value none = json::Object{};
    const json::Value path = json::object({{"path", "C:\\Users"}});
    const json::Value after = json::object({{"after", "b.txt"}});
    const json::Value both = json::object({{"path", "C:\\Users"}, {"after", "b.txt"}});
    const json::Value named = json::object({{"name", "new"}});
    const json::Value named_in = json::object({{"name", "new"}, {"path", "C:\\Users"}});
    const json::Value file = json::object({{"name", "a.txt"}});
    const json::Value file_in = json::object({{"name", "a.txt"}, {"path", "C:\\Users"}});
    const Row rows[] = {
        {"list_files", 16, false, none, "fileList"},
        {"list_files", 16, false, path, no_browser},
        {"list_files", 16, false, both, no_browser},
        {"list_files", 16, false, after, "Update the remote app for paginated files"},
        {"list_files", 16, true, both, "fileList"},
        {"list_files", 32, true, none, not_granted},
        {"create_remote_directory", 32, false, named, "Update the remote app to create folders"},
        {"create_remote_directory", 32, false, named_in, no_browser},
        {"create_remote_directory", 16, false, named_in, not_granted},
        {"create_remote_directory", 32, true, named, "fileMkdir"},
        {"upload_file", 16, true, none, not_granted},
        {"upload_file", 32, false, path, no_browser},
        {"upload_file", 32, false, none, "dialog"},
        {"download_file", 32, true, file, not_granted},
        {"download_file", 16, false, file_in, no_browser},
        {"download_file", 16, true, json::object({{"name", "CON"}}), "Invalid file name"},
        {"download_file", 16, true, json::object({{"name", "a."}}), "Invalid file name"},
        {"download_file", 16, true, json::object({{"name", "a\\b"}}), "Invalid file name"},
        {"download_file", 16, false, file, "dialog"},
    };
    for (const Row& row : rows) {
        host_.control().current_permissions = row.granted;
        host_.control().file_browser = row.browser;
        const std::size_t sent = host_.seen().size();
        const std::size_t asked = dialogs_->requests().size();
        json::Value args = row.args;
        args["id"] = kId;
        Reply r = call(row.command, args, popout());
        const std::string where = row.command + " " + json::to_text(row.args) + " granted " + std::to_string(row.granted);
        if (row.expected == "dialog") {
            // The scripted user cancels.
            ASSERT_EQ(r.kind, Reply::Kind::error) << where;
            EXPECT_EQ(r.error, row.command == "upload_file" ? "No file selected" : "No destination selected") << where;
            EXPECT_EQ(dialogs_->requests().size(), asked + 1) << where;
            EXPECT_EQ(host_.seen().size(), sent) << where;
        } else if (row.expected.starts_with("file")) {
            ASSERT_EQ(r.kind, Reply::Kind::json) << where << ": " << r.error;
            EXPECT_EQ(json::to_text(r.value), R"({"answered":")" + row.expected + R"("})") << where;
            ASSERT_EQ(host_.seen().size(), sent + 1) << where;
            const json::Value command = host_.seen().back();
            for (const char* key : {"path", "after", "name"}) {
                if (row.expected == "fileList" && std::string_view(key) == "name") continue;
                if (row.expected == "fileMkdir" && std::string_view(key) == "after") continue;
                const json::Value* given = row.args.find(key);
                EXPECT_EQ(*command.find(key), given ? *given : json::Value(nullptr)) << where << " " << key;
            }
            EXPECT_EQ(dialogs_->requests().size(), asked) << where;
        } else {
            ASSERT_EQ(r.kind, Reply::Kind::error) << where;
            EXPECT_EQ(r.error, row.expected) << where;
            EXPECT_EQ(host_.seen().size(), sent) << where;
            EXPECT_EQ(dialogs_->requests().size(), asked) << where;
        }
    }
    // The dialogs as the user saw them.
    const auto requests = dialogs_->requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].title, "Send a file to the remote computer");
    EXPECT_EQ(requests[0].kind, platform::dialogs::DialogRequest::Kind::open_file);
    EXPECT_EQ(requests[1].title, "Save remote file");
    EXPECT_EQ(requests[1].kind, platform::dialogs::DialogRequest::Kind::save_file);
    EXPECT_EQ(requests[1].proposed_name, std::optional<std::string>("a.txt"));
}

TEST_F(FileCommands, OnlyTheWindowThatShowsTheSessionMayAct) {
    const json::Value args = json::object({{"id", kId}});
    EXPECT_EQ(call("list_files", args, "main").error, "This session is shown in another window");
    EXPECT_EQ(call("list_files", args, popout()).kind, Reply::Kind::json);
    EXPECT_EQ(call("list_files", args, popout() + "-screen-1").kind, Reply::Kind::json);
    EXPECT_EQ(call("list_files", json::object({{"id", std::string(32, 'b')}}), "main").error, "Session has ended");
    EXPECT_EQ(call("cancel_file_transfer", json::object({{"id", kId}, {"transfer", "x"}}), "main").error,
              "This session is shown in another window");
    EXPECT_EQ(call("cancel_file_transfer", json::object({{"id", kId}, {"transfer", "x"}}), popout()).error,
              "This transfer has already finished");
}

TEST_F(FileCommands, ADroppedFileApprovalHoldsFor119SecondsAndNotFor120) {
    velmora::test::TempDir dir;
    const std::filesystem::path file = dir.path() / "a.txt";
    { std::ofstream(file) << "hello"; }
    const std::string refused = "0 file(s) sent before this error: Refused by the test Host";
    auto drop = [&] {
        return dropped_files::accept_drop(dropped_, popout(), {file}, 1, 2, now_).token;
    };
    auto send = [&](const std::string& token, std::string window) {
        return call("upload_dropped_files", json::object({{"id", kId}, {"token", token}}), std::move(window));
    };
    const auto dropped_at = now_;
    std::string token = drop();
    now_ = dropped_at + 120s;
    EXPECT_EQ(send(token, popout()).error, "Dropped-file approval expired; drop the files again");
    EXPECT_EQ(send("wrong", popout()).error, "Dropped-file approval expired; drop the files again");
    // Another window that serves the session cannot send this window's drop.
    EXPECT_EQ(send(token, popout() + "-screen-1").error, "Drop these files again to send them");
    // The refusals left the drop pending; in time, the right token takes it (and the test Host
    // refuses the file, which shows that it was sent).
    now_ = dropped_at + 119s;
    EXPECT_EQ(send(token, popout()).error, refused);
    EXPECT_EQ(send(token, popout()).error, "Drop these files again to send them");
    // A clock reading before the drop counts as in time.
    now_ = dropped_at;
    token = drop();
    now_ = dropped_at - 5s;
    EXPECT_EQ(send(token, popout()).error, refused);
}

TEST_F(FileCommands, ADropForASessionShownElsewhereStaysPending) {
    velmora::test::TempDir dir;
    const std::filesystem::path file = dir.path() / "a.txt";
    { std::ofstream(file) << "hello"; }
    const std::string token = dropped_files::accept_drop(dropped_, "main", {file}, 1, 2, now_).token;
    EXPECT_EQ(call("upload_dropped_files", json::object({{"id", kId}, {"token", token}}), "main").error,
              "This session is shown in another window");
    host_.control().current_permissions = 16;
    (*rt_.viewer_sessions.lock())[kId].window = "main";
    EXPECT_EQ(call("upload_dropped_files", json::object({{"id", kId}, {"token", token}}), "main").error,
              transfers::kNotGranted);
    host_.control().current_permissions = 32;
    EXPECT_EQ(call("upload_dropped_files", json::object({{"id", kId}, {"token", token}}), "main").error,
              "0 file(s) sent before this error: Refused by the test Host");
}

}  // namespace
}  // namespace velmora::desktop
