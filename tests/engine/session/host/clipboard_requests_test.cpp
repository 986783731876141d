// The clipboard requests against a scripted PC side: what each combination of
// the PC's answer and the requester's permissions gives the requester, what
// is recorded, what is held back, and the order of permission, audit and PC.

#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

constexpr std::uint32_t kRead = kPermissionClipboardRead;
constexpr std::uint32_t kReadFiles = kPermissionClipboardRead | kPermissionFilesRead;
constexpr std::uint32_t kWrite = kPermissionClipboardWrite;
constexpr std::uint32_t kWriteFiles = kPermissionClipboardWrite | kPermissionFilesWrite;

constexpr std::string_view kDenied = "Permission denied";

class ClipboardRequests : public SessionHarness {
protected:
    void SetUp() override { build(kAllPermissions); }

    void rebuild() {
        desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
        audited.clear();
        audit_answer = AuditAnswer::yes;
        build(kAllPermissions);
    }
    // The PC side answers every request with this JSON text, or fails with `error`.
    void answer_with(std::string text, std::string error = {}) {
        desktop->answer = [text = std::move(text), error = std::move(error)](const Command&,
                                                                             std::uint64_t) -> Result<json::Value> {
            if (!error.empty()) return fail(error);
            return json::read<json::Value>(text);
        };
    }
    Status dispatch(Command command, std::uint32_t permissions) {
        RequestContext context = s->primary_context;
        context.access.permissions = permissions;
        return run([&]() -> asio::awaitable<Status> {
            FileAuditMemories memory;
            auto dispatching = dispatch_request(std::move(command), context, *s, memory);
            Status done = co_await std::move(dispatching);
            co_return done;
        }());
    }
    std::vector<std::string> details() const {
        std::vector<std::string> out;
        for (const Audited& a : audited) out.push_back(a.name + " " + a.detail);
        return out;
    }
};

// ---- reads

constexpr std::string_view kText = R"({"sequence":5,"text":"hello"})";
constexpr std::string_view kNamelessPicture = R"({"image":{"bytes":10},"sequence":6,"text":""})";
constexpr std::string_view kFilesAndFolder =
    R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"folders":[{"name":"Docs"}],"sequence":7,"skipped":0,"text":""})";
constexpr std::string_view kFiles = R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"skipped":1,"text":""})";
constexpr std::string_view kAllSkipped = R"({"files":[],"sequence":3,"skipped":2,"text":""})";
constexpr std::string_view kBundle =
    R"({"bundle":{"kinds":"formatted text","name":"Velmora clipboard 1-2.vlclip"},"sequence":9,"text":""})";
constexpr std::string_view kNoText = R"({"sequence":4})";
// As the PC side answers for a copy that a password manager marked private.
constexpr std::string_view kPrivate = R"({"private":true,"sequence":10,"text":""})";
// A PC side that sends the content along with the marker.
constexpr std::string_view kPrivateWithContent =
    R"({"files":[{"name":"k.txt"}],"image":{"name":"p.bmp"},"private":true,"sequence":11,"text":"hunter2"})";

struct ReadCase {
    std::string name;
    bool formats;  // clipboardFormats, else clipboardRead
    std::string_view answer;
    std::uint32_t permissions;
    std::string reply;   // empty: the handler fails with "Permission denied" and the PC is not asked
    std::string detail;  // the "clipboard.read" detail; empty: nothing recorded
};

