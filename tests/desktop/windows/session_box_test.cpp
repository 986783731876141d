// The session box against the scripted window backend: opening and closing it, its commands, and
// its placement timer ticked by hand with the saved corner going to a moved data folder.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "desktop/windows/session_box.hpp"
#include "engine/paths/paths.hpp"
#include "support/process.hpp"
#include "tests/desktop/windows/scripted_windows.hpp"

namespace velmora::desktop {
namespace {

using scripted::ScriptedWindows;
using session_box::Anchor;

// gtest builds a new fixture for each test, so the box state, the scripted windows and the data
// folder start afresh every time. No real time passes: the waits asked for are queued in
// `windows.waits` and run when a test calls `tick()` or `run_waits()`.
class SessionBox : public ::testing::Test {
protected:
    // A monitor is its full area, its work area and its scale, and an area is x, y, width and
    // height, so the second one spans x from -1280 to 0.
    void SetUp() override {
        // One 1920 × 1080 monitor with a 40-pixel panel at the bottom, and a 1280 × 1024 one to its left.
        windows.monitor_list = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1}, {{-1280, 0, 1280, 1024}, {-1280, 0, 1280, 1024}, 1}};
        scripted::ScriptedWindow& main = windows.add("main");
        // Equal inner and outer sizes mean a window without a frame, so the expected positions
        // follow from the inner size alone.
        main.inner = main.outer = std::pair{1360, 860};
        main.position = Position{100, 100};
    }
    scripted::ScriptedWindow& main() { return windows.windows.at("main"); }
    std::filesystem::path file() const { return *session_box::placement_path(); }
    // An absent file gives nullopt and not an empty string, so a test can tell "not saved yet"
    // from "saved with nothing in it".
    std::optional<std::string> file_text() const {
        std::ifstream in(file());
        if (!in) return std::nullopt;
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One timer tick, as its wait would run it.
    void tick() {
        // Exactly one wait may be queued, so a second timer or a size check still pending fails
        // here. A failed ASSERT leaves this helper only; the calling test goes on.
        ASSERT_EQ(windows.waits.size(), 1u);
        EXPECT_EQ(windows.waits[0].first, std::chrono::seconds(1));
        windows.run_waits();
    }
    void write_file(const std::string& text) {
        // An ofstream does not create folders, so the parent must exist first. The stream is a
        // temporary and closes at the end of its statement, so the text is on disk before the box
        // reads it.
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file()) << text;
    }
    std::size_t refits() const {
        std::size_t n = 0;
        // Each true comparison adds 1, so this counts how often the box was given a size, whatever
        // the size was.
        for (const std::string& op : windows.done_to("main")) n += op.starts_with("logical size");
        return n;
    }

    test::TempDir dir;
    // Members are built in this order: the roots need the folder's path, and on the way out they
    // are undone before the folder goes.
    paths::ScopedRoots roots{dir.path()};
    ScriptedWindows windows;
    session_box::BoxState box;
};

TEST_F(SessionBox, ItOpensExpandedAtTheTopRightAndItsCornerIsSavedTwoTicksLater) {
    const runtime::SavedWindowState saved = session_box::compact_main_window(windows, box);
    EXPECT_EQ(saved.size, (std::pair{1360, 860}));
    EXPECT_TRUE(box.open.load());
    EXPECT_FALSE(box.compact.load());
    EXPECT_EQ(box.generation.load(), 1u);
    // The expanded box is 400 wide with a 16-pixel margin: 1920 - 400 - 16 = 1504. The order of
    // the operations is part of what is checked.
    EXPECT_EQ(windows.done_to("main"),
              (std::vector<std::string>{"keep above on", "decorated on", "resizable on", "min size 360x440",
                                        "logical size 400x600", "position 1504,16", "unminimise", "show", "show topmost"}));
    EXPECT_FALSE(file_text());
    tick();  // records where it is
    EXPECT_FALSE(file_text());
    tick();  // sees it unchanged
    // The saved x and y are those of the box's nearest corner, not its top left: the right edge is
    // 1504 + 400 = 1904 and the top is 16.
    EXPECT_EQ(file_text(), R"({"right":true,"bottom":false,"x":1904,"y":16})");
    EXPECT_EQ(*box.saved_anchor.lock(), (Anchor{true, false, 1904, 16}));
}

