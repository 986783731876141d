// The operations thread's clipboard on a real X server: text, HTML and
// pictures travel between the session and another X client through the
// desktop's operations, and a password manager's copy stays private. Last,
// a session's clipboard requests and watch over the production desktop side:
// the Viewer's own write is not announced, another program's copy is, and a
// password manager's copy is neither announced nor sent.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdlib>
#include <fstream>

#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/desktop/operations.hpp"
#include "engine/desktop/system_clipboard.hpp"
#include "engine/json/json.hpp"
#include "engine/session/host/clipboard_watch.hpp"
#include "engine/session/host/requests.hpp"
#include "platform/clipboard/x11_clipboard.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/x11/desktop_platform.hpp"
#include "support/async.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
#include "platform/clipboard/support/other_program.hpp"  // last: Xlib's macros

namespace velmora::platform::x11 {
namespace {

namespace cb = velmora::clipboard;
namespace fs = std::filesystem;
using cb::Bytes;
using clipboard::test::bytes_of;
using clipboard::test::other_program_reads;
using clipboard::test::OtherProgram;
using clipboard::test::small_dib;
using session::Command;

// The six low permission bits together. The picture test passes 0x0F instead, which clears 0x10
// and 0x20, and its read then reports the picture as withheld.
constexpr std::uint32_t kEverything = 0x3F;
constexpr const char* kPrivateHint = "x-kde-passwordManagerHint";

// A file that cannot be opened gives empty bytes, because the iterator of a closed stream is at
// its end at once. A wrong name therefore shows up in the caller's decode or comparison.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
}

// A plain folder as the file area; file operations are not what these tests are about.
class FolderArea final : public desktop::FileArea {
public:
    explicit FolderArea(fs::path root) : root_(std::move(root)) {}
    const fs::path& root() const override { return root_; }
    Result<json::Value> handle(const session::Command&) override { return fail("Unsupported file operation"); }

private:
    fs::path root_;
};

class DesktopClipboardOnXvfb : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        // A fatal failure in the base class only returns from its own SetUp, so it has to be
        // looked for here; going on would use a display that may not exist.
        if (HasFatalFailure()) return;
        desktops_ = std::make_shared<FileDesktopSwitch>(area_.path() / "input-desktop",
                                                        desktop::InputDesktop{"Default", display_});
        ASSERT_TRUE(FileDesktopSwitch::write(area_.path() / "input-desktop", {"Default", display_}));
    }

    // The production services with a folder standing in for the Downloads area.
    std::unique_ptr<desktop::Operations> operations(std::uint32_t permissions = kEverything) {
        // These operations run without desktop::start: a test calls run_operation directly and has
        // the answer on return. Only the area is replaced, and its path is copied into the
        // closure, so the services hold no reference to the fixture.
        auto services = x11_operation_services(desktops_);
        services.open_downloads_area = [root = area_.path()]() -> Result<std::unique_ptr<desktop::FileArea>> {
            return std::unique_ptr<desktop::FileArea>(std::make_unique<FolderArea>(root));
        };
        return std::make_unique<desktop::Operations>(std::move(services), permissions, 0);
    }

    testing::TempDir area_;
    std::shared_ptr<FileDesktopSwitch> desktops_;
    velmora::testing::Runtime runtime_;
};

