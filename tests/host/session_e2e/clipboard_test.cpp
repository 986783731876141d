// The clipboard across a whole session on Xvfb: text another X client copied
// reaches the Viewer, and text the Viewer writes is what another X client
// pastes; the session then ends as usual and gives back what it held.

#include "e2e_fixture.hpp"
#include "tests/platform/clipboard/support/other_program.hpp"  // last: Xlib's macros

namespace velmora::e2e::test {
namespace {

using platform::clipboard::test::bytes_of;
using platform::clipboard::test::other_program_reads;
using platform::clipboard::test::OtherProgram;

TEST_F(SessionE2E, TheViewerReadsWhatAnXClientCopiedAndAnXClientPastesWhatTheViewerWrote) {
    start_host("e2e-clipboard", kEverything);
    std::string error, read;
    std::optional<std::vector<std::uint8_t>> pasted;
    runtime_->run([&]() -> asio::awaitable<bool> {
        auto joined = co_await join_ready();
        if (!joined) co_return noted(error, joined.error());
        TestViewer& v = **joined;
        {
            OtherProgram editor(display_, {{"UTF8_STRING", bytes_of("copied on the PC \xE2\x9C\x93")}});
            auto reading = read_clipboard(v);
            auto got = co_await std::move(reading);
            if (!got) error = "read: " + got.error().chain();
            else read = *got;
        }
        auto writing = write_clipboard(v, "from the Viewer \xC3\xA9");
        auto written = co_await std::move(writing);
        if (!written) error += "write: " + written.error().chain();
        else pasted = other_program_reads(display_, "UTF8_STRING");
        co_await end_session(v);
        co_return true;
    }());
    const Status ended = host_end();
    ASSERT_EQ(error, "");
    EXPECT_EQ(read, "copied on the PC \xE2\x9C\x93");
    EXPECT_EQ(pasted, bytes_of("from the Viewer \xC3\xA9"));
    EXPECT_TRUE(ended) << ended.error().chain();
    // The read is recorded once the PC answered, the write before the PC's clipboard changed.
    EXPECT_EQ(host_->audits(), (std::vector<std::string>{"clipboard.read: Text clipboard: host to viewer",
                                                         "clipboard.write: Text clipboard: viewer to host"}));
    host_.reset();
    expect_nothing_held();
}

}  // namespace
}  // namespace velmora::e2e::test