TEST_F(SessionBox, NothingIsSavedWhileTheBoxMoves) {
    session_box::compact_main_window(windows, box);
    // Each tick finds a position other than the one recorded before it, so the count of still
    // ticks never gets started.
    for (int x : {1400, 1300, 1200, 1100}) {
        main().position = Position{x, 300};
        tick();
    }
    EXPECT_FALSE(file_text());
    tick();
    // At 1100,300 the 400x600 box has its centre at 1300,600, right of and below the middle of the
    // work area, so the corner is 1100 + 400 = 1500 and 300 + 600 = 900.
    EXPECT_EQ(file_text(), R"({"right":true,"bottom":true,"x":1500,"y":900})");
}

TEST_F(SessionBox, ABoxDroppedHalfOutsideIsPulledInThenSaved) {
    session_box::compact_main_window(windows, box);
    // The right edge would be at 2100 and the bottom at 1400. Pulled in to the work area, the box
    // lands at 1920 - 400 = 1520 and 1040 - 600 = 440.
    main().position = Position{1700, 800};
    tick();
    tick();  // still for one tick: moved inside
    EXPECT_EQ(main().position, (Position{1520, 440}));
    EXPECT_EQ(windows.done_to("main").back(), "position 1520,440");
    EXPECT_FALSE(file_text());
    // The move made by the box itself counts as a move: this tick records the new position and the
    // next one finds it unchanged and saves.
    tick();
    EXPECT_FALSE(file_text());
    tick();
    EXPECT_EQ(file_text(), R"({"right":true,"bottom":true,"x":1920,"y":1040})");
}

TEST_F(SessionBox, ACompactBoxAtItsOwnSizeIsNotRefitted) {
    session_box::compact_main_window(windows, box);
    box.compact = true;
    session_box::reshape(windows, box, true);
    EXPECT_EQ(main().inner, (std::pair{336, 44}));
    const std::size_t before = refits();
    // Both queued waits run here. Only the timer queues itself again, which is why `tick()` finds
    // a single wait from now on.
    windows.run_waits();  // the size check 60 ms later, and the first tick
    for (int i = 0; i < 10; ++i) tick();
    EXPECT_EQ(refits(), before);
    // One the window manager made larger is given its size again.
    main().inner = std::pair{400, 44};
    tick();
    EXPECT_EQ(refits(), before + 1);
    EXPECT_EQ(main().inner, (std::pair{336, 44}));
}

TEST_F(SessionBox, SwitchingFormKeepsTheCornerItIsNearest) {
    session_box::compact_main_window(windows, box);
    main().position = Position{10, 400};  // its centre in the lower-left quarter
    box.compact = true;
    session_box::reshape(windows, box, true);
    // The centre was at 210,700, so the lower-left corner at 10,1000 is held. The compact box is
    // 44 high: 1000 - 44 = 956.
    EXPECT_EQ(main().position, (Position{10, 956}));
    EXPECT_FALSE(main().decorated);
    EXPECT_FALSE(main().resizable);
    EXPECT_EQ(windows.waits.back().first, session_box::kSizeRecheck);
}

TEST_F(SessionBox, AMinimisedBoxStaysSoAndOneNeverSeenIsShownEachTick) {
    session_box::compact_main_window(windows, box);
    auto topmost = [&] {
        std::size_t n = 0;
        for (const std::string& op : windows.done_to("main")) n += op == "show topmost";
        return n;
    };
    main().visible = false;
    main().minimised = std::nullopt;  // its state cannot be read
    const std::size_t opened = topmost();
    tick();
    // Hidden again because the last tick showed it. Each of the two ticks has to add one "show
    // topmost", hence `opened + 2`.
    main().visible = false;
    tick();
    EXPECT_EQ(topmost(), opened + 2);
    main().minimised = false;
    main().visible = true;
    tick();  // seen
    // Once the box has been seen, being minimised is taken as wanted, and the next ticks must not
    // bring it up again.
    main().minimised = true;
    tick();
    tick();
    EXPECT_EQ(topmost(), opened + 2);
}

