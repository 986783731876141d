// The ipc scheme's GET of the front-end's WebAssembly modules: the page's one way to fetch them
// under its policy, for the program's own pages only.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/app/app_context.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace wv = platform::webview;

class ModuleResponse : public ::testing::Test {
protected:
    void SetUp() override {
        // A small front-end with an entry page, one module and one script, written before the
        // table is read from the folder.
        std::filesystem::create_directories(dir / "assets");
        test::write_text_file(dir / "index.html", "<!doctype html><p>page</p>");
        // The length is given because the module's first byte is zero: without it the string would
        // end there and the file would be empty.
        test::write_text_file(dir / "assets" / "picture-simd-AB12.wasm", std::string("\0asm\1\0\0\0", 8));
        test::write_text_file(dir / "assets" / "index-CD34.js", "console.log(1)");
        auto table = assets::AssetTable::from_folder(dir.path());
        ASSERT_TRUE(table) << table.error().chain();
        options.assets = std::move(*table);
    }
    // The defaults make up a request that is served, so a test changes just the part it is about.
    // An empty result means that `module_response` left the request alone, which differs from
    // refusing it with a status.
    std::optional<wv::SchemeResponse> get(std::string path, std::string page_origin = std::string(kAppOrigin),
                                          std::string method = "GET", std::string window = "main",
                                          std::optional<std::string> origin_header = std::nullopt) {
        wv::SchemeRequest req;
        req.window = std::move(window);
        req.path = std::move(path);
        req.uri = "ipc://localhost" + req.path;
        req.method = std::move(method);
        // Without an argument the request carries no origin header at all, and the first test
        // shows that such a request is served.
        if (origin_header) req.headers["origin"] = *origin_header;
        return module_response(options, req, page_origin);
    }
    test::TempDir dir;
    AppOptions options;
};

TEST_F(ModuleResponse, ServesTheFrontEndsModulesToItsOwnPagesOnly) {
    auto served = get("/assets/picture-simd-AB12.wasm");
    ASSERT_TRUE(served);
    EXPECT_EQ(served->status, 200);
    EXPECT_EQ(served->content_type, "application/wasm");
    EXPECT_EQ(served->body, (std::vector<std::uint8_t>{0, 'a', 's', 'm', 1, 0, 0, 0}));
    // The page's origin differs from that of the ipc scheme, so the browser lets the page read the
    // body only if this header names it. The comparison is exact: an extra header would fail it
    // too.
    EXPECT_EQ(served->headers, (std::vector<std::pair<std::string, std::string>>{
                                   {"Access-Control-Allow-Origin", std::string(kAppOrigin)}}));

    // The answers are fetched while the array is being built. A wrong sender gives 403 even though
    // the module exists, a wrong path from the right sender 404.
    struct Case {
        const char* what;
        std::optional<wv::SchemeResponse> answer;
        int status;
    } cases[] = {
        {"a page of another origin", get("/assets/picture-simd-AB12.wasm", "https://example.invalid"), 403},
        {"a request of no window", get("/assets/picture-simd-AB12.wasm", std::string(kAppOrigin), "GET", ""), 403},
        {"another origin's request", get("/assets/picture-simd-AB12.wasm", std::string(kAppOrigin), "GET", "main",
                                          "https://example.invalid"), 403},
        // The asset table falls back to the entry page for a path it lacks; this does not.
        {"a module the front-end lacks", get("/assets/other.wasm"), 404},
        {"a module path in another folder", get("/picture-simd-AB12.wasm"), 404},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(c.answer) << c.what;
        EXPECT_EQ(c.answer->status, c.status) << c.what;
        // A refusal may carry a body, but not one labelled as a module.
        EXPECT_TRUE(c.answer->body.empty() || c.answer->content_type != "application/wasm") << c.what;
    }
}

TEST_F(ModuleResponse, LeavesEverythingElseToTheCommands) {
    // These expect no answer at all, not an error status. The second takes the very path that GET
    // serves, so the method alone decides there. The script and the entry page do exist in the
    // folder, and are still left alone.
    EXPECT_FALSE(get("/next_video", std::string(kAppOrigin), "POST"));
    EXPECT_FALSE(get("/assets/picture-simd-AB12.wasm", std::string(kAppOrigin), "POST"));
    EXPECT_FALSE(get("/assets/index-CD34.js"));
    EXPECT_FALSE(get("/index.html"));
}

}  // namespace
}  // namespace velmora::desktop
