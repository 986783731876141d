/*
 * Checks which entries of a dropped URI list become local paths, and in what form.
 */
#include <gtest/gtest.h>

#include "platform/webview/webview.hpp"

namespace velmora::platform::webview {
namespace {

TEST(UriList, LocalFilesInOrderDecodedAndNothingElse) {
    // Of ten lines three survive. Endings are mixed on purpose: CRLF, bare LF, and none after the
    // last entry. That entry's %23 decodes to '#', which must stay in the path and not start a
    // comment.
    const std::string list =
        "# dragged from a file manager\r\n"
        "file:///home/t/My%20Report.pdf\r\n"
        "https://example.com/page\r\n"
        "file://localhost/tmp/caf%C3%A9\r\n"
        "file://otherhost/share/x\r\n"
        "\r\n"
        "not a uri\n"
        "mailto:someone@example.com\n"
        "file:///a%2Fb\n"
        "file:///last/part%23";
    const auto paths = file_paths_of_uri_list(list);
    ASSERT_EQ(paths.size(), 3u);
    EXPECT_EQ(paths[0], "/home/t/My Report.pdf");
    EXPECT_EQ(paths[1], "/tmp/caf\xc3\xa9");
    // An escaped slash would change the path's shape: refused.
    EXPECT_EQ(paths[2], "/last/part#");
    EXPECT_TRUE(file_paths_of_uri_list("").empty());
    EXPECT_TRUE(file_paths_of_uri_list("http://a/b\r\n").empty());
}

}  // namespace
}  // namespace velmora::platform::webview