TEST_F(SessionBox, OpeningTwiceLeavesOneTimer) {
    session_box::compact_main_window(windows, box);
    session_box::compact_main_window(windows, box);
    EXPECT_EQ(box.generation.load(), 2u);
    ASSERT_EQ(windows.waits.size(), 2u);
    windows.run_waits();
    // The second opening raised the generation to 2, so the timer started under 1 does not queue
    // itself again.
    EXPECT_EQ(windows.waits.size(), 1u);  // the first ended, the second goes on
    // Closing raises the generation too, so the remaining timer ends at its next run instead of
    // acting on the restored main window.
    session_box::restore_main_window(windows, box, {});
    windows.run_waits();
    EXPECT_TRUE(windows.waits.empty());
}

TEST_F(SessionBox, TheSavedCornerIsReadFromTheFileAndABadFileIsNone) {
    // Key order, white space and an unknown key do not matter. The corner is bottom left at
    // 20,1000, so the 600-high box goes to y 1000 - 600 = 400.
    write_file(" {\"y\": 1000, \"extra\": \"x\", \"x\": 20, \"bottom\": true, \"right\": false}\n");
    session_box::compact_main_window(windows, box);
    EXPECT_EQ(main().position, (Position{20, 400}));
    // A corner on a monitor that is gone puts the box at its default place.
    *box.saved_anchor.lock() = Anchor{false, false, 9000, 10};
    session_box::compact_main_window(windows, box);
    EXPECT_EQ(main().position, (Position{1504, 16}));
    // A repeated key, a missing key and text after the object each make the whole file count as
    // none.
    for (const char* bad : {R"({"right":true,"bottom":false,"x":1,"x":2,"y":16})", R"({"right":true,"bottom":false,"x":1})",
                            R"({"right":false,"bottom":false,"x":1,"y":2} tail)"}) {
        // Without this reset an anchor held in memory would hide what the file gives.
        box.saved_anchor.lock()->reset();
        write_file(bad);
        session_box::compact_main_window(windows, box);
        EXPECT_FALSE(*box.saved_anchor.lock()) << bad;
        EXPECT_EQ(main().position, (Position{1504, 16})) << bad;
    }
    // The left-hand monitor: a left anchor at its left edge.
    box.saved_anchor.lock()->reset();
    // The array form has no keys, so the order counts: right, bottom, x, y.
    write_file("[false,false,-1280,100]");
    session_box::compact_main_window(windows, box);
    EXPECT_EQ(main().position, (Position{-1280, 100}));
}

TEST_F(SessionBox, ClosingTheBoxGivesMainBackItsFormAndShowsIt) {
    const runtime::SavedWindowState saved = session_box::compact_main_window(windows, box);
    box.compact = true;
    ASSERT_TRUE(session_box::minimise_box(windows, box, "Helping Ada"));
    ASSERT_EQ(main().minimised, true);
    windows.operations.clear();
    session_box::restore_main_window(windows, box, saved);
    EXPECT_FALSE(box.open.load());
    EXPECT_EQ(box.generation.load(), 2u);
    // Main is centred on the full monitor and not put back at 100,100: (1920 - 1360) / 2 = 280 and
    // (1080 - 860) / 2 = 110.
    EXPECT_EQ(windows.done_to("main"),
              (std::vector<std::string>{"title Velmora", "decorated on", "resizable on", "keep above off", "min size 700x500",
                                        "size 1360x860", "position 280,110", "unminimise", "show"}));
    EXPECT_EQ(main().minimised, false);
    EXPECT_EQ(windows.focused, std::vector<std::string>{"main"});
    windows.operations.clear();
    // A saved state without a size leaves out the "size" and "position" steps, while the form,
    // title and limits are still put back.
    session_box::restore_main_window(windows, box, {});
    EXPECT_EQ(windows.done_to("main"), (std::vector<std::string>{"title Velmora", "decorated on", "resizable on",
                                                                 "keep above off", "min size 700x500", "unminimise", "show"}));
}

