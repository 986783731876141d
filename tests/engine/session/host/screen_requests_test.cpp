// The display-mode and resolution requests against a scripted PC side: the
// exact reply, what was recorded, and what the PC side was asked.

#include "engine/session/screen_size.hpp"
#include "request_fixture.hpp"

namespace velmora::session::host::test {
namespace {

// What a change of a screen that showed 1920×1080 records.
std::string set_detail(std::string_view screen, std::string_view to) {
    return "Screen " + std::string(screen) + " set to " + std::string(to) +
           " for this session (it was 1920\u00D71080); Windows' own setting is unchanged and comes back when the "
           "session ends";
}

json::Value size(std::uint32_t w, std::uint32_t h) { return json::object({{"height", h}, {"width", w}}); }

// The screen shows 1920×1080, its own mode; it offers that, 1280×720 and (as an array) 1024×768, with a
// text among them that is no size.
json::Value modes_answer(bool changed) {
    // `changed` is what a restore turns on: with false the PC is asked for its modes and nothing
    // more, with true it is also told to go back to `own`.
    return json::object({{"changed", changed},
                         {"current", size(1920, 1080)},
                         {"modes", json::Array{size(1920, 1080), "1280x720", size(1280, 720), json::Array{1024, 768}}},
                         {"own", size(1920, 1080)}});
}

// Adds to HostRequests a PC side with two scripted answers, and the texts to hold against what it
// was asked and what the Viewer got. Call script() before the dispatch, and after rebuild() where
// a test uses both.
class ScreenRequests : public HostRequests {
protected:
    // The PC side answers "displayModes" with `modes` and a change with `changed`.
    void script(json::Value modes, Result<json::Value> changed = json::object({{"changed", true}})) {
        // The lambda owns both answers and is not mutable, so each call hands out a copy and the
        // same script can answer any number of commands.
        desktop->answer = [modes = std::move(modes), changed = std::move(changed)](
                              const Command& c, std::uint64_t) -> Result<json::Value> {
            // Whatever is not DisplayModes gets the change's answer, even a command the test did
            // not expect, so only the comparison with asked() shows that a wrong one was sent.
            if (std::holds_alternative<Command::DisplayModes>(c.variant())) return modes;
            return changed;
        };
    }
    // The commands the PC side got, as their JSON texts with the members in name order.
    std::vector<std::string> asked() const {
        // Each command is serialized, read back and written again by to_text, so the comparison
        // does not hang on the member order serialize_command uses.
        std::vector<std::string> out;
        for (const Call& call : desktop->calls)
            out.push_back(json::to_text(json::read<json::Value>(serialize_command(call.command).value()).value()));
        return out;
    }
    // The expected reply is the PC's whole answer with `type` and `screen` added. Entries that are
    // no size, such as the text "1280x720" among the modes, must therefore reach the Viewer
    // untouched.
    std::string replied(const json::Value& v, std::string_view type, int screen) {
        json::Value reply = v;
        reply["type"] = type;
        reply["screen"] = screen;
        return json::to_text(reply);
    }
};

// These two texts are compared letter for letter with asked(), so their members have to stay in
// name order and without spaces.
std::string modes_of(int screen) { return R"({"screen":)" + std::to_string(screen) + R"(,"type":"displayModes"})"; }
std::string change_of(int screen, int w, int h) {
    return R"({"height":)" + std::to_string(h) + R"(,"screen":)" + std::to_string(screen) +
           R"(,"type":"resolution","width":)" + std::to_string(w) + "}";
}

// A missing input permission or capability is refused before the PC is asked; the failed and the
// malformed answer can only be refused after it. Screen 2 is named in each reply, refusals
// included.
TEST_F(ScreenRequests, DisplayModesByPermissionCapabilityAndAnswer) {
    struct Case {
        std::string name;
        std::uint32_t permissions;
        bool capable;
        Result<json::Value> answer;
        std::string reply;
    };
    const Case cases[] = {
        {"answer", kPermissionViewAndInput, true, modes_answer(false),
         replied(modes_answer(false), "displayModes", 2)},
        {"view only", kPermissionView, true, modes_answer(false),
         R"({"error":"Permission denied","screen":2,"type":"displayModes"})"},
        {"incapable", kAllPermissions, false, modes_answer(false),
         R"({"error":"This Host cannot change the resolution","screen":2,"type":"displayModes"})"},
        {"failed", kAllPermissions, true, fail("That screen is no longer connected"),
         R"({"error":"That screen is no longer connected","screen":2,"type":"displayModes"})"},
        {"not an object", kAllPermissions, true, json::Value(json::Array{1, 2}),
         R"({"error":"The PC did not say what its screen shows","screen":2,"type":"displayModes"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        s->capabilities.resolution = c.capable;
        // `c` refers to an element of `cases`, which outlives the dispatch that calls this lambda.
        desktop->answer = [&c](const Command&, std::uint64_t) { return c.answer; };
        ASSERT_TRUE(dispatch(Command{Command::DisplayModes{2}}, primary(c.permissions)));
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
        // True for "failed" and "not an object" too: there the request itself is allowed and it is
        // the PC's answer that turns the reply into an error.
        const bool asks = (c.permissions & kPermissionInput) != 0 && c.capable;
        EXPECT_EQ(asked(), asks ? std::vector<std::string>{modes_of(2)} : std::vector<std::string>{});
        if (asks) {
            EXPECT_EQ(desktop->calls[0].screen, 2u);
        }
        EXPECT_TRUE(audited.empty());  // a look at the modes changes nothing
    }
}

// A refusal for the session's state has to come back as a "resolutionResult" for the screen asked
// about, so the Viewer can match it to its request. The cases share one session, because none of
// them may leave a trace on the PC side or in the audit.
TEST_F(ScreenRequests, SessionStateRefusalsComeBackInTheTypedReply) {
    struct Case {
        std::string name;
        SessionAccess access;
        std::string error;
    };
    const std::uint64_t later = 1'700'000'000 + kAccessLifetime;
    // Each case spoils one thing: the last flag marks the session as ended, the first value puts
    // the end at 1'700'000'000, the second SessionHarness starts its clock on, and the shared
    // false is a recording that has not started.
    const Case cases[] = {
        {"ended", {later, nullptr, kAllPermissions, true, true}, "Session inactive"},
        {"expired", {1'700'000'000, nullptr, kAllPermissions, true, false}, "Session inactive"},
        {"recording not running", {later, std::make_shared<std::atomic<bool>>(false), kAllPermissions, true, false},
         "Your organisation records every session: control starts once the recording has"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestContext context = primary(kAllPermissions);
        // The access travels with the request's context, so replacing it here is enough; the
        // session's own record keeps its values.
        context.access = c.access;
        ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, context));
        EXPECT_EQ(viewer_texts(),
                  std::vector<std::string>{R"({"error":")" + c.error + R"(","screen":0,"type":"resolutionResult"})"});
    }
    // Checked once after the loop, so it covers all three refusals.
    EXPECT_TRUE(desktop->calls.empty());
    EXPECT_TRUE(audited.empty());
}

// The PC is asked for its modes first, and that answer decides whether a change is needed, allowed
// and worth a record. A request of 0×0 means back to the screen's own mode.
TEST_F(ScreenRequests, ResolutionAsksOnlyForAnOfferedChangeAndRecordsItFirst) {
    const std::string cannot = R"({"error":"That screen cannot show 1280×721","screen":0,"type":"resolutionResult"})";
    struct Case {
        std::string name;
        Command::Resolution request;
        json::Value modes;
        std::string reply;
        std::vector<Audited> audits;
        std::vector<std::string> asked;
    };
    // Differs from modes_answer() so that the reply shows which answer was passed on: this one
    // after a change, the modes answer when nothing had to change. Even the 1024×768 case expects
    // 1280×720 as `current`, since the reply repeats the PC's word and not the request.
    const json::Value after = json::object({{"changed", true}, {"current", size(1280, 720)}});
    // A mode must match exactly: 1280×721 is refused although 1280×720 is offered, and a missing
    // list counts as offering nothing. `current` and `own` are read before the request is weighed,
    // so a bad `own` fails even a request that is no restore. An answer that is no object gives
    // the same error as one without `current`, as both leave a null to read.
    const Case cases[] = {
        {"the mode it shows", {0, 1920, 1080}, modes_answer(false),
         replied(modes_answer(false), "resolutionResult", 0), {}, {modes_of(0)}},
        {"an offered mode, after a text", {0, 1280, 720}, modes_answer(false), replied(after, "resolutionResult", 0),
         {{"session.resolution", set_detail("1", "1280\u00D7720")}},
         {modes_of(0), change_of(0, 1280, 720)}},
        {"a mode offered as an array", {1, 1024, 768}, modes_answer(false), replied(after, "resolutionResult", 1),
         {{"session.resolution", set_detail("2", "1024\u00D7768")}},
         {modes_of(1), change_of(1, 1024, 768)}},
        {"a mode not offered", {0, 1280, 721}, modes_answer(false), cannot, {}, {modes_of(0)}},
        {"no modes", {0, 1280, 721}, json::object({{"current", size(1, 1)}, {"own", size(1, 1)}}), cannot, {},
         {modes_of(0)}},
        {"restore, unchanged", {0, 0, 0}, modes_answer(false), replied(modes_answer(false), "resolutionResult", 0),
         {}, {modes_of(0)}},
        {"restore after a change", {0, 0, 0}, modes_answer(true), replied(after, "resolutionResult", 0),
         {{"session.resolution", "Screen 1 back to its own resolution, 1920\u00D71080"}},
         {modes_of(0), change_of(0, 0, 0)}},
        {"current missing", {0, 1280, 720}, json::object({{"own", size(1, 1)}}),
         R"({"error":"invalid type: null, expected struct Size","screen":0,"type":"resolutionResult"})", {},
         {modes_of(0)}},
        {"own not a size", {0, 1280, 720}, json::object({{"current", size(1, 1)}, {"own", json::Array{1, 2, 3}}}),
         R"({"error":"invalid length 3, expected 2 elements in sequence","screen":0,"type":"resolutionResult"})",
         {}, {modes_of(0)}},
        {"answer not an object", {0, 1280, 720}, json::Value(true),
         R"({"error":"invalid type: null, expected struct Size","screen":0,"type":"resolutionResult"})", {},
         {modes_of(0)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        script(c.modes, after);
        ASSERT_TRUE(dispatch(Command{c.request}, primary(kAllPermissions)));
        EXPECT_EQ(viewer_texts(), std::vector<std::string>{c.reply});
        EXPECT_EQ(audited, c.audits);
        EXPECT_EQ(asked(), c.asked);
    }
}

// Follows one valid request into its three late failures: the record is refused, the PC refuses
// the change, and the PC answers the change with something unusable.
TEST_F(ScreenRequests, AChangeThatCannotBeRecordedOrMadeIsTheReply) {
    // With the record refused, the PC must have been asked for its modes only. This is what shows
    // that recording comes before the change.
    audit_answer = AuditAnswer::no;
    script(modes_answer(false));
    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, primary(kAllPermissions)));
    EXPECT_EQ(viewer_texts(),
              std::vector<std::string>{R"({"error":"Audit unavailable","screen":0,"type":"resolutionResult"})"});
    EXPECT_EQ(asked(), std::vector<std::string>{modes_of(0)});  // the mode stays

    rebuild();
    script(modes_answer(false), fail("That screen cannot show that resolution"));
    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, primary(kAllPermissions)));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{R"({"error":"That screen cannot show that resolution",)"
                                                       R"("screen":0,"type":"resolutionResult"})"});
    // The record is made before the change is tried, so a change that fails still leaves its one
    // entry.
    EXPECT_EQ(audited.size(), 1u);