TEST_F(DesktopClipboardOnXvfb, TheProductionDesktopWritesTextAndSeesThePrivateMarker) {
    auto d = desktop::start(kEverything, 0, {}, desktop_platform(desktops_));
    ASSERT_TRUE(d) << d.error().chain();

    // The bytes C3 A9 are one accented letter in UTF-8, and they must come back unchanged. The
    // space after them matters: a hex escape takes in the hex digits that follow it, so the f of
    // "from" must not touch it.
    auto written = runtime_.run((*d)->request(Command::ClipboardWrite{"caf\xC3\xA9 from the session"}, 0));
    ASSERT_TRUE(written) << written.error().chain();
    EXPECT_EQ(other_program_reads(display_, "UTF8_STRING"), bytes_of("caf\xC3\xA9 from the session"));
    auto plain = runtime_.run((*d)->request(Command::ClipboardSequence{}, 0));
    ASSERT_TRUE(plain) << plain.error().chain();
    EXPECT_EQ(*plain->find("private"), json::Value(false));

    {
        OtherProgram manager(display_, {{"UTF8_STRING", bytes_of("hunter2")}, {kPrivateHint, bytes_of("secret")}});
        // The new owner reaches the Host as an event, a moment after it took the clipboard.
        Result<json::Value> marked = fail("not asked");
        // The lambda keeps the last answer in marked, so the checks after the wait look at the
        // very answer that ended it. A failed request counts as "not yet" and is asked again.
        EXPECT_TRUE(testing::eventually([&] {
            marked = runtime_.run((*d)->request(Command::ClipboardSequence{}, 0));
            return marked && *marked->find("sequence") != *plain->find("sequence");
        }));
        ASSERT_TRUE(marked) << marked.error().chain();
        EXPECT_EQ(*marked->find("private"), json::Value(true));
    }

    // Reads go through the signed-in user's Downloads area: without a profile they say so, with
    // one the area is made there on first use.
    const char* old_home = std::getenv("HOME");
    // The value is copied, because the pointer from getenv may no longer be valid once the
    // environment is changed. Afterwards old_home serves only to tell whether HOME was set.
    const std::string kept = old_home != nullptr ? old_home : "";
    ::unsetenv("HOME");
    // HOME changes while the desktop is already running, so this read and the next one show that
    // the profile is looked up at the read and not once at the start.
    auto refused = runtime_.run((*d)->request(Command::ClipboardRead{}, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "No interactive user profile");
    const fs::path home = fs::canonical(area_.path()) / "home";
    fs::create_directory(home);
    ::setenv("HOME", home.c_str(), 1);
    auto read = runtime_.run((*d)->request(Command::ClipboardRead{}, 0));
    // HOME is put back before the result is asserted, since a failing ASSERT leaves the test at
    // once and would hand the temporary folder to later tests.
    if (old_home != nullptr) ::setenv("HOME", kept.c_str(), 1);
    ASSERT_TRUE(read) << read.error().chain();
    EXPECT_NE(read->find("text"), nullptr);
    EXPECT_TRUE(fs::is_directory(home / "Downloads" / "Velmora"));
}

TEST_F(DesktopClipboardOnXvfb, TextIsReadAndAPrivateCopyIsNot) {
    auto ops = operations();
    {
        OtherProgram other(display_, {{"UTF8_STRING", bytes_of("copied on the PC")}});
        auto read = ops->run_operation(Command::ClipboardRead{});
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(*read->find("text"), json::Value("copied on the PC"));
        // An ordinary read has no "private" key at all, whereas the sequence request in the test
        // above answers false.
        EXPECT_EQ(read->find("private"), nullptr);
    }
    OtherProgram manager(display_, {{"UTF8_STRING", bytes_of("hunter2")}, {kPrivateHint, bytes_of("secret")}});
    // Both ways of reading must hide the copy alike: the request still succeeds and has a text,
    // but an empty one, and no bundle file is named.
    for (const Command& command : {Command{Command::ClipboardRead{}}, Command{Command::ClipboardFormats{}}}) {
        auto read = ops->run_operation(command);
        ASSERT_TRUE(read) << read.error().chain();
        EXPECT_EQ(*read->find("text"), json::Value(""));
        EXPECT_EQ(*read->find("private"), json::Value(true));
        EXPECT_EQ(read->find("bundle"), nullptr);
    }
}

TEST_F(DesktopClipboardOnXvfb, HtmlTravelsAsABundleBothWays) {
    auto ops = operations();
    {
        OtherProgram other(display_, {{"UTF8_STRING", bytes_of("bold")}, {"text/html", bytes_of("<b>bold</b>")}});
        auto read = ops->run_operation(Command::ClipboardFormats{});
        ASSERT_TRUE(read) << read.error().chain();
        const json::Value* bundle = read->find("bundle");
        ASSERT_NE(bundle, nullptr);
        const std::string name = *bundle->find("name")->as_string();
        auto record = cb::bundle::decode(read_file(area_.path() / name));
        ASSERT_TRUE(record) << record.error().chain();
        EXPECT_EQ(record->text, "bold");
        EXPECT_EQ(record->html, cb::wrap_fragment("<b>bold</b>"));
    }

    cb::ClipboardContents sent;
    sent.text = "italic";
    sent.html = cb::wrap_fragment("<i>italic</i>");
    const std::string name = cb::bundle::file_name(1, 2);
    write_file(area_.path() / name, *cb::bundle::encode(sent));
    // The command names the file without a path, so the file must already lie in the area. The
    // operation uses it up: it is gone once the paste has succeeded.
    auto pasted = ops->run_operation(Command::ClipboardBundle{name});
    ASSERT_TRUE(pasted) << pasted.error().chain();
    EXPECT_FALSE(fs::exists(area_.path() / name));
    auto html = other_program_reads(display_, "text/html");
    ASSERT_TRUE(html);
    EXPECT_NE(std::string(html->begin(), html->end()).find("<i>italic</i>"), std::string::npos);
    EXPECT_EQ(other_program_reads(display_, "UTF8_STRING"), bytes_of("italic"));
}

TEST_F(DesktopClipboardOnXvfb, APictureIsPastedAndReadAsABmpFile) {
    auto ops = operations();
    const Bytes bmp = *cb::dib_to_bmp_file(small_dib());
    write_file(area_.path() / "sent.bmp", bmp);
    auto pasted = ops->run_operation(Command::ClipboardImage{"sent.bmp"});
    ASSERT_TRUE(pasted) << pasted.error().chain();
    EXPECT_EQ(other_program_reads(display_, "image/bmp"), bmp);

    OtherProgram other(display_, {{"image/bmp", bmp}});
    auto read = ops->run_operation(Command::ClipboardRead{});
    ASSERT_TRUE(read) << read.error().chain();
    const json::Value* image = read->find("image");
    ASSERT_NE(image, nullptr) << json::to_text(*read);
    EXPECT_EQ(read_file(area_.path() / *image->find("name")->as_string()), bmp);

    // Without the right to read files the picture is withheld, not written.
    auto withheld = operations(0x0F)->run_operation(Command::ClipboardRead{});
    ASSERT_TRUE(withheld) << withheld.error().chain();
    EXPECT_EQ(*withheld->find("withheld"), json::Value(true));
}

// ---- a session over the production desktop side

namespace host = session::host;
namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// Suspends only the calling coroutine, so the clipboard watch and the audit answers go on while
// the script waits. Putting the thread to sleep would hold up whatever shares its executor.
asio::awaitable<void> sleep_for(std::chrono::milliseconds span) {
    asio::steady_timer timer(co_await asio::this_coro::executor, span);
    co_await timer.async_wait(asio::use_awaitable);
}

// The same X server and desktop switch, with a session record over the production desktop side.
class SessionClipboardOnXvfb : public DesktopClipboardOnXvfb {
protected:
    void SetUp() override {
        DesktopClipboardOnXvfb::SetUp();
        if (HasFatalFailure()) return;
        // Reads keep their pictures and files in the signed-in user's Downloads area.
        if (const char* home = std::getenv("HOME")) old_home_ = home;
        fs::create_directory(area_.path() / "home");
        ::setenv("HOME", (area_.path() / "home").c_str(), 1);
    }
    void TearDown() override {
        if (old_home_)
            ::setenv("HOME", old_home_->c_str(), 1);
        else
            ::unsetenv("HOME");
    }

    // Grants each audit request until the channel is closed. The name is stored before the reply
    // is sent, so it is on record by the time the asking side can go on.
    asio::awaitable<Status> answer_audits(async::Receiver<host::AuditRequest>& audits) {
        for (;;) {
            auto request = co_await audits.receive();
            if (!request) co_return Status{};
            audited.push_back(request->name);
            request->reply.send(true);
        }
    }
    // The command is taken by value and the memory is a local, so both live in this coroutine's
    // frame for as long as the request runs. A new memory per call means nothing is remembered
    // between commands.
    asio::awaitable<Status> dispatch(host::HostSession& s, Command command) {
        host::FileAuditMemories memory;
        auto dispatching = host::dispatch_request(std::move(command), s.primary_context, s, memory);
        Status done = co_await std::move(dispatching);
        co_return done;
    }
    // Empties the viewer's queue, so a second call returns just what was sent since the first. The
    // leading byte of each message is cut off and the rest taken as JSON text; a message must hold
    // at least that one byte.
    static std::vector<std::string> texts(host::HostSession& s) {
        std::vector<std::string> out;
        while (auto p = s.viewer_queue_receiver.try_receive()) out.emplace_back(p->begin() + 1, p->end());
        return out;
    }

    std::optional<std::string> old_home_;
    std::vector<std::string> audited;
};

TEST_F(SessionClipboardOnXvfb, TheViewersWriteIsNotAnnouncedAndAnotherProgramsCopyIs) {
    auto started = desktop::start(kEverything, 0, {}, desktop_platform(desktops_));
    ASSERT_TRUE(started) << started.error().chain();
    auto ex = runtime_.io().get_executor();
    host::HostSession s(ex, {}, system_clock());
    s.desktop = std::shared_ptr<session::HostDesktop>(std::move(*started));
    s.pause = std::make_shared<host::PauseState>(ex, false);
    s.capabilities.clipboard_formats = true;
    s.clipboard_watch = true;
    auto [audit_tx, audit_rx] = async::channel<host::AuditRequest>(16);
    const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
    // now + 3600 lies an hour ahead, far beyond the 30 seconds that the run below is given.
    s.primary_context = host::RequestContext{"session-1",  "Ann", {now + 3600, nullptr, kEverything, true, false},
                                             audit_tx,     s.viewer_queue, s.viewer_queue, s.controlling};

    std::vector<std::string> after_write, after_copy, after_private;
    // Both programs are declared outside the script, so the first still runs when the second takes
    // the clipboard, and neither ends with the coroutine.
    std::optional<OtherProgram> other, manager;
    auto script = [&]() -> asio::awaitable<Status> {
        co_await sleep_for(std::chrono::milliseconds(900));  // the first check only records the sequence
        auto writing = dispatch(s, Command{Command::ClipboardWrite{"from the viewer", 1}});
        if (Status written = co_await std::move(writing); !written) co_return written;
        co_await sleep_for(std::chrono::milliseconds(1600));  // two more checks
        after_write = texts(s);

        other.emplace(display_, std::map<std::string, Bytes>{
                                    {"UTF8_STRING", bytes_of("copied on the PC")}});
        // Waits up to 100 times 100 ms, or 10 seconds, for the announcement. The loop stops at the
        // first message, so the read below is sent after the change has been announced.
        for (int i = 0; i < 100 && after_copy.empty(); ++i) {
            co_await sleep_for(std::chrono::milliseconds(100));
            after_copy = texts(s);
        }
        auto reading = dispatch(s, Command{Command::ClipboardRead{}});
        if (Status read = co_await std::move(reading); !read) co_return read;
        auto read_texts = texts(s);
        // The read's answer goes behind the announcement, so exactly two entries are expected; a
        // repeated announcement would make a third.
        after_copy.insert(after_copy.end(), read_texts.begin(), read_texts.end());

        manager.emplace(display_, std::map<std::string, Bytes>{
                                      {"UTF8_STRING", bytes_of("hunter2")},
                                      {kPrivateHint, bytes_of("secret")}});
        co_await sleep_for(std::chrono::milliseconds(1600));
        auto formats = dispatch(s, Command{Command::ClipboardFormats{}});
        if (Status read = co_await std::move(formats); !read) co_return read;
        // The queue was emptied before the password manager took over, so an announcement of its
        // copy would stand here next to the one answer.
        after_private = texts(s);
        co_return Status{};
    };
    // The closure called here is a temporary, but it lasts until the end of the full expression,
    // which includes the run. Its captures therefore stay valid while the coroutine is suspended.
    const Status done = runtime_.run(
        [&]() -> asio::awaitable<Status> {
            auto watching = host::run_clipboard_watch(s);
            auto answering = answer_audits(audit_rx);
            // The first of the three to finish decides and the others are cancelled; in a good run
            // that is the script, as the other two serve it in loops. Should one of them end early
            // with success, the vectors stay unfilled and the checks on them fail, so the test
            // cannot pass by accident.
            auto first = co_await (script() || std::move(watching) || std::move(answering));
            co_return std::visit([](Status& r) { return std::move(r); }, first);
        }(),
        std::chrono::seconds(30));
    ASSERT_TRUE(done) << done.error().chain();

    EXPECT_EQ(after_write, std::vector<std::string>{R"({"request":1,"type":"clipboardWritten"})"});
    ASSERT_EQ(after_copy.size(), 2u);
    EXPECT_TRUE(after_copy[0].starts_with(R"({"sequence":)")) << after_copy[0];
    EXPECT_TRUE(after_copy[0].ends_with(R"(,"type":"clipboardChanged"})")) << after_copy[0];
    EXPECT_NE(after_copy[1].find(R"("text":"copied on the PC")"), std::string::npos) << after_copy[1];
    ASSERT_EQ(after_private.size(), 1u);
    EXPECT_NE(after_private[0].find(R"("private":true)"), std::string::npos) << after_private[0];
    EXPECT_EQ(after_private[0].find("hunter2"), std::string::npos) << after_private[0];
    // Three commands were dispatched but two names are recorded: asking for the formats of the
    // private copy adds no audit entry.
    EXPECT_EQ(audited, (std::vector<std::string>{"clipboard.write", "clipboard.read"}));
    manager.reset();
    other.reset();
}

}  // namespace
}  // namespace velmora::platform::x11
