/*
 * Checks how page files are looked up, served and given their content security policy, and how the
 * embedding tool writes such files out as C++ source. The lookup tests build a small site in a
 * temporary folder and load it through AssetTable::from_folder, so each test starts with its own
 * table. The policy is tested first as fixed text, then as it leaves the table with a page's
 * nonces and script hashes added. The tool is run as a separate process and judged by its exit
 * code and the text it generates.
 */
#include "desktop/assets/asset_table.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "support/process.hpp"

namespace velmora::desktop::assets {
namespace {

std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// The folder is written out in full before the table is loaded from it. privacy.html carries the
// nonce placeholder twice and index.html not at all, so both ways of building a page's policy are
// covered.
class Assets : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir / "assets");
        std::filesystem::create_directories(dir / "support" / "img");
        test::write_text_file(dir / "index.html", "<!doctype html><script src=\"/assets/index-AB12CD34.js\"></script>");
        test::write_text_file(dir / "privacy.html",
                              std::string("<style nonce=\"") + std::string(kStyleNoncePlaceholder) +
                                  "\">p{}</style><style nonce=\"" + std::string(kStyleNoncePlaceholder) + "\"></style>");
        test::write_text_file(dir / "assets" / "index-AB12CD34.js", "console.log(1)");
        test::write_text_file(dir / "assets" / "App-EF56GH78.js", "export default 2");
        test::write_text_file(dir / "assets" / "index-AB12CD34.css", "body{}");
        test::write_text_file(dir / "support" / "windows-pellwin.html", "<p>guide</p>");
        auto t = AssetTable::from_folder(dir.path());
        ASSERT_TRUE(t) << t.error().chain();
        table = std::move(*t);
    }
    test::TempDir dir;
    AssetTable table;
};

TEST(ContentSecurityPolicy, IsTheTenDirectivesInOneLine) {
    // The exact length makes any edit to the policy fail here, even in a directive that is not
    // spelled out below; a deliberate change has to update the number too.
    const std::string_view policy = content_security_policy();
    EXPECT_EQ(policy.size(), 262u);
    EXPECT_TRUE(policy.starts_with(
        "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "));
    // The player fetches the recording scheme and plays its media source's blob address.
    EXPECT_NE(policy.find("; connect-src ipc: recording:; "), std::string_view::npos);
    EXPECT_NE(policy.find("; media-src 'self' recording: blob:; "), std::string_view::npos);
    // The program's own schemes are named as schemes: under WebKitGTK an http source such as
    // "http://ipc.localhost" is a loopback address that anything listening there answers.
    EXPECT_EQ(policy.find("http"), std::string_view::npos);
    EXPECT_TRUE(policy.ends_with("frame-ancestors 'none'"));
}

// Scripts come from the program's own files, and WebAssembly may be compiled (the renderer's
// picture converter); no other source: no eval, no inline script but the page's own nonces and
// hashes, no data or blob scripts.
TEST(ContentSecurityPolicy, ScriptsAreTheProgramsFilesAndItsModulesOnly) {
    // Cuts the script-src sources out of a policy: 11 is the length of "script-src " and the text
    // runs up to the next semicolon. For "'self' 'wasm-unsafe-eval'", 25 characters long, the
    // first piece ends at 6 and the second starts at 7; then at becomes 26, past the end, and the
    // loop stops.
    auto sources = [](std::string_view policy) {
        const auto start = policy.find("script-src ");
        std::string_view rest = policy.substr(start + 11, policy.find(';', start) - start - 11);
        std::vector<std::string> out;
        for (std::size_t at = 0; at <= rest.size();) {
            std::size_t end = rest.find(' ', at);
            if (end == std::string_view::npos) end = rest.size();
            out.emplace_back(rest.substr(at, end - at));
            at = end + 1;
        }
        return out;
    };
    EXPECT_EQ(sources(content_security_policy()), (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}));
    // Nonces are passed bare and come out wrapped, "12" as 'nonce-12', while hashes are passed
    // with their quotes. The fixed sources stay in front, then nonces, then hashes.
    EXPECT_EQ(sources(page_policy({"12"}, {}, {"'sha256-AAAA'"})),
              (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'", "'nonce-12'", "'sha256-AAAA'"}));
}

// The exact path is served if it exists, then the path with ".html" added, and otherwise the entry
// page. An unknown path such as "/support/nothing-here" therefore yields index.html instead of a
// failure.
TEST_F(Assets, LooksPathsUpInOrderAndFallsBackToTheEntryPage) {
    struct Case {
        std::string_view path, key;
    } cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/privacy", "/privacy.html"},
        {"/privacy.html", "/privacy.html"},
        {"/support/windows-pellwin", "/support/windows-pellwin.html"},
        {"/support/", "/index.html"},
        {"/support/nothing-here", "/index.html"},
        {"/assets/index-AB12CD34.js", "/assets/index-AB12CD34.js"},
    };
    for (const Case& c : cases) {
        auto served = table.serve(c.path);
        ASSERT_TRUE(served) << c.path;
        EXPECT_EQ(served->key, c.key) << c.path;
    }
    EXPECT_EQ(table.serve("/assets/index-AB12CD34.js")->content_type, "text/javascript");
    // An empty table has no entry page to fall back on, so this is the case in which serve() gives
    // nothing.
    EXPECT_FALSE(AssetTable().serve("/"));
    // The stored bytes are compressed; the served ones are the plain file.
    EXPECT_EQ(text_of(*table.asset_get("/assets/App-EF56GH78.js")), "export default 2");
    EXPECT_NE(text_of(std::vector<std::uint8_t>(table.stored("/assets/App-EF56GH78.js").begin(),
                                                table.stored("/assets/App-EF56GH78.js").end())),
              "export default 2");
}

