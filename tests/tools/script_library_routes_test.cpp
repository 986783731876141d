// The script library and its runs as the console uses them: each saved text a new revision the
// server signs, its history and restore, runs checked against the revision they were set up
// with and the PCs' results as their Hosts report them, and every change behind a step-up.

#include <gtest/gtest.h>

#include "engine/commands/library_script.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Exercises the script routes of a real development server over HTTP from both ends: requests sent
// with viewer_auth() play the console, and those sent with host_auth() play the PC that reports on
// a run. GoogleTest builds the fixture anew for each test, so each one starts with its own server,
// an empty library and no step-up confirmed. A test therefore confirms the step-up before its
// first save, then uses the id, revision and hash the server answered with to set up runs. No
// script is executed: the test itself posts the results a Host would send, then reads back what
// the console is shown.
class ScriptLibrary : public ::testing::Test {
protected:
    // Hands back the answer whatever its status, so the refusal checks use this one; ok() is for
    // requests that must succeed.
    testing::HttpAnswer call(http::verb method, const std::string& target, const std::string& body = {}) {
        return client.call(method, target, body, viewer_auth());
    }
    // Uses EXPECT because an ASSERT returns without a value and so fits only void functions. After
    // a failed check the caller still gets the parsed body, or an empty value when the body is not
    // JSON.
    json::Value ok(http::verb method, const std::string& target, const std::string& body = {}) {
        const auto a = call(method, target, body);
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    void step_up() { confirm_step_up(client, viewer_auth()); }
    json::Value save(const std::string& body) { return ok(http::verb::post, "/v1/remote/scripts", body); }
    // A member that is missing and one that is not a string both give an empty string, so a
    // comparison with the expected text fails with a readable message instead of dereferencing
    // null.
    static std::string text_of(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m != nullptr && m->as_string() != nullptr ? *m->as_string() : std::string();
    }

    // Must stay declared before client: members are initialised in declaration order and client
    // reads the server's origin. Destruction runs the other way, so the client goes first.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(ScriptLibrary, ChangesWaitForAStepUpAndEachSaveIsASignedRevision) {
    const std::string first = R"({"name":"Flush DNS","description":"Clears the cache","shell":"cmd","text":"ipconfig /flushdns"})";
    const auto refused = call(http::verb::post, "/v1/remote/scripts", first);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(member_text(refused.body, "error"), "step_up_required");
    // Reading the list needs no step-up, and its being empty shows that the refused save stored
    // nothing.
    EXPECT_EQ(ok(http::verb::get, "/v1/remote/scripts"), json::Value(json::Array{}));
    // One confirmation covers every later change in this test, through to the delete at its end.
    step_up();

    const json::Value saved = save(first);
    const std::string id = text_of(saved, "id");
    EXPECT_EQ(*saved.find("revision"), json::Value(1));
    // The hash covers the script's text alone, not its name, description or shell, and is given as
    // hex.
    EXPECT_EQ(text_of(saved, "sha256"), hex::encode(crypto::sha256("ipconfig /flushdns")));
    EXPECT_EQ(text_of(saved, "updatedBy"), "Development Technician");
    // The Host's own check accepts the statement for exactly this text and shell.
    const std::string issuer = server->signer().issuer_key();
    EXPECT_TRUE(commands::verify_library_script(text_of(saved, "signed"), issuer, "tenant-1", commands::Shell::cmd,
                                                "ipconfig /flushdns"));
    // The same statement and shell with another text must fail, which shows that the signature is
    // bound to the text and not just to the script.
    EXPECT_FALSE(commands::verify_library_script(text_of(saved, "signed"), issuer, "tenant-1", commands::Shell::cmd,
                                                 "ipconfig /all"));

    // Sending the id turns the save into a new revision of that script; without an id, as in the
    // first save, a new script is made at revision 1. The shell may change between revisions as
    // well as the text.
    const json::Value second = save(R"({"id":")" + id + R"(","name":"Flush DNS","description":"","shell":"powerShell","text":"Clear-DnsClientCache"})");
    EXPECT_EQ(*second.find("revision"), json::Value(2));
    EXPECT_TRUE(commands::verify_library_script(text_of(second, "signed"), issuer, "tenant-1", commands::Shell::power_shell,
                                                "Clear-DnsClientCache"));
    const json::Value history = ok(http::verb::get, "/v1/remote/scripts/" + id + "/versions");
    const json::Array& versions = *history.find("versions")->as_array();
    ASSERT_EQ(versions.size(), 2u);
    // Versions come newest first: index 0 is revision 2, the current one, and index 1 still holds
    // the text and shell of revision 1.
    EXPECT_EQ(*versions[0].find("revision"), json::Value(2));
    EXPECT_EQ(*versions[0].find("current"), json::Value(true));
    EXPECT_EQ(text_of(versions[1], "text"), "ipconfig /flushdns");
    EXPECT_EQ(text_of(versions[1], "shell"), "cmd");

    // Restoring goes forward, never back: with revisions 1 and 2 present, restoring 1 makes a
    // revision 3 with the content of 1.
    EXPECT_EQ(*ok(http::verb::post, "/v1/remote/scripts/" + id + "/restore", R"({"revision":1})").find("revision"), json::Value(3));
    const json::Value listed = ok(http::verb::get, "/v1/remote/scripts");
    // Has to be an ASSERT, since front() on an empty array is undefined behaviour.
    ASSERT_EQ(listed.as_array()->size(), 1u);
    EXPECT_EQ(text_of(listed.as_array()->front(), "text"), "ipconfig /flushdns");
    EXPECT_EQ(*listed.as_array()->front().find("revision"), json::Value(3));

    // The step-up is already confirmed, so these statuses come from the request itself. Revision 3
    // is the current one and cannot be restored (409), and revision 9 was never made (404). A
    // member the route does not know is refused with 400 rather than ignored, as are an empty
    // name, an unknown shell and an empty text. Saving under an unknown id gives 404 and does not
    // create a script.
    for (const auto& [target, body, status] : std::vector<std::tuple<std::string, std::string, unsigned>>{
             {"/v1/remote/scripts/" + id + "/restore", R"({"revision":3})", 409u},
             {"/v1/remote/scripts/" + id + "/restore", R"({"revision":9})", 404u},
             {"/v1/remote/scripts/" + id + "/restore", R"({"revision":1,"now":true})", 400u},
             {"/v1/remote/scripts", R"({"name":"","description":"","shell":"cmd","text":"x"})", 400u},
             {"/v1/remote/scripts", R"({"name":"A","description":"","shell":"bash","text":"x"})", 400u},
             {"/v1/remote/scripts", R"({"name":"A","description":"","shell":"cmd","text":""})", 400u},
             {"/v1/remote/scripts", R"({"name":"A","description":"","shell":"cmd","text":"x","extra":1})", 400u},
             {"/v1/remote/scripts", R"({"id":"none","name":"A","description":"","shell":"cmd","text":"x"})", 404u},
         })
        EXPECT_EQ(call(http::verb::post, target, body).status, status) << target << " " << body;

    EXPECT_EQ(call(http::verb::delete_, "/v1/remote/scripts/" + id).status, 200u);
    // A second delete finds nothing: deleting is not answered with success twice.
    EXPECT_EQ(call(http::verb::delete_, "/v1/remote/scripts/" + id).status, 404u);
    EXPECT_EQ(ok(http::verb::get, "/v1/remote/scripts"), json::Value(json::Array{}));
}

TEST_F(ScriptLibrary, ARunIsCheckedAgainstItsRevisionAndShowsWhatTheHostReported) {
    step_up();
    const json::Value script = save(R"({"name":"Fix","description":"","shell":"powerShell","text":"Get-Date"})");
    const std::string id = text_of(script, "id"), sha = text_of(script, "sha256");
    // Fixes what the cases share and leaves runAt, revision and sha256 to the caller; it adds the
    // closing brace itself. The run repeats daily because a run that is over after its first
    // result could not show the pause after an edit.
    const auto start = [&](const std::string& members) {
        return call(http::verb::post, "/v1/remote/script-jobs",
                    R"({"scriptId":")" + id + R"(","hostIds":["host-1"],"repeat":"daily","timeout":60,)" + members + "}");
    };
    // Revision and hash must both match the script as it stands. Here the hash is right but the
    // script is only at revision 1; the next case has the right revision with a wrong hash.
    EXPECT_EQ(start(R"("runAt":null,"revision":2,"sha256":")" + sha + "\"").status, 409u);
    EXPECT_EQ(start(R"("runAt":null,"revision":1,"sha256":"00")").status, 409u);
    // A start time in the past is a malformed request (400), not a conflict. A null runAt starts
    // the run at once, as the accepted one below shows.
    EXPECT_EQ(start(R"("runAt":"2020-01-01T00:00:00.000Z","revision":1,"sha256":")" + sha + "\"").status, 400u);
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs",
                   R"({"scriptId":")" + id + R"(","hostIds":["host-9"],"repeat":"none","timeout":60,"runAt":null,"revision":1,"sha256":")" + sha + "\"}")
                  .status, 400u);
    // The shortest timeout is 10 seconds: 9 is refused here, and the timed-out run in the next
    // test is accepted with 10.
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs",
                   R"({"scriptId":")" + id + R"(","hostIds":["host-1"],"repeat":"none","timeout":9,"runAt":null,"revision":1,"sha256":")" + sha + "\"}")
                  .status, 400u);
    const auto started = start(R"("runAt":null,"revision":1,"sha256":")" + sha + "\"");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string run = member_text(started.body, "id");
    EXPECT_EQ(member_text(started.body, "state"), "running");

    // The Host's start and result are the PC's result.
    ASSERT_EQ(client.call(http::verb::post, host_path("/jobs/" + run + "/start"), "{}", host_auth()).status, 200u);
    EXPECT_EQ(text_of(ok(http::verb::get, "/v1/remote/script-jobs/" + run).find("results")->as_array()->front(), "state"), "running");
    ASSERT_EQ(client.call(http::verb::post, host_path("/jobs/" + run + "/result"), R"({"state":"failed","reason":"Exit code 1"})",
                          host_auth()).status, 200u);
    // Kept in a named value because result below refers into it; a reference into the temporary
    // that ok() returns would dangle after the statement.
    const json::Value detail = ok(http::verb::get, "/v1/remote/script-jobs/" + run);
    const json::Value& result = detail.find("results")->as_array()->front();
    EXPECT_EQ(text_of(result, "state"), "failed");
    EXPECT_EQ(text_of(result, "reason"), "Exit code 1");
    // The whole object is compared, so counts lists only states that some PC is in: one failed PC
    // gives {"failed": 1}, with no zero entries beside it.
    EXPECT_EQ(*ok(http::verb::get, "/v1/remote/script-jobs").find("jobs")->as_array()->front().find("counts"),
              json::Value(json::Object{{"failed", 1}}));

    // An edit pauses the repeating run until the new revision is confirmed.
    const json::Value edited = save(R"({"id":")" + id + R"(","name":"Fix","description":"","shell":"powerShell","text":"Get-Date -Format o"})");
    EXPECT_EQ(text_of(ok(http::verb::get, "/v1/remote/script-jobs/" + run), "state"), "paused-edited");
    // Confirming takes the revision and hash of the edited script. Those the run was set up with
    // are out of date by now and give 409, so a stale console cannot release the run.
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs/" + run + "/confirm", R"({"revision":1,"sha256":")" + sha + "\"}").status, 409u);
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs/" + run + "/confirm",
                   R"({"revision":2,"sha256":")" + text_of(edited, "sha256") + "\"}").status, 200u);
    // Back to scheduled and not running: the first round already has its result, so the daily run
    // waits for its next time.
    EXPECT_EQ(text_of(ok(http::verb::get, "/v1/remote/script-jobs/" + run), "state"), "scheduled");

    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs/" + run + "/cancel", "{}").status, 200u);
    const json::Value cancelled = ok(http::verb::get, "/v1/remote/script-jobs/" + run);
    EXPECT_EQ(text_of(cancelled, "state"), "cancelled");
    EXPECT_EQ(text_of(cancelled, "cancelledBy"), "Development Technician");
    // A cancelled run cannot be cancelled again (409), while a run id that does not exist gives
    // 404.
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs/" + run + "/cancel", "{}").status, 409u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/script-jobs/none").status, 404u);

    // A run once has finished when every PC's result is in, and can no longer be cancelled.
    const auto once = call(http::verb::post, "/v1/remote/script-jobs",
                           R"({"scriptId":")" + id + R"(","hostIds":["host-1"],"repeat":"none","timeout":60,"runAt":null,"revision":2,"sha256":")" +
                               text_of(edited, "sha256") + "\"}");
    ASSERT_EQ(once.status, 200u) << once.body;
    const std::string single = member_text(once.body, "id");
    // A done answer carries the run's five members.
    EXPECT_EQ(client.call(http::verb::post, host_path("/jobs/" + single + "/result"), R"({"state":"done"})", host_auth())
                  .status,
              400u);
    // The result is taken although no start was posted for this run, and the incomplete answer
    // refused just before has not used up the run's one result.
    ASSERT_EQ(client.call(http::verb::post, host_path("/jobs/" + single + "/result"),
                          R"({"exitCode":0,"output":"ok\n","state":"done","timedOut":false,"truncated":false})",
                          host_auth())
                  .status,
              200u);
    // The only PC has reported and nothing repeats, so the run itself is done. The daily run above
    // stayed open after its result.
    EXPECT_EQ(text_of(ok(http::verb::get, "/v1/remote/script-jobs/" + single), "state"), "done");
    EXPECT_EQ(call(http::verb::post, "/v1/remote/script-jobs/" + single + "/cancel", "{}").status, 409u);
    const json::Value finished = ok(http::verb::get, "/v1/remote/script-jobs/" + single);
    const json::Value& done = finished.find("results")->as_array()->front();
    EXPECT_EQ(*done.find("exitCode"), json::Value(0));
    EXPECT_EQ(text_of(done, "output"), "ok\n");
    EXPECT_EQ(*done.find("hasOutput"), json::Value(true));
}

