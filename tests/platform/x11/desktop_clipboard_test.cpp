// The operations thread's clipboard on a real X server: text, HTML and
// pictures travel between the session and another X client through the
// desktop's operations, and a password manager's copy stays private.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "engine/clipboard/bundle/bundle.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/desktop/operations.hpp"
#include "engine/desktop/system_clipboard.hpp"
#include "engine/json/json.hpp"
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

constexpr std::uint32_t kEverything = 0x3F;
constexpr const char* kPrivateHint = "x-kde-passwordManagerHint";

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
        if (HasFatalFailure()) return;
        desktops_ = std::make_shared<FileDesktopSwitch>(area_.path() / "input-desktop",
                                                        desktop::InputDesktop{"Default", display_});
        ASSERT_TRUE(FileDesktopSwitch::write(area_.path() / "input-desktop", {"Default", display_}));
    }

    // The production services with a folder standing in for the Downloads area.
    std::unique_ptr<desktop::Operations> operations(std::uint32_t permissions = kEverything) {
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
    const std::string kept = old_home != nullptr ? old_home : "";
    ::unsetenv("HOME");
    auto refused = runtime_.run((*d)->request(Command::ClipboardRead{}, 0));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "No interactive user profile");
    const fs::path home = fs::canonical(area_.path()) / "home";
    fs::create_directory(home);
    ::setenv("HOME", home.c_str(), 1);
    auto read = runtime_.run((*d)->request(Command::ClipboardRead{}, 0));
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
        EXPECT_EQ(read->find("private"), nullptr);
    }
    OtherProgram manager(display_, {{"UTF8_STRING", bytes_of("hunter2")}, {kPrivateHint, bytes_of("secret")}});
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

}  // namespace
}  // namespace velmora::platform::x11