TEST_F(Assets, PagesGetFreshNoncesAndTheScriptHashesInTheirPolicy) {
    // Two hashes are expected although index.html names one script; the folder holds two .js
    // files. The strict comparison below requires ascending order and also rules out duplicates.
    const auto hashes = table.asset_script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_LT(hashes[0], hashes[1]);
    // The well-known SHA-256 test value for "abc", in base64 and with the quotes a policy source
    // needs.
    EXPECT_EQ(script_hash(std::vector<std::uint8_t>{'a', 'b', 'c'}), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");

    auto entry = table.serve("/");
    ASSERT_TRUE(entry->policy);
    // The entry page has no inline style, so style-src keeps its inline allowance.
    EXPECT_NE(entry->policy->find("style-src 'self' 'unsafe-inline'; "), std::string::npos);
    // The hashes must follow the fixed sources in the same order as the list above.
    EXPECT_NE(entry->policy->find("script-src 'self' 'wasm-unsafe-eval' " + hashes[0] + " " + hashes[1] + "; "), std::string::npos);

    // The same page is served twice, so nonces can be compared within one answer and between two.
    auto first = table.serve("/privacy");
    auto second = table.serve("/privacy");
    const std::regex nonce("nonce=\"([0-9]+)\"");
    std::vector<std::string> nonces;
    // For each answer the placeholder must be gone from the body, and each nonce found there must
    // be allowed by the policy that came with that same answer.
    for (const auto* served : {&*first, &*second}) {
        const std::string page = text_of(served->body);
        EXPECT_EQ(page.find(kStyleNoncePlaceholder), std::string::npos);
        // The iterator refers to the text and the expression without copying them, so both are
        // named variables that outlive the loop.
        for (auto it = std::sregex_iterator(page.begin(), page.end(), nonce); it != std::sregex_iterator(); ++it) {
            const std::string n = (*it)[1];
            EXPECT_NE(served->policy->find("'nonce-" + n + "'"), std::string::npos) << *served->policy;
            nonces.push_back(n);
        }
    }
    // Two style tags in each of two answers make four nonces.
    ASSERT_EQ(nonces.size(), 4u);
    // unique() compares neighbours only, so equal values must first be brought together by
    // sorting. It returns the end exactly when nothing was repeated.
    std::sort(nonces.begin(), nonces.end());
    EXPECT_EQ(std::unique(nonces.begin(), nonces.end()), nonces.end());
    // Script files carry no policy.
    EXPECT_FALSE(table.serve("/assets/index-AB12CD34.js")->policy);
    EXPECT_FALSE(table.serve("/assets/index-AB12CD34.css")->policy);
}

TEST(EmbedTool, WritesAnEmptyTableThatSaysSoWhenTheFolderIsMissing) {
    test::TempDir dir;
    const std::string tool = std::string(VELMORA_BINARY_DIR) + "/desktop/velmora-embed-assets";
    const auto missing = test::run_process({tool, (dir / "no-dist").string(), (dir / "out.cpp").string()});
    // A missing folder is no error for the tool: it exits with 0 and still writes a source file.
    ASSERT_EQ(missing.exit_code, 0) << missing.err;
    const std::string empty = test::read_text_file(dir / "out.cpp");
    // Zero files, zero hashes and a final false, which is what sets this table apart from a built
    // one.
    EXPECT_NE(empty.find("std::span(kFiles, 0), std::span(kHashes, 0), false"), std::string::npos) << empty;

    std::filesystem::create_directories(dir / "dist");
    test::write_text_file(dir / "dist" / "index.html", "<p>hi</p>");
    // Writes to the same output path, so the new text has to replace the empty table from the
    // first run.
    const auto built = test::run_process({tool, (dir / "dist").string(), (dir / "out.cpp").string()});
    ASSERT_EQ(built.exit_code, 0) << built.err;
    const std::string one = test::read_text_file(dir / "out.cpp");
    // The key is the path within the folder with a leading slash, the form the table looks up,
    // paired with the array that holds the file.
    EXPECT_NE(one.find("{\"/index.html\", f0}"), std::string::npos) << one;
    // One file but no hashes, as the folder contains no script, and the final flag is now true.
    EXPECT_NE(one.find("std::span(kFiles, 1), std::span(kHashes, 0), true"), std::string::npos);
}

}  // namespace
}  // namespace velmora::desktop::assets