std::vector<ReadCase> read_cases() {
    const std::string text_read = "Text clipboard: host to viewer";
    return {
        {"text", false, kText, kRead, R"({"sequence":5,"text":"hello","type":"clipboard","withheld":false})",
         text_read},
        {"text with file bit", false, kText, kReadFiles,
         R"({"sequence":5,"text":"hello","type":"clipboard","withheld":false})", text_read},
        {"text without read", false, kText, kWrite, "", ""},
        {"text with write bits", false, kText, kWriteFiles, "", ""},
        {"picture without file bit", false, kNamelessPicture, kRead,
         R"({"sequence":6,"text":"","type":"clipboard","withheld":true})", text_read},
        {"nameless picture", false, kNamelessPicture, kReadFiles,
         R"({"files":null,"folders":null,"image":{"bytes":10},"sequence":6,"skipped":null,"text":"",)"
         R"("type":"clipboard"})",
         "Picture clipboard: host to viewer ()"},
        {"files and folder", false, kFilesAndFolder, kReadFiles,
         R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"folders":[{"name":"Docs"}],"image":null,"sequence":7,)"
         R"("skipped":0,"text":"","type":"clipboard"})",
         "File clipboard: host to viewer, 2 file(s) and 1 folder(s): Docs\\, a.txt, b.txt"},
        {"files", false, kFiles, kReadFiles,
         R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"folders":null,"image":null,"sequence":null,"skipped":1,)"
         R"("text":"","type":"clipboard"})",
         "File clipboard: host to viewer, 2 file(s): a.txt, b.txt"},
        {"files without file bit", false, kFiles, kRead,
         R"({"sequence":null,"text":"","type":"clipboard","withheld":true})", text_read},
        {"every file skipped", false, kAllSkipped, kReadFiles,
         R"({"files":[],"folders":null,"image":null,"sequence":3,"skipped":2,"text":"","type":"clipboard"})",
         "File clipboard: host to viewer, 0 file(s): "},
        {"private", false, kPrivate, kReadFiles, R"({"sequence":10,"text":"","type":"clipboard","withheld":false})",
         ""},
        {"private with content", false, kPrivateWithContent, kReadFiles,
         R"({"sequence":11,"text":"","type":"clipboard","withheld":true})", ""},

        {"formats text", true, kText, kRead, R"({"formats":true,"sequence":5,"text":"hello","type":"clipboard"})",
         text_read},
        {"formats without read", true, kText, kWriteFiles, "", ""},
        {"formats without text", true, kNoText, kRead, R"({"formats":true,"sequence":4,"text":"","type":"clipboard"})",
         text_read},
        {"formats bundle without file bit", true, kBundle, kRead,
         R"({"formats":true,"sequence":9,"text":"","type":"clipboard","withheld":true})", text_read},
        {"formats bundle", true, kBundle, kReadFiles,
         R"({"bundle":{"kinds":"formatted text","name":"Velmora clipboard 1-2.vlclip"},"formats":true,)"
         R"("sequence":9,"text":"","type":"clipboard"})",
         "Clipboard: host to viewer, formatted text (Velmora clipboard 1-2.vlclip)"},
        {"formats picture without file bit", true, kNamelessPicture, kRead,
         R"({"formats":true,"sequence":6,"text":"","type":"clipboard","withheld":true})", text_read},
        {"formats files and folder", true, kFilesAndFolder, kReadFiles,
         R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"folders":[{"name":"Docs"}],"formats":true,)"
         R"("sequence":7,"skipped":0,"text":"","type":"clipboard"})",
         "File clipboard: host to viewer, 2 file(s) and 1 folder(s): Docs\\, a.txt, b.txt"},
        {"formats files", true, kFiles, kReadFiles,
         R"({"files":[{"name":"a.txt"},{"name":"b.txt"}],"formats":true,"skipped":1,"text":"","type":"clipboard"})",
         "File clipboard: host to viewer, 2 file(s) and 0 folder(s): a.txt, b.txt"},
        {"formats private", true, kPrivate, kReadFiles,
         R"({"formats":true,"private":true,"sequence":10,"text":"","type":"clipboard"})", ""},
        {"formats private with content", true, kPrivateWithContent, kReadFiles,
         R"({"formats":true,"private":true,"sequence":11,"text":"","type":"clipboard","withheld":true})", ""},
    };
}

TEST_F(ClipboardRequests, ReadsByAnswerAndPermissions) {
    for (const ReadCase& c : read_cases()) {
        SCOPED_TRACE(c.name);
        rebuild();
        answer_with(std::string(c.answer));
        const Command command = c.formats ? Command{Command::ClipboardFormats{}} : Command{Command::ClipboardRead{}};
        const Status done = dispatch(command, c.permissions);
        if (c.reply.empty()) {
            ASSERT_FALSE(done);
            EXPECT_EQ(done.error().message(), kDenied);
            EXPECT_TRUE(desktop->calls.empty());
            EXPECT_TRUE(viewer_texts().empty());
            EXPECT_TRUE(audited.empty());
            continue;
        }
        ASSERT_TRUE(done) << done.error().message();
        ASSERT_EQ(desktop->calls.size(), 1u);
        EXPECT_EQ(desktop->calls[0].command, command);
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
        const std::vector<std::string> expected =
            c.detail.empty() ? std::vector<std::string>{} : std::vector<std::string>{"clipboard.read " + c.detail};
        EXPECT_EQ(details(), expected);
    }
}

