#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/participants.hpp"
#include "poison_lock.hpp"
#include "support/text.hpp"

namespace velmora::session {
namespace {

using testing_support::repeat;

TEST(Participants, NamesAreCleanedOnEntry) {
    struct Row {
        std::string name;
        std::string want;
    };
    const std::vector<Row> rows = {
        {repeat("a", 100), repeat("a", 80)},
        {"\x01\x1f\x7f\xc2\x80\xc2\x9f", ""},
        // Control characters do not count toward the 80.
        {repeat("a", 79) + repeat("\t", 10) + "bc", repeat("a", 79) + "b"},
        {repeat("\xc3\xa9", 100), repeat("\xc3\xa9", 80)},
        {"Ann\xc2\x85 Lee\n", "Ann Lee"},
        {"bad \xff byte", "bad \xef\xbf\xbd byte"},
        {"\xc2\xa0", "\xc2\xa0"},
        // Direction overrides, isolates and invisible characters are dropped and not counted.
        {"Ann\u202E" "eeL\u202C", "AnneeL"},
        {"\u200B\u200C\u200D\u200E\u200FA\u202A\u202B\u202D\u2066\u2067\u2068\u2069\u2060\uFEFF", "A"},
        {repeat("a", 79) + repeat("\u200B", 10) + "bc", repeat("a", 79) + "b"},
        {"a\u200Ab\u2010c\u2029d\u2065e\u206Af\uFEFEg", "a\u200Ab\u2010c\u2029d\u2065e\u206Af\uFEFEg"},
    };
    for (const Row& row : rows) EXPECT_EQ(clean_participant_name(row.name), row.want) << row.name;
}

TEST(Participants, JoinAndUpdate) {
    Participants p;
    p.join("p1", "Primary\n", true, true);
    p.join("w1", "Watcher", false, false);
    // A known id changes only its control.
    p.join("w1", "Someone else", true, true);
    EXPECT_EQ(p.list(), (std::vector<Participant>{{"p1", "Primary", true, true}, {"w1", "Watcher", false, true}}));
    // Ids compare byte for byte.
    p.join("W1", "Other", false, false);
    EXPECT_EQ(p.count(), 3u);
    EXPECT_FALSE(p.is_empty());
}

TEST(Participants, LeavePromotesTheFirstControllingThenTheFirst) {
    const auto three = [](bool r_controls) {
        auto p = std::make_unique<Participants>();
        p->join("P", "Pat", true, true);
        p->join("Q", "Quinn", false, false);
        p->join("R", "Robin", false, r_controls);
        return p;
    };
    auto p = three(true);
    EXPECT_EQ(p->leave("P"), (NewPrimary{"R", "Robin"}));
    EXPECT_EQ(p->list(), (std::vector<Participant>{{"Q", "Quinn", false, false}, {"R", "Robin", true, true}}));

    p = three(false);
    EXPECT_EQ(p->leave("P"), (NewPrimary{"Q", "Quinn"}));
    EXPECT_TRUE(p->list().front().primary);

    p = three(true);
    EXPECT_EQ(p->leave("Q"), std::nullopt);
    EXPECT_EQ(p->leave("nobody"), std::nullopt);
    EXPECT_EQ(p->count(), 2u);
    EXPECT_EQ(p->leave("R"), std::nullopt);
    EXPECT_EQ(p->leave("P"), std::nullopt);  // the last one
    EXPECT_TRUE(p->is_empty());
    EXPECT_EQ(p->leave("P"), std::nullopt);

    // Every entry of the id goes.
    Participants twice;
    twice.guarded().lock()->assign({{"P", "a", true, false}, {"Q", "b", false, false}, {"P", "c", false, false}});
    EXPECT_EQ(twice.leave("P"), (NewPrimary{"Q", "b"}));
    EXPECT_EQ(twice.count(), 1u);
}

TEST(Participants, Message) {
    Participants p;
    EXPECT_EQ(json::to_text(participants_message(p)), R"({"participants":[],"type":"participants"})");
    p.join("t-1", "Tech \"One\"", true, false);
    p.join("t-2", "Two", false, true);
    EXPECT_EQ(json::to_text(participants_message(p)),
              R"({"participants":[{"controlling":false,"id":"t-1","name":"Tech \"One\"","primary":true},)"
              R"({"controlling":true,"id":"t-2","name":"Two","primary":false}],"type":"participants"})");
}

TEST(Participants, PoisonedListGivesNeutralAnswers) {
    Participants p;
    p.join("P", "Pat", true, false);
    p.join("Q", "Quinn", false, false);
    testing_support::poison(p.guarded());
    p.join("R", "Robin", false, false);
    EXPECT_EQ(p.leave("P"), std::nullopt);
    EXPECT_EQ(p.count(), 0u);
    EXPECT_TRUE(p.is_empty());
    EXPECT_TRUE(p.list().empty());
    EXPECT_EQ(json::to_text(participants_message(p)), R"({"participants":[],"type":"participants"})");
    EXPECT_EQ(p.guarded().lock()->size(), 2u);
}

}  // namespace
}  // namespace velmora::session