    // A change the PC side answers with anything but an object is no answer.
    rebuild();
    // The change's answer must be an object, and a text gets this error; a modes answer that is no
    // object fails earlier in the same request with the Size error instead.
    script(modes_answer(false), json::Value("done"));
    ASSERT_TRUE(dispatch(Command{Command::Resolution{0, 1280, 720}}, primary(kAllPermissions)));
    EXPECT_EQ(viewer_texts(), std::vector<std::string>{R"({"error":"The PC did not say what its screen shows",)"
                                                       R"("screen":0,"type":"resolutionResult"})"});
}

// An object may carry further members, such as `refresh`, but an array must have exactly two
// elements, width first. Both numbers must fit 32 bits without a sign: 4294967295 passes and
// 4294967296 does not. Zero passes, so a caller that needs a real size has to check for it.
TEST(ScreenSize, ReadsAnObjectOrAPairAndNothingElse) {
    struct Case {
        std::string text;
        std::string outcome;  // "w×h" or the error
    } cases[] = {
        {R"({"width":1920,"height":1080})", "1920×1080"},
        {R"({"height":1080,"width":1920,"refresh":60})", "1920×1080"},
        {R"([1280,720])", "1280×720"},
        {R"([4294967295,0])", "4294967295×0"},
        {R"([1280])", "invalid length 1, expected struct Size with 2 elements"},
        {R"([1280,720,60])", "invalid length 3, expected 2 elements in sequence"},
        {R"({"width":1920})", "missing field `height`"},
        {R"({"width":-1,"height":1})", "invalid value: integer `-1`, expected u32"},
        {R"([4294967296,1])", "invalid value: integer `4294967296`, expected u32"},
        {R"({"width":1.5,"height":1})", "invalid type: floating point `1.5`, expected u32"},
        {R"("1920x1080")", "invalid type: string \"1920x1080\", expected struct Size"},
        {"null", "invalid type: null, expected struct Size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto value = json::read<json::Value>(c.text);
        // Keeps a text that is not JSON at all apart from a value that is no size; only the second
        // is under test.
        ASSERT_TRUE(value);
        auto size = size_from_value(*value);
        EXPECT_EQ(size ? desktop::size_text(size->width, size->height) : size.error().message(), c.outcome);
    }
}

}  // namespace
}  // namespace velmora::session::host::test