TEST_F(ClipboardRequests, APrivateCopyNeverLeavesThePcWhateverTheAnswerHolds) {
    for (const bool formats : {false, true}) {
        rebuild();
        answer_with(std::string(kPrivateWithContent));
        ASSERT_TRUE(dispatch(formats ? Command{Command::ClipboardFormats{}} : Command{Command::ClipboardRead{}},
                             kAllPermissions));
        for (const std::string& text : viewer_texts()) {
            EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
            EXPECT_EQ(text.find("p.bmp"), std::string::npos) << text;
            EXPECT_EQ(text.find("k.txt"), std::string::npos) << text;
        }
    }
}

TEST_F(ClipboardRequests, AFailedReadIsAnsweredWithTheFixedTextAndTheSessionGoesOn) {
    answer_with("", "OpenClipboard failed: access denied");
    ASSERT_TRUE(dispatch(Command{Command::ClipboardRead{}}, kRead));
    ASSERT_TRUE(dispatch(Command{Command::ClipboardFormats{}}, kRead));
    EXPECT_EQ(viewer_texts(),
              (std::vector<std::string>{R"({"message":"Clipboard unavailable or larger than 32 KB. Try again after )"
                                        R"(copying a smaller text selection.","type":"error"})",
                                        R"({"message":"The remote clipboard is busy or unavailable. Try again.",)"
                                        R"("type":"error"})"}));
    EXPECT_TRUE(audited.empty());
}

TEST_F(ClipboardRequests, AReadThatCannotBeRecordedIsNotSent) {
    audit_answer = AuditAnswer::no;
    answer_with(std::string(kText));
    for (const Command& command : {Command{Command::ClipboardRead{}}, Command{Command::ClipboardFormats{}}}) {
        const Status done = dispatch(command, kRead);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Audit unavailable");
    }
    EXPECT_EQ(desktop->calls.size(), 2u);
    EXPECT_TRUE(viewer_texts().empty());
}

TEST_F(ClipboardRequests, WithoutTheFormatsCapabilityThePermissionIsCheckedFirst) {
    s->capabilities.clipboard_formats = false;
    struct Case {
        Command command;
        std::uint32_t permissions;
        std::string_view error;
    } cases[] = {
        {Command{Command::ClipboardFormats{}}, kRead, kUnexpectedOperation},
        {Command{Command::ClipboardFormats{}}, kWrite, kDenied},
        {Command{Command::ClipboardBundle{"Velmora clipboard 1-2.vlclip", 1}}, kWriteFiles, kUnexpectedOperation},
        {Command{Command::ClipboardBundle{"Velmora clipboard 1-2.vlclip", 1}}, kWrite, kDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(wire_name(c.command)) + " " + std::to_string(c.permissions));
        const Status done = dispatch(c.command, c.permissions);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), c.error);
    }
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(audited.empty());
    EXPECT_TRUE(viewer_texts().empty());
}

// ---- writes

struct WriteCase {
    std::string name;
    Command command;
    std::uint32_t permissions;
    Command reaches;     // what the PC side is asked
    std::string detail;  // of "clipboard.write"
    std::string written;
    std::string failed;  // when the PC side fails with "No such file"
};

