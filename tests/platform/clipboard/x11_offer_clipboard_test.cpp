// Offers of remote files on a real X server: the clipboard thread puts an
// offer on the X clipboard, and another program's request for text/uri-list
// is what fetches the files.

#include "platform/clipboard/x11_offer_clipboard.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "platform/clipboard/support/other_program.hpp"
#include "platform/support/daemons.hpp"

namespace velmora::platform::clipboard {
namespace {

namespace vc = velmora::virtual_clipboard;

// What another program gets for `target` as text, or nothing.
std::optional<std::string> request(const std::string& display, const char* target) {
    // A read that fails stays nullopt while an empty answer stays an empty string, so the checks
    // below can tell no answer from no bytes.
    auto bytes = test::other_program_reads(display, target);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
}

// Stands in for the remote side and counts its calls. The counters are atomic because the test
// body reads them while the clipboard thread is running.
class RemoteFiles final : public vc::PasteSource {
public:
    std::atomic<int> lists{0}, fetches{0};
    Result<std::vector<vc::PasteEntry>> list() override {
        ++lists;
        // One folder, one file inside it and one file beside it with a space in its name. The
        // numbers 2 and 3 match the bytes fetch() writes, "q3" and "bbb".
        return std::vector<vc::PasteEntry>{{"Reports", "C:\\r", 0, true},
                                           {"Reports\\q3.txt", "C:\\r\\Reports", 2, false},
                                           {"b c.txt", "C:\\r", 3, false}};
    }
    Status fetch(const vc::PasteEntry& entry, const std::filesystem::path& destination) override {
        ++fetches;
        // The stream is a temporary, so it is flushed and closed before fetch() returns.
        std::ofstream(destination) << (entry.name == "b c.txt" ? "bbb" : "q3");
        return {};
    }
};

TEST(XvfbOfferClipboard, APasteRequestFetchesTheFilesAndAWithdrawalEmptiesTheClipboard) {
    testing::TempDir dir;
    std::string display;
    auto x = testing::start_xvfb(dir.path(), display);
    ASSERT_TRUE(x) << x.error().chain();
    auto thread = vc::ClipboardThread::start([display] { return make_x11_offer_clipboard(display); },
                                             dir.path() / "Velmora paste");
    ASSERT_TRUE(thread) << thread.error().chain();
    auto source = std::make_shared<RemoteFiles>();
    // Chosen here rather than inside the offer, so that the test knows the paths to expect.
    const auto folder = vc::new_paste_folder(dir.path() / "Velmora paste");
    ASSERT_TRUE((*thread)->offer("session-1", std::make_shared<vc::VirtualClipboardState>(folder, source)));
    EXPECT_EQ(source->lists + source->fetches, 0) << "nothing is fetched when the files are offered";

    const auto uris = request(display, "text/uri-list");
    ASSERT_TRUE(uris);
    // Only top-level entries are listed: q3.txt comes along inside Reports and has no line of its
    // own. Each line, the last included, ends in CRLF.
    EXPECT_EQ(*uris, file_uri((folder / "files" / "Reports").string()) + "\r\n" +
                         file_uri((folder / "files" / "b c.txt").string()) + "\r\n");
    // The expected text above is itself built with file_uri, so the escaping of the space is
    // checked separately.
    EXPECT_NE(uris->find("/Velmora%20paste/"), std::string::npos);
    EXPECT_EQ(velmora::test::read_text_file(folder / "files" / "Reports" / "q3.txt"), "q3");
    EXPECT_EQ(velmora::test::read_text_file(folder / "files" / "b c.txt"), "bbb");
    EXPECT_FALSE(std::filesystem::exists(folder / "1.part")) << "each stream's temporary file went with it";
    EXPECT_EQ(request(display, "text/uri-list"), uris) << "a second paste uses the same files";
    // Three entries but two fetches: the folder exists on disk without a fetch of its own.
    EXPECT_EQ(source->fetches, 2);
    EXPECT_EQ(source->lists, 1);

    (*thread)->withdraw("session-1");
    (*thread)->flush();
    EXPECT_TRUE(testing::eventually([&] { return !request(display, "TARGETS"); })) << "the clipboard is emptied";
    // The test passed the offered state on without keeping a pointer, so once the thread is gone
    // nothing here still holds the offer.
    thread->reset();
    EXPECT_FALSE(std::filesystem::exists(folder)) << "the offer's files go with the offer";
}

}  // namespace
}  // namespace velmora::platform::clipboard
