// The clipboard on a real X server: a second X client, written with plain
// Xlib, copies in the forms other programs use and reads back what our
// clipboard copied; two of our clipboards exchange data too large for one
// request.

#include "platform/clipboard/x11_clipboard.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <fstream>
#include <chrono>
#include <map>
#include <thread>

#include "engine/clipboard/clipboard.hpp"
#include "engine/clipboard/formats.hpp"
#include "engine/core/little_endian.hpp"
#include "platform/clipboard/support/other_program.hpp"
#include "platform/support/daemons.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

namespace velmora::platform::clipboard {
namespace {

namespace cb = velmora::clipboard;
using cb::Bytes;
using test::bytes_of;
using test::other_program_reads;
using test::OtherProgram;
using test::Requestor;
using test::small_dib;

class XvfbClipboard : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        if (HasFatalFailure()) return;
        auto c = X11Clipboard::open(display_);
        ASSERT_TRUE(c) << c.error().chain();
        ours_ = std::move(*c);
    }

    std::unique_ptr<X11Clipboard> ours_;
};

TEST_F(XvfbClipboard, WhatAnotherProgramCopiedIsReadInTheWindowsEncodings) {
    Bytes bmp = *cb::dib_to_bmp_file(small_dib());
    OtherProgram other(display_, {{"UTF8_STRING", bytes_of("caf\xC3\xA9 \xF0\x9F\x98\x80")},
                                  {"text/html", bytes_of("<b>bold</b>")},
                                  {"text/rtf", bytes_of("{\\rtf1 r}")},
                                  {"image/bmp", bmp},
                                  {"text/uri-list", bytes_of("# comment\r\nfile:///home/u/a%20b.txt\r\nfile://srv/share/c\r\n"
                                                             "http://example.com/\r\n")}});
    EXPECT_EQ(cb::read_text(*ours_).value(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
    auto contents = cb::read_contents(*ours_);
    ASSERT_TRUE(contents) << contents.error().chain();
    EXPECT_EQ(contents->text, "caf\xC3\xA9 \xF0\x9F\x98\x80");
    EXPECT_EQ(contents->html, cb::wrap_fragment("<b>bold</b>"));
    EXPECT_EQ(contents->rtf, "{\\rtf1 r}");
    EXPECT_FALSE(contents->spreadsheet);
    EXPECT_EQ(contents->picture, cb::normalize_dib(small_dib())->dib);
    auto kind = cb::read_files_or_picture(*ours_);
    ASSERT_TRUE(kind) << kind.error().chain();
    EXPECT_EQ(kind->type, cb::ClipboardKind::Type::Files);
    EXPECT_EQ(kind->files, (std::vector<std::string>{"/home/u/a b.txt", "\\\\srv\\share\\c"}));
    EXPECT_FALSE(cb::is_private_content(*ours_));
}

TEST_F(XvfbClipboard, APasswordManagersMarkMakesTheContentPrivate) {
    {
        OtherProgram other(display_, {{"UTF8_STRING", bytes_of("hunter2")}, {"x-kde-passwordManagerHint", bytes_of("secret")}});
        EXPECT_TRUE(cb::is_private_content(*ours_));
    }
    OtherProgram other(display_, {{"UTF8_STRING", bytes_of("x")}, {"x-kde-passwordManagerHint", bytes_of("other")}});
    EXPECT_FALSE(cb::is_private_content(*ours_));
}

TEST_F(XvfbClipboard, WhatWeCopiedIsReadByAnotherProgramInItsForms) {
    ASSERT_TRUE(cb::write_contents(*ours_, {.text = "h\xC3\xA9llo", .html = "<i>x</i>", .rtf = "{\\rtf1 y}",
                                            .spreadsheet = "<Workbook/>", .picture = small_dib()}));
    EXPECT_EQ(other_program_reads(display_, "UTF8_STRING"), bytes_of("h\xC3\xA9llo"));
    EXPECT_EQ(other_program_reads(display_, "text/html"), bytes_of(cb::wrap_fragment("<i>x</i>")));
    EXPECT_EQ(other_program_reads(display_, "text/rtf"), bytes_of("{\\rtf1 y}"));
    EXPECT_EQ(other_program_reads(display_, "XML Spreadsheet"), bytes_of("<Workbook/>"));
    auto bmp = other_program_reads(display_, "image/bmp");
    ASSERT_TRUE(bmp);
    EXPECT_EQ(cb::bmp_file_to_dib(*bmp).value(), small_dib());
    EXPECT_EQ(get_le<std::uint32_t>(bmp->data() + 10), 54u);
    EXPECT_FALSE(other_program_reads(display_, "text/uri-list")) << "only what was copied is offered";

    ASSERT_TRUE(cb::write_file_list(*ours_, {"/tmp/a b", "C:\\Users\\x.txt", "\\\\srv\\share\\y"}));
    EXPECT_EQ(other_program_reads(display_, "text/uri-list"),
              bytes_of("file:///tmp/a%20b\r\nfile:///C:/Users/x.txt\r\nfile://srv/share/y\r\n"));
    EXPECT_FALSE(other_program_reads(display_, "UTF8_STRING")) << "a write replaces everything";
    EXPECT_EQ(cb::read_files_or_picture(*ours_)->files,
              (std::vector<std::string>{"/tmp/a b", "C:\\Users\\x.txt", "\\\\srv\\share\\y"}));

    ASSERT_TRUE(cb::set_single_format(*ours_, ours_->register_format(cb::kExcludeFromMonitoring), {}));
    EXPECT_EQ(other_program_reads(display_, "x-kde-passwordManagerHint"), bytes_of("secret"));
}

TEST_F(XvfbClipboard, LargeDataTravelsInStepsBetweenTwoPrograms) {
    Bytes dib(40 + 4 * 1024 * 768, 0);
    put_le<std::uint32_t>(dib.data(), 40);
    put_le<std::uint32_t>(dib.data() + 4, 1024);
    put_le<std::uint32_t>(dib.data() + 8, 768);
    put_le<std::uint16_t>(dib.data() + 12, 1);
    put_le<std::uint16_t>(dib.data() + 14, 32);
    for (std::size_t i = 40; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 31);
    const std::string text(200'000, 'z');
    ASSERT_TRUE(cb::write_contents(*ours_, {.text = text, .picture = dib}));
    auto reader = X11Clipboard::open(display_);
    ASSERT_TRUE(reader);
    auto got = cb::read_contents(**reader);
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_TRUE(got->picture);
    EXPECT_EQ(got->picture->size(), dib.size());
    EXPECT_TRUE(*got->picture == dib);
    EXPECT_EQ(got->text.value_or("").size(), text.size());
    const auto before = ours_->sequence_number();
    ASSERT_TRUE(cb::write_text(**reader, "taken"));
    EXPECT_TRUE(testing::eventually([&] { return ours_->sequence_number() != before; }))
        << "another program taking the clipboard changes the sequence number";
    EXPECT_EQ(cb::read_text(*ours_).value(), "taken");
}

// The number a write leaves is the one it reports: the notice of our own take, which the X
// server sends after the write, does not move it again, or our write would read as another
// program's copy. Another program's copy still does.
TEST_F(XvfbClipboard, OurOwnWriteMovesTheSequenceNumberOnce) {
    const auto before = ours_->sequence_number();
    ASSERT_TRUE(cb::write_text(*ours_, "mine"));
    const auto written = ours_->sequence_number();
    // A round trip through another program, and time for any notice to come in.
    EXPECT_EQ(other_program_reads(display_, "UTF8_STRING"), bytes_of("mine"));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(ours_->sequence_number(), written);
    // The emptying and the one format set, nothing more.
    EXPECT_EQ(written - before, 2u);
    auto other = X11Clipboard::open(display_);
    ASSERT_TRUE(other);
    ASSERT_TRUE(cb::write_text(**other, "theirs"));
    EXPECT_TRUE(testing::eventually([&] { return ours_->sequence_number() != written; }));
}

// A selection far over the limits is refused as soon as its announced size or the bytes
// received pass them, not read to its end first; the owner's announcement is only a lower bound.
TEST_F(XvfbClipboard, AnOversizedSelectionIsRefusedBeforeItIsRead) {
    constexpr std::size_t kSize = 16 << 20, kStep = 256 << 10;
    struct Case {
        const char* what;
        long announced;  // 0: the real size
    };
    for (const Case c : {Case{"announced", 0}, Case{"announced as 1 byte", 1}}) {
        OtherProgram other(display_, {{"UTF8_STRING", Bytes(kSize, 'a')}}, kStep, c.announced);
        auto text = cb::read_text(*ours_);
        ASSERT_FALSE(text) << c.what;
        EXPECT_EQ(text.error().message(), "Clipboard exceeds 32K text limit or has invalid UTF-16 storage") << c.what;
        // No more than the step that passed the limit of 32,769 UTF-16 units (3 bytes each at most),
        // and the next one, which the reader's taking that step already asked the owner for.
        EXPECT_LE(other.sent(), 3 * 32'769 + 2 * kStep) << c.what;
        auto contents = cb::read_contents(*ours_);
        ASSERT_TRUE(contents) << contents.error().chain();
        EXPECT_EQ(contents->text.value_or("").size(), kSize) << c.what << ": within the snapshot's limit";
    }
    // A whole property over the limit, in one piece.
    OtherProgram other(display_, {{"UTF8_STRING", Bytes(1 << 20, 'b')}});
    auto text = cb::read_text(*ours_);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "Clipboard exceeds 32K text limit or has invalid UTF-16 storage");
}

std::size_t resident_bytes() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
    return 0;
}

// Large data is served in steps from one copy; a transfer ends when its requestor's window goes
// or it asks for no next step, and a new request on the same window and property starts over
// with what the clipboard holds now.
TEST_F(XvfbClipboard, TransfersShareOneCopyAndEndWhenTheirRequestorGoes) {
    constexpr std::size_t kSize = 8 << 20;
    ASSERT_TRUE(cb::set_single_format(*ours_, cb::kCfUnicodeText, cb::utf16_with_terminator(std::string(kSize, 'A'))));
    const std::size_t before = resident_bytes();
    std::vector<std::unique_ptr<Requestor>> requestors;
    for (int i = 0; i < 20; ++i) {
        requestors.push_back(std::make_unique<Requestor>(display_));
        ASSERT_TRUE(requestors.back()->ask_incr("UTF8_STRING"));
        EXPECT_EQ(requestors.back()->step_starts_with(), 'A');
    }
    EXPECT_EQ(ours_->transfers(), 20u);
    EXPECT_LT(resident_bytes(), before + 2 * kSize) << "each transfer holds a copy";
    for (int i = 0; i < 10; ++i) requestors[i]->destroy_window();
    for (int i = 10; i < 20; ++i) requestors[i].reset();  // its connection closes, and its window with it
    EXPECT_TRUE(testing::eventually([&] { return ours_->transfers() == 0; })) << ours_->transfers();

    Requestor again(display_);
    ASSERT_TRUE(again.ask_incr("UTF8_STRING"));
    EXPECT_EQ(again.step_starts_with(), 'A');
    ASSERT_TRUE(cb::set_single_format(*ours_, cb::kCfUnicodeText, cb::utf16_with_terminator(std::string(kSize, 'B'))));
    ASSERT_TRUE(again.ask_incr("UTF8_STRING"));
    EXPECT_EQ(again.step_starts_with(), 'B');
    EXPECT_EQ(ours_->transfers(), 1u);
    // It stops asking: the transfer is dropped after a while without a step.
    EXPECT_TRUE(testing::eventually([&] { return ours_->transfers() == 0; }));
}

}  // namespace
}  // namespace velmora::platform::clipboard