std::vector<WriteCase> write_cases() {
    const std::string not_changed = "The remote clipboard was not changed: No such file";
    const Command text{Command::ClipboardWrite{"hi", 3}};
    const Command unnumbered{Command::ClipboardWrite{"hi", std::nullopt}};
    const Command picture{Command::ClipboardImage{"p.bmp", 4}};
    const Command files{Command::ClipboardFiles{{"a.txt", "b\nc"}, std::nullopt}};
    const Command bundle{Command::ClipboardBundle{"Velmora clipboard 1-2.vlclip", 5}};
    return {
        {"text", text, kWrite, unnumbered, "Text clipboard: viewer to host", R"({"request":3,"type":"clipboardWritten"})",
         R"({"message":"The remote clipboard is busy or unavailable. Try again.","request":3,"type":"error"})"},
        {"text without number", unnumbered, kWrite, unnumbered, "Text clipboard: viewer to host",
         R"({"request":null,"type":"clipboardWritten"})",
         R"({"message":"The remote clipboard is busy or unavailable. Try again.","request":null,"type":"error"})"},
        {"text without write", text, kRead, text, "", "", ""},
        {"picture", picture, kWriteFiles, picture, "Picture clipboard: viewer to host (p.bmp)",
         R"({"kind":"image","request":4,"type":"clipboardSent"})",
         R"({"message":")" + not_changed + R"(","request":4,"type":"error"})"},
        {"picture without file bit", picture, kWrite, picture, "", "", ""},
        {"files", files, kWriteFiles, files, "File clipboard: viewer to host, 2 item(s): a.txt, b?c",
         R"({"kind":"files","request":null,"type":"clipboardSent"})",
         R"({"message":")" + not_changed + R"(","request":null,"type":"error"})"},
        {"files without clipboard bit", files, kPermissionFilesWrite, files, "", "", ""},
        {"bundle", bundle, kWriteFiles, Command{Command::ClipboardBundle{"Velmora clipboard 1-2.vlclip", std::nullopt}},
         "Clipboard (text, formatting, cells or a picture): viewer to host (Velmora clipboard 1-2.vlclip)",
         R"({"kind":"formats","request":5,"type":"clipboardWritten"})",
         R"({"message":")" + not_changed + R"(","request":5,"type":"error"})"},
    };
}

TEST_F(ClipboardRequests, WritesByPermissionsAndOutcome) {
    for (const WriteCase& c : write_cases()) {
        for (const bool pc_fails : {false, true}) {
            SCOPED_TRACE(c.name + (pc_fails ? " failing" : ""));
            rebuild();
            answer_with("{}", pc_fails ? "No such file" : "");
            const Status done = dispatch(c.command, c.permissions);
            if (c.detail.empty()) {
                ASSERT_FALSE(done);
                EXPECT_EQ(done.error().message(), kDenied);
                EXPECT_TRUE(desktop->calls.empty());
                EXPECT_TRUE(audited.empty());
                EXPECT_TRUE(viewer_texts().empty());
                EXPECT_FALSE(s->viewer_wrote_clipboard.load());
                continue;
            }
            ASSERT_TRUE(done) << done.error().message();
            EXPECT_EQ(details(), std::vector<std::string>{"clipboard.write " + c.detail});
            ASSERT_EQ(desktop->calls.size(), 1u);
            EXPECT_EQ(desktop->calls[0].command, c.reaches);
            EXPECT_EQ(viewer_texts(), std::vector<std::string>{pc_fails ? c.failed : c.written});
            // Only a write that happened hides the change it made from the clipboard watch.
            EXPECT_EQ(s->viewer_wrote_clipboard.load(), !pc_fails);
        }
    }
}

TEST_F(ClipboardRequests, AWriteThatCannotBeRecordedIsNotCarriedOut) {
    audit_answer = AuditAnswer::no;
    for (const WriteCase& c : write_cases()) {
        if (c.detail.empty()) continue;
        SCOPED_TRACE(c.name);
        const Status done = dispatch(c.command, kAllPermissions);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), "Audit unavailable");
    }
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(viewer_texts().empty());
    EXPECT_FALSE(s->viewer_wrote_clipboard.load());
}

TEST_F(ClipboardRequests, AWatchersAnswerGoesToHimAlone) {
    auto [tx, rx] = async::channel<Packet>(8);
    RequestContext context = s->primary_context;
    context.reply = tx;
    context.from_watcher = true;
    context.link = LinkId{7};
    answer_with(std::string(kText));
    const Status done = run([&]() -> asio::awaitable<Status> {
        FileAuditMemories memory;
        auto dispatching = dispatch_request(Command{Command::ClipboardRead{}}, context, *s, memory);
        Status result = co_await std::move(dispatching);
        co_return result;
    }());
    ASSERT_TRUE(done);
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    EXPECT_EQ(text_of(*got), R"({"sequence":5,"text":"hello","type":"clipboard","withheld":false})");
    EXPECT_TRUE(viewer_texts().empty());
}

}  // namespace
}  // namespace velmora::session::host::test