// A run its timeout ended answers done and timed out, with what it printed before: the server
// takes that answer, refuses a failure that carries a run's members, and shows the PC's result as
// timed out with the exit code, output tail and flags.
TEST_F(ScriptLibrary, ATimedOutRunShowsAsTimedOutWithTheOutputItPrinted) {
    step_up();
    // The text is never run; the test posts the timeout as the Host would report it.
    const json::Value script = save(R"({"name":"Hang","description":"","shell":"powerShell","text":"sleep 999"})");
    const auto started = call(http::verb::post, "/v1/remote/script-jobs",
                              R"({"scriptId":")" + text_of(script, "id") +
                                  R"(","hostIds":["host-1"],"repeat":"none","timeout":10,"runAt":null,"revision":1,"sha256":")" +
                                  text_of(script, "sha256") + "\"}");
    ASSERT_EQ(started.status, 200u) << started.body;
    const std::string run = member_text(started.body, "id");
    ASSERT_EQ(client.call(http::verb::post, host_path("/jobs/" + run + "/start"), "{}", host_auth()).status, 200u);
    const std::string result = host_path("/jobs/" + run + "/result");
    // Each of these answers must be refused without closing the run, or the valid result posted
    // after the loop would not be accepted.
    for (const char* refused : {
             // A failure is a run that did not happen: its state and reason, nothing more.
             R"({"exitCode":1,"output":"half","reason":"Stopped at the 10 s timeout","state":"failed","timedOut":true,"truncated":false})",
             R"({"exitCode":1,"output":"half","reason":"Stopped","state":"skipped","timedOut":true,"truncated":false})",
             // A run's answer carries no reason, and all of its members.
             R"({"exitCode":1,"output":"half","reason":"Stopped","state":"done","timedOut":true,"truncated":false})",
             R"({"output":"half","state":"done","timedOut":true,"truncated":false})",
         })
        EXPECT_EQ(client.call(http::verb::post, result, refused, host_auth()).status, 400u) << refused;
    ASSERT_EQ(client.call(http::verb::post, result,
                          R"({"exitCode":1,"output":"half way\n","state":"done","timedOut":true,"truncated":true})",
                          host_auth())
                  .status,
              200u);
    const json::Value detail = ok(http::verb::get, "/v1/remote/script-jobs/" + run);
    const json::Value& shown = detail.find("results")->as_array()->front();
    // The Host answered done, yet the console is shown failed: the server derives this from
    // timedOut. It also writes the reason itself, from the 10 second timeout the run was set up
    // with, since the accepted answer carried none.
    EXPECT_EQ(text_of(shown, "state"), "failed");
    EXPECT_EQ(text_of(shown, "reason"), "Timed out after 10 s.");
    EXPECT_EQ(*shown.find("exitCode"), json::Value(1));
    EXPECT_EQ(text_of(shown, "output"), "half way\n");
    EXPECT_EQ(*shown.find("hasOutput"), json::Value(true));
    EXPECT_EQ(*shown.find("timedOut"), json::Value(true));
    EXPECT_EQ(*shown.find("truncated"), json::Value(true));
    // A timed-out PC is counted under failed, in line with the state shown for it.
    EXPECT_EQ(*detail.find("counts")->find("failed"), json::Value(1));
}

}  // namespace
}  // namespace velmora::devserver
