// The shell in a real WebKitGTK webview on its own Xvfb, with a small page of the test's own.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/app/app_context.hpp"
#include "desktop/launch/entry.hpp"
#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

namespace velmora::desktop {
namespace {

// The fixture's invoke wraps the awaited result as {"ok": ...} and a rejected promise as {"error":
// ...}, so each expected text below shows both the outcome and the exact reply. The same command
// is then tried from a second window, where the label is what differs.
TEST_F(WebviewShell, AJsonCallReachesTheDispatcherAndAnotherWindowIsRefusedByItsLabel) {
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('keyboard_platform')"), R"({"ok":{"macKeyboard":false}})");
    const std::string config = invoke("main", "window.__VELMORA__.invoke('configuration')");
    EXPECT_NE(config.find(R"("mode":"viewer")"), std::string::npos) << config;
    // 4294967296 is 2^32, one above the largest u32 (4294967295), so it is the smallest whole
    // number that has to be refused for its range.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('consent', {id: 's', permissions: 4294967296})"),
              R"({"error":"invalid args `permissions` for command `consent`: invalid value: integer `4294967296`, expected u32"})");
    // A name the permission table does not know is refused before the dispatcher sees it.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('no_such_thing')"), R"({"error":"Command no_such_thing not allowed by ACL"})");

    // The first argument is the window's label, which the permission check goes by;
    // "configuration" was answered for "main" above and is refused for "chat-s1" below.
    ASSERT_TRUE(app->open_window("chat-s1", "chat=s1", "Chat"));
    ASSERT_TRUE(wait_loaded("chat-s1"));
    EXPECT_EQ(invoke("chat-s1", "window.__VELMORA__.invoke('configuration')"),
              R"({"error":"Command configuration not allowed by ACL"})");
    // What the page says about itself does not matter: the label is the window's.
    EXPECT_EQ(invoke("chat-s1", "window.webkit.messageHandlers.velmora.postMessage({cmd: 'quit_app', args: {}, window: 'main'})"),
              R"({"error":"Command quit_app not allowed by ACL"})");
}

TEST_F(WebviewShell, ARawBytesCallCarriesItsBodyAndHeaders) {
    // This handler echoes what reached it, so each reply below shows how a body, its headers and
    // the window label came across. The header is looked up in lower case. An empty body reports 0
    // as its last byte, because back() must not be called on an empty vector.
    app->dispatcher().set_handler(Command::recording_append, [](Args& a, const std::string& window) {
        const RawBody& body = a.body("body");
        const auto session = body.headers.find("x-session");
        json::Value v = json::Object{};
        v["bytes"] = static_cast<unsigned>(body.bytes.size());
        v["last"] = body.bytes.empty() ? 0u : static_cast<unsigned>(body.bytes.back());
        v["session"] = session == body.headers.end() ? std::string() : session->second;
        v["window"] = window;
        v["json"] = body.json;
        return Reply::ok(std::move(v));
    });
    // The last byte is 250, above 127, so a reply of 250 also shows that bytes are not cut to
    // seven bits or read as signed. The join() in the page turns the fields into one
    // comma-separated string.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invokeRaw('recording_append', new Uint8Array([1, 2, 250]), "
                             "{'x-session': 's9'}).then(r => [r.bytes, r.last, r.session, r.window, r.json].join())"),
              R"({"ok":"3,250,s9,main,false"})");
    // JSON reaches the raw-bytes command marked as JSON, which refuses it after its own first checks:
    // over the message channel without headers, as a request body with them.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invoke('recording_append', {})"
                             ".then(r => [r.bytes, r.session, r.json, r.window].join())"),
              R"({"ok":"0,,true,main"})");
    // The body '{}' is two characters long, hence "2" here, against "0" for the call without
    // headers, whose JSON does not come as body bytes.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invokeRaw('recording_append', '{}', {'x-session': 's9', "
                             "'content-type': 'application/json'}).then(r => [r.bytes, r.session, r.json].join())"),
              R"({"ok":"2,s9,true"})");
    // A recorder's chunk is a Blob: its bytes arrive whole.
    EXPECT_EQ(invoke("main", "window.__VELMORA__.invokeRaw('recording_append', new Blob([new Uint8Array(1 << 20).fill(7), "
                             "new Uint8Array([9])]), {'x-session': 's9'}).then(r => [r.bytes, r.last, r.json].join())"),
              R"({"ok":"1048577,9,false"})");
    // Raw bytes are checked against the permission table as well.
    ASSERT_TRUE(app->open_window("chat-s1", "chat=s1", "Chat"));
    // The page script that provides window.__VELMORA__ has to be there before the next call, or
    // the error would be about a missing object instead of the permission.
    ASSERT_TRUE(wait_loaded("chat-s1"));
    EXPECT_EQ(invoke("chat-s1", "window.__VELMORA__.invokeRaw('recording_append', new Uint8Array([1]), {'x-session': 's9'})"),
              R"({"error":"Command recording_append not allowed by ACL"})");
}