TEST_F(SessionBox, WhereNothingShowsMinimisedWindowsTheBoxStaysOnTop) {
    windows.dock_shown = false;
    session_box::compact_main_window(windows, box);
    box.compact = true;
    windows.operations.clear();
    ASSERT_TRUE(session_box::minimise_box(windows, box, "Helping Ada"));
    // The call succeeds and sets the title, but no minimise is asked for, since the user would
    // have no way to bring the box back.
    EXPECT_TRUE(windows.minimised_labels.empty());
    EXPECT_EQ(main().minimised, false);
    EXPECT_TRUE(main().keep_above);
    EXPECT_EQ(main().title, "Helping Ada");
    // Its restore, when the bar needs the person, finds it where it was.
    ASSERT_TRUE(session_box::restore_box(windows, box, false));
    EXPECT_TRUE(box.compact.load());
    // With a dock on the screen the next minimise is one.
    windows.dock_shown = true;
    ASSERT_TRUE(session_box::minimise_box(windows, box, "Helping Ada"));
    EXPECT_EQ(windows.minimised_labels, std::vector<std::string>{"main"});
}

TEST_F(SessionBox, TheCommandsDoNothingWithoutABoxAndFilterTheTitle) {
    // With no box open the commands succeed without touching main, so a late call is no error.
    EXPECT_TRUE(session_box::minimise_box(windows, box, "x"));
    EXPECT_TRUE(session_box::restore_box(windows, box, true));
    EXPECT_TRUE(session_box::set_box_title(windows, box, "x"));
    EXPECT_TRUE(windows.done_to("main").empty());
    EXPECT_TRUE(windows.minimised_labels.empty());

    session_box::compact_main_window(windows, box);
    box.compact = true;
    windows.operations.clear();
    // The zero-width space and the control character are dropped before the title is set.
    ASSERT_TRUE(session_box::minimise_box(windows, box, "\u200bHelping Ada\u0007"));
    EXPECT_EQ(windows.done_to("main"), std::vector<std::string>{"title Helping Ada"});
    EXPECT_EQ(windows.minimised_labels, std::vector<std::string>{"main"});
    windows.operations.clear();
    // Nothing is left of this title after filtering, so the earlier one stays and no operation is
    // made.
    ASSERT_TRUE(session_box::set_box_title(windows, box, "\u200b\u2060"));
    EXPECT_TRUE(windows.done_to("main").empty());
    // Longer titles are cut to 120 characters.
    ASSERT_TRUE(session_box::set_box_title(windows, box, std::string(200, 'x')));
    EXPECT_EQ(main().title, std::string(120, 'x'));
    // Restored without `expanded`: still compact.
    ASSERT_TRUE(session_box::restore_box(windows, box, false));
    EXPECT_TRUE(box.compact.load());
    EXPECT_EQ(main().inner, (std::pair{336, 44}));
    ASSERT_TRUE(session_box::restore_box(windows, box, true));
    EXPECT_FALSE(box.compact.load());
    EXPECT_EQ(main().inner, (std::pair{400, 600}));
    // Flagged open while main is gone.
    windows.destroy("main");
    // Unlike the calls at the top of this test, the box is flagged open here, so the missing
    // window is reported as an error.
    EXPECT_EQ(session_box::minimise_box(windows, box, "x").error().message(), "The session box is not open");
    EXPECT_EQ(session_box::restore_box(windows, box, true).error().message(), "The session box is not open");
    EXPECT_EQ(session_box::set_box_title(windows, box, "x").error().message(), "The session box is not open");
}

}  // namespace
}  // namespace velmora::desktop