TEST_F(WebviewShell, ThePolicyHoldsInlineScriptsAndOtherConnectionsOff) {
    // The page's inline script did not run; its own script file did.
    EXPECT_EQ(*page("main", "return document.title;"), R"("shell test page")");
    EXPECT_EQ(*page("main", "return document.getElementById('status').textContent;"),
              R"("script loaded from the page's own files")");
    // Even a file of the page's own origin may not be fetched, since connect-src does not list
    // 'self'. The rejection's wording belongs to the web engine, so the check looks for the
    // "error" key alone.
    const std::string fetched = invoke("main", "fetch('velmora://localhost/page.js').then(() => 'fetched')");
    EXPECT_NE(fetched.find("error"), std::string::npos) << fetched;
    // Violation events reach the page asynchronously, so the log is polled for up to ten seconds.
    EXPECT_TRUE(shell->run_until(
        [&] {
            // The script entry is matched by its beginning, which accepts a more specific name
            // such as script-src-elem as well.
            auto v = page("main", "return window.violations.includes('connect-src') && window.violations.some(d => d.startsWith('script-src'));");
            return v && *v == "true";
        },
        10))
        << *page("main", "return window.violations;");
    // The first script of every page froze the root object prototype.
    EXPECT_EQ(*page("main", "try { Object.prototype.polluted = 1; } catch (e) {} return ({}).polluted === undefined;"), "true");
}

TEST_F(WebviewShell, ThePolicyLetsThePlayerFetchRecordingsAndPlayBlobsAndNothingElse) {
    // The recording player's sources first: a fetch of the recording scheme (nothing is open, so it
    // gets nothing, but the policy lets it go) and a media source's blob address.
    ASSERT_TRUE(page("main", "window.violations.length = 0; "
                             "window.recordingFetch = fetch('recording://localhost/1').then(() => 'answered', () => 'refused'); "
                             "const v = document.createElement('video'); v.src = URL.createObjectURL(new MediaSource()); "
                             "document.body.append(v); return 1;"));
    // The fetch was started in the earlier call and its promise kept on window, so this call can
    // await it. "refused" tells only that the fetch failed; whether the policy caused that is
    // settled by the violation log at the end.
    EXPECT_EQ(*page("main", "return await window.recordingFetch;"), R"("refused")");
    // Then what the policy still refuses: another address to fetch, media from elsewhere.
    ASSERT_TRUE(page("main", "fetch('https://127.0.0.1:9/').catch(() => {}); "
                             "const v = document.createElement('video'); v.src = 'data:video/webm;base64,GkXfow=='; "
                             "document.body.append(v); return 1;"));
    // Waiting for two entries is enough to go on, while the exact comparison below catches a
    // surplus one.
    EXPECT_TRUE(shell->run_until(
        [&] {
            auto v = page("main", "return window.violations.length >= 2;");
            return v && *v == "true";
        },
        10));
    // The events may come in either order, so they are sorted first. Had the recording fetch or
    // the blob address been blocked too, its directive would appear a second time, as in
    // "connect-src media-src media-src".
    auto seen = page("main", "return [...window.violations].sort().join(' ');");
    ASSERT_TRUE(seen);
    EXPECT_EQ(*seen, R"("connect-src media-src")");
}

TEST_F(WebviewShell, TheGuardKeepsThePageAtItsOwnOrigin) {
    // The targets differ from the page's origin in one way each: another scheme and host, the same
    // host with a port, a local file, and the same scheme with another host.
    for (const std::string target : {"https://example.invalid/", "velmora://localhost:8080/index.html", "file:///etc/passwd",
                                     "velmora://other/index.html"}) {
        ASSERT_TRUE(page("main", "location.href = '" + target + "'; return 1;"));
        // A refused navigation gives no event to wait for, so a condition that never holds keeps
        // the loop running for half a second, time in which a wrongly allowed one could show.
        shell->run_until([] { return false; }, 0.5);
        EXPECT_EQ(shell->window_uri("main"), std::string(kAppOrigin) + "/index.html") << target;
    }
    // The counterpart to the loop above: a target within the origin does change the address, so
    // the refusals are not just navigation failing altogether.
    ASSERT_TRUE(page("main", "location.href = 'velmora://localhost/privacy'; return 1;"));
    EXPECT_TRUE(shell->run_until([&] { return shell->window_uri("main") == "velmora://localhost/privacy"; }, 20));
}

TEST_F(WebviewShell, TheInboxWatcherFilesLinksAndTellsTheMainWindow) {
    const std::filesystem::path inbox = std::filesystem::path(::testing::TempDir()) / "watched-inbox";
    std::filesystem::remove_all(inbox);
    std::filesystem::create_directories(inbox);
    auto hand_in = [&](const std::string& stem, const std::string& link) {
        // The stream is a temporary, closed at the end of this statement, so the link is
        // completely written before the event loop runs again.
        std::ofstream(inbox / (stem + ".launch"), std::ios::binary) << link;
    };
    // Left from before the watcher ran: discarded, not acted upon.
    hand_in("1-1", "velmora://connect?host=" + std::string(32, 'f'));
    // The listeners are registered before the watcher starts, so no event can precede them. The
    // sign-in entry also records the payload's key names in order, which pins the shape of the
    // event.
    ASSERT_TRUE(page("main",
                     "window.launches = 0; window.signins = []; "
                     "window.__VELMORA__.listen('launch-available', () => window.launches++); "
                     "window.__VELMORA__.listen('microsoft-signin', (e) => window.signins.push(Object.keys(e.payload).join(',') + '|' + e.payload.server + '|' + e.payload.login + '|' + e.payload.code)); "
                     "return 1;"));
    // The leftover file must already be gone when this returns, as the check after it does not run
    // the loop first.
    launch::watch_inbox(*app, inbox);
    EXPECT_FALSE(std::filesystem::exists(inbox / "1-1.launch"));

    // With the "b" appended in the loop the reference is 64 characters long.
    const std::string ref = std::string(63, 'a');
    for (int i = 1; i <= 5; ++i) {
        hand_in("2-" + std::to_string(i),
                "velmora://launch?server=https://127.0.0.1:9&tenant=t" + std::to_string(i) + "&ref=" + ref + "b");
    }
    hand_in("3-1", "velmora://connect?host=" + std::string(32, 'a'));
    // The server is handed in with a trailing slash, and the event checked at the end carries it
    // without one.
    hand_in("4-1", "velmora://signin?login=" + std::string(64, 'c') + "&server=https://127.0.0.1:9/&code=" +
                       std::string(64, 'D'));
    // Seven links are handed in after the start: the page has to count six launch-available events
    // and one sign-in. The result is a JSON string, so the expected text includes its quotes.
    EXPECT_TRUE(shell->run_until(
        [&] {
            auto n = page("main", "return window.launches + '/' + window.signins.length;");
            return n && *n == "\"6/1\"";
        },
        20));
    const auto queue = *app->runtime().launches.lock();
    ASSERT_EQ(queue.size(), 4u);  // the fifth was dropped, the four first kept
    // Order matters as well as number: entry 0 must be tenant t1 and entry 3 tenant t4. std::get
    // throws if an entry holds another kind of link, which fails the test.
    for (std::size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(std::get<launch::LaunchLink>(queue[i]).tenant, "t" + std::to_string(i + 1));
    }
    EXPECT_EQ(*app->runtime().connects.lock(), std::string(32, 'a'));
    EXPECT_EQ(*page("main", "return window.signins[0];"),
              "\"server,login,code|https://127.0.0.1:9|" + std::string(64, 'c') + "|" + std::string(64, 'D') + "\"");
}

TEST_F(WebviewShell, TheMainWindowKeepsItsMinimumSizeAndCanBePictured) {
    const auto [w, h] = *shell->window_size("main");
    EXPECT_EQ(w, 1360);
    EXPECT_EQ(h, 860);
    // 300 by 200 is below the minimum in both directions, so the window must end at 700 by 500 or
    // more.
    ASSERT_TRUE(shell->resize_window("main", 300, 200));
    // The new size is settled while the loop runs; reading it at once could still give the old
    // one.
    shell->run_until([] { return false; }, 0.5);
    const auto [w2, h2] = *shell->window_size("main");
    EXPECT_GE(w2, 700);
    EXPECT_GE(h2, 500);

    ASSERT_TRUE(shell->resize_window("main", 1360, 860));
    test::TempDir dir;
    // Stays empty until the callback runs, which separates "not answered yet" from a failed
    // snapshot.
    std::optional<Status> done;
    const auto png = dir / "main.png";
    shell->snapshot("main", png, [&done](Status s) { done = std::move(s); });
    ASSERT_TRUE(shell->run_until([&] { return done.has_value(); }, 30));
    ASSERT_TRUE(*done) << done->error().message();
    std::ifstream in(png, std::ios::binary);
    // Zero-filled, so a file that cannot be read fails the comparison instead of comparing
    // leftover memory. A PNG starts with one non-text byte followed by the letters "PNG", hence
    // the offset of 1.
    char magic[8] = {};
    in.read(magic, 8);
    EXPECT_EQ(std::string(magic + 1, 3), "PNG");
    // Setting this variable to a file path keeps a copy of the picture there, replacing an
    // existing file; a failed copy throws and fails the test.
    if (const char* keep = std::getenv("VELMORA_KEEP_SCREENSHOT")) std::filesystem::copy_file(png, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
}  // namespace velmora::desktop
