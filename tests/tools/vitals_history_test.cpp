// A PC's usage history: the load its heartbeats report kept in 5-minute buckets and the drives of
// its inventories, at most 30 days of each, and the console's route that answers them, with the
// refusals of anything else.

#include <gtest/gtest.h>

#include <ctime>

#include "tests/tools/remote_api_support.hpp"
#include "tools/devserver/console_routes.hpp"
#include "tools/devserver/vitals_history.hpp"

namespace velmora::devserver {
namespace {

// A history belongs to the pair of organisation and PC. The same PC id under tenant-2 is a
// different history, as the period test checks.
const VitalsHistory::Key kPc{"tenant-1", "pc"};
// A time on a bucket's first second, far from the epoch.
constexpr std::uint64_t kNow = 1'800'000'000 - 1'800'000'000 % kBucketSeconds;
// Buckets are numbered from the epoch by whole division. As kNow is a bucket's first second, kNow
// - 1 falls in kNowBucket - 1, while kNow + 299 is still in kNowBucket.
constexpr std::uint64_t kNowBucket = kNow / kBucketSeconds;
constexpr std::uint64_t kDay = 86400;

// Returns a reference, so the empty fallback is static to outlive the call. Otherwise the result
// points into the answer: keep that answer in a variable if the array is used beyond the same
// expression.
const json::Array& array_of(const json::Value& answer, std::string_view key) {
    static const json::Array none;
    const json::Value* v = answer.find(key);
    return v != nullptr && v->is_array() ? *v->as_array() : none;
}

// The buckets of an answer's points, in order.
std::vector<std::uint64_t> buckets_of(const json::Value& answer) {
    std::vector<std::uint64_t> out;
    // A bucket that is not an unsigned number goes into the list as 0, which no expected list here
    // contains.
    for (const json::Value& p : array_of(answer, "points")) out.push_back(p.find("bucket")->as_u64().value_or(0));
    return out;
}

// A figure left out means that the PC did not report it, which is different from a reported 0.
LoadReading load(std::optional<std::uint64_t> cpu, std::optional<std::uint64_t> used = std::nullopt,
                 std::optional<std::uint64_t> total = std::nullopt) {
    return LoadReading{cpu, used, total};
}

TEST(VitalsHistory, EachBucketHoldsTheMeanOfItsReadingsAndAMissingFigureIsNull) {
    VitalsHistory history;
    // The two readings of this bucket give a CPU mean of (10 + 31) / 2 = 20.5, kept as 21, and a
    // memory mean of (4 + 6) / 2 = 5.
    history.record_load(kPc, kNow - 300, load(10, 4, 8));
    history.record_load(kPc, kNow - 1, load(31, 6, 8));  // the same bucket: the means round half away
    // The figures are averaged apart from one another: this bucket has memory but no CPU figure,
    // so its cpuPercent is null and the point is still listed.
    history.record_load(kPc, kNow + 299, load(std::nullopt, 2, 8));
    history.record_load(kPc, kNow + 10, load(std::nullopt));  // no figure at all: no reading

    const json::Value answer = history.answer(kPc, kNow + 10, 1);
    const json::Value expected(json::Array{
        json::Object{{"bucket", kNowBucket - 1}, {"cpuPercent", 21}, {"memoryUsedBytes", 5}, {"memoryTotalBytes", 8}},
        json::Object{{"bucket", kNowBucket}, {"cpuPercent", nullptr}, {"memoryUsedBytes", 2}, {"memoryTotalBytes", 8}},
    });
    EXPECT_EQ(*answer.find("points"), expected);
    EXPECT_EQ(*answer.find("collectionEnabled"), json::Value(true));
    // Collecting means that collection is on but nothing has been kept yet. It is false here
    // because readings exist, and false in the test with collection off because none are awaited.
    EXPECT_EQ(*answer.find("collecting"), json::Value(false));
    EXPECT_EQ(*answer.find("days"), json::Value(1));
    EXPECT_EQ(*answer.find("firstFiguresAfterHours"), json::Value(kFirstFiguresAfterHours));
}

TEST(VitalsHistory, APeriodIsItsDaysOfBucketsUpToNow) {
    VitalsHistory history;
    struct Row {
        std::uint64_t seconds_ago;
        std::uint64_t bucket;
    };
    // The first bucket of a day's period began 287 buckets before now's.
    const std::vector<Row> rows{{0, kNowBucket}, {287 * kBucketSeconds, kNowBucket - 287}, {288 * kBucketSeconds, kNowBucket - 288},
                                {7 * kDay - kBucketSeconds, kNowBucket - 7 * 288 + 1}, {7 * kDay, kNowBucket - 7 * 288},
                                {30 * kDay - kBucketSeconds, kNowBucket - 30 * 288 + 1}};
    // The rows go in from newest to oldest, yet the answers below list buckets in ascending order,
    // so the history has to place a reading by its time and not by its arrival.
    for (const Row& r : rows) history.record_load(kPc, kNow - r.seconds_ago, load(1));
    EXPECT_EQ(buckets_of(history.answer(kPc, kNow, 1)), (std::vector<std::uint64_t>{kNowBucket - 287, kNowBucket}));
    // Seven days are 7 * 288 = 2016 buckets including the current one, so the oldest in the period
    // is kNowBucket - 2015. The reading taken exactly seven days ago lies in kNowBucket - 2016 and
    // drops out. Buckets without a reading are left out, not filled with nulls.
    EXPECT_EQ(buckets_of(history.answer(kPc, kNow, 7)),
              (std::vector<std::uint64_t>{kNowBucket - 7 * 288 + 1, kNowBucket - 288, kNowBucket - 287, kNowBucket}));
    // The oldest row is in kNowBucket - 8639, the first of the 30 * 288 = 8640 buckets, so all the
    // rows are inside.
    EXPECT_EQ(buckets_of(history.answer(kPc, kNow, 30)).size(), rows.size());
    // Another Host's readings are its own.
    EXPECT_TRUE(array_of(history.answer({"tenant-2", "pc"}, kNow, 30), "points").empty());
    EXPECT_TRUE(array_of(history.answer({"tenant-1", "other"}, kNow, 30), "points").empty());
}

TEST(VitalsHistory, AHostKeepsAtMostThirtyDaysOfBuckets) {
    VitalsHistory history;
    // Thirty-one days of a reading every five minutes.
    const std::uint64_t start = kNow - 31 * kDay;
    // Both ends are included, which makes 31 * 288 + 1 = 8929 readings in as many buckets; 8640 of
    // them may stay.
    for (std::uint64_t t = start; t <= kNow; t += kBucketSeconds) history.record_load(kPc, t, load(50));
    const auto kept = buckets_of(history.answer(kPc, kNow, 30));
    ASSERT_EQ(kept.size(), kKeptDays * kBucketsPerDay);
    EXPECT_EQ(kept.front(), kNowBucket - kKeptDays * kBucketsPerDay + 1);
    EXPECT_EQ(kept.back(), kNowBucket);
    // What fell out of the 30 days does not come back in a wider question either.
    EXPECT_EQ(buckets_of(history.answer(kPc, kNow, 90)).size(), kKeptDays * kBucketsPerDay);
}

TEST(VitalsHistory, DiskReadingsAreTheLatestOfEachBucketWithTheLatestOfThePeriodMarkedWhenStale) {
    VitalsHistory history;
    // The free space of C: is the one figure that varies, so it tells which reading an answer came
    // from.
    const auto drives = [](std::uint64_t free) {
        return std::vector<DriveReading>{{"C:", 1000, free}, {"D:", 500, 500}};
    };
    // The first time is the PC's own, when the drives were read, and the second is the server's.
    // They are equal here and differ further down, where the clocks disagree.
    history.record_drives(kPc, kNow - 2 * kDay, kNow - 2 * kDay, drives(100));
    history.record_drives(kPc, kNow - 7200, kNow - 7200, drives(200));
    // 7200 seconds are exactly 24 buckets, so kNow - 7200 is a bucket's first second and kNow -
    // 7100 lies 100 seconds into the same bucket. Drive readings are not averaged as loads are:
    // the later one stands.
    history.record_drives(kPc, kNow - 7100, kNow - 7100, drives(300));  // the same bucket: it replaces
    history.record_drives(kPc, kNow, kNow, {});                       // no fixed drive: no reading

    const json::Value day = history.answer(kPc, kNow, 1);
    const json::Array& disks = array_of(day, "disks");
    // The reading from two days ago is outside this period, and the empty drive list added none.
    // The seven-day question below finds the older one as well, hence 2.
    ASSERT_EQ(disks.size(), 1u) << json::to_text(day);
    EXPECT_EQ(*disks[0].find("observedAt"), json::Value(iso_time((kNow - 7100) * 1000)));
    const json::Value c300(json::Object{{"drive", "C:"}, {"totalBytes", 1000}, {"freeBytes", 300}});
    EXPECT_EQ(disks[0].find("drives")->as_array()->front(), c300);
    const json::Value* latest = day.find("latestDisk");
    EXPECT_EQ(*latest->find("observedAt"), json::Value(iso_time((kNow - 7100) * 1000)));
    EXPECT_EQ(*latest->find("stale"), json::Value(true)) << "two hours without a reading";
    EXPECT_EQ(*latest->find("drives"), *disks[0].find("drives"));
    EXPECT_EQ(array_of(history.answer(kPc, kNow, 7), "disks").size(), 2u);

    // A fresh reading is not stale; a PC's clock ahead of the server's counts as now.
    history.record_drives(kPc, kNow + 600, kNow - 60, drives(400));
    const json::Value fresh = history.answer(kPc, kNow, 1);
    EXPECT_EQ(*fresh.find("latestDisk")->find("stale"), json::Value(false));
    EXPECT_EQ(*fresh.find("latestDisk")->find("observedAt"), json::Value(iso_time((kNow - 60) * 1000)));
    // None in the period is none; a reading from beyond the 30 days is not kept at all.
    EXPECT_TRUE(history.answer({"tenant-1", "new"}, kNow, 1).find("latestDisk")->is_null());
    history.record_drives({"tenant-1", "old"}, kNow - 31 * kDay, kNow, drives(1));
    // Still collecting proves that the old reading was dropped when it came in, not merely left
    // out of the period asked for.
    EXPECT_EQ(*history.answer({"tenant-1", "old"}, kNow, 30).find("collecting"), json::Value(true));
}

TEST(VitalsHistory, ADriveListIsCutToTheDriveLetters) {
    VitalsHistory history;
    // Forty entries for the same letter: the list is cut by count, and repeats are not merged.
    history.record_drives(kPc, kNow, kNow, std::vector<DriveReading>(40, DriveReading{"X:", 10, 5}));
    EXPECT_EQ(array_of(history.answer(kPc, kNow, 1), "disks").front().find("drives")->as_array()->size(), kMostDrives);
}

TEST(VitalsHistory, OffNothingIsKeptAndTheAnswerSaysSo) {
    VitalsHistory history;
    EXPECT_EQ(*history.answer(kPc, kNow, 1).find("collecting"), json::Value(true)) << "nothing sent yet";
    history.record_load(kPc, kNow, load(5));
    // Switching off also deletes what was kept. The empty answer while off could not show that by
    // itself, so collection is switched on again at the end and the first reading must still be
    // gone.
    history.set_collection(false);
    history.record_load(kPc, kNow, load(5));
    history.record_drives(kPc, kNow, kNow, {{"C:", 10, 5}});
    const json::Value off = history.answer(kPc, kNow, 1);
    EXPECT_EQ(*off.find("collectionEnabled"), json::Value(false));
    EXPECT_EQ(*off.find("collecting"), json::Value(false));
    EXPECT_TRUE(array_of(off, "points").empty());
    EXPECT_TRUE(array_of(off, "disks").empty());
    history.set_collection(true);
    EXPECT_TRUE(array_of(history.answer(kPc, kNow, 1), "points").empty()) << "what was kept went with it";
}

// The route tests go through a running server that works with the real clock, so they cannot use
// the fixed kNow of the tests above.
std::uint64_t now_seconds() { return static_cast<std::uint64_t>(std::time(nullptr)); }

class VitalsRoute : public ::testing::Test {
protected:
    // A Host of the technician's organisation, and one of another.
    void SetUp() override {
        // Registered with the same secret as the usual Host, but under another organisation than
        // the signed-in technician's. The refusal table uses it to ask for a PC that exists and is
        // not theirs.
        server->accounts().add_host("tenant-2", "host-9", SecretBytes(std::string_view(testing::kHostSecret)));
    }
    std::string history_path(std::string_view days, std::string_view host = testing::kHostId) {
        return host_path("/vitals-history?days=" + std::string(days), host);
    }
    // Puts the given JSON text in as the body's vitals member. The same host_auth() serves the PCs
    // added in these tests because they share one secret. A failed ASSERT leaves this helper but
    // not the test that called it.
    void heartbeat(std::string_view host, const std::string& vitals) {
        const auto a = client.call(http::verb::post, host_path("/heartbeat", host), with_member(kHeartbeatBody, "vitals", vitals),
                                   host_auth());
        ASSERT_EQ(a.status, 200u) << a.body;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

// The rows fix the order of the checks: a missing product header is 400 even without a sign-in.
// The days are matched as written, so 07 and 7.0 are refused although they equal 7. A PC of
// another organisation answers 404 just like one that does not exist, so the two cannot be told
// apart.
TEST_F(VitalsRoute, RefusesAnythingButTheConsolesAskForAPcOfItsOrganisation) {
    const std::string ok = history_path("1");
    const StatusRow rows[] = {
        {http::verb::get, ok, "", {}, 400},                                         // no product header
        {http::verb::get, ok, "", {{"x-tarnis", "1"}}, 401},                        // no sign-in
        {http::verb::get, ok, "", viewer_auth("not-a-token-0123456789"), 401},
        {http::verb::get, host_path("/vitals-history"), "", viewer_auth(), 400},     // no days
        {http::verb::get, history_path("0"), "", viewer_auth(), 400},
        {http::verb::get, history_path("2"), "", viewer_auth(), 400},
        {http::verb::get, history_path("14"), "", viewer_auth(), 400},
        {http::verb::get, history_path("31"), "", viewer_auth(), 400},
        {http::verb::get, history_path("07"), "", viewer_auth(), 400},
        {http::verb::get, history_path("7.0"), "", viewer_auth(), 400},
        {http::verb::get, history_path("-1"), "", viewer_auth(), 400},
        {http::verb::get, history_path(""), "", viewer_auth(), 400},
        {http::verb::get, ok + "&days=1", "", viewer_auth(), 400},                  // repeated
        {http::verb::get, ok + "&clientId=client-1", "", viewer_auth(), 400},       // not one of its parameters
        {http::verb::get, host_path("/vitals-history?days"), "", viewer_auth(), 400},
        {http::verb::get, ok, "{}", viewer_auth(), 400},                            // a body
        {http::verb::get, history_path("1", "host-9"), "", viewer_auth(), 404},     // another organisation's
        {http::verb::get, history_path("1", "no-such-pc"), "", viewer_auth(), 404},
        {http::verb::post, ok, "{}", viewer_auth(), 405},
        {http::verb::get, ok, "", viewer_auth(), 200},
        {http::verb::get, history_path("7"), "", viewer_auth(), 200},
        {http::verb::get, history_path("30"), "", viewer_auth(), 200},
    };
    expect_statuses(client, rows);
}

TEST_F(VitalsRoute, HeartbeatsFillTheBucketOfTheirTimeAndInventoriesTheDiskReadings) {
    const json::Value before = ok_json(client, http::verb::get, history_path("1"));
    EXPECT_EQ(*before.find("collecting"), json::Value(true));
    EXPECT_EQ(*before.find("collectionEnabled"), json::Value(true));
    EXPECT_TRUE(before.find("latestDisk")->is_null());

    // Two heartbeats of one bucket; should a bucket end between them, a fresh PC tries again.
    json::Array points;
    std::uint64_t bucket = 0;
    // A try that straddles two buckets leaves its readings behind, so the next one uses a PC with
    // no history. If all three straddle, bucket stays 0 and the ASSERT after the loop reports it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string pc = "pc-" + std::to_string(attempt);
        server->accounts().add_host("tenant-1", pc, SecretBytes(std::string_view(testing::kHostSecret)));
        const std::uint64_t start = now_seconds();
        heartbeat(pc, R"({"cpuPercent":10,"memoryUsedBytes":1000,"memoryTotalBytes":4000})");
        heartbeat(pc, R"({"cpuPercent":31,"memoryTotalBytes":4000})");
        // The clock was read before the first heartbeat and is read again after the second. If
        // both times share a bucket, so do the readings between them.
        if (start / kBucketSeconds != now_seconds() / kBucketSeconds) continue;
        bucket = start / kBucketSeconds;
        points = *ok_json(client, http::verb::get, history_path("1", pc)).find("points")->as_array();
        break;
    }
    ASSERT_NE(bucket, 0u);
    // The CPU mean of 10 and 31 is 20.5, given as 21. Used memory was in one heartbeat only and
    // stays 1000: a missing figure does not count as 0, which would have made it 500.
    EXPECT_EQ(json::Value(points), json::Value(json::Array{json::Object{
                                       {"bucket", bucket}, {"cpuPercent", 21}, {"memoryUsedBytes", 1000}, {"memoryTotalBytes", 4000}}}));

    // The installed Host's heartbeat, and an empty load that adds nothing.
    heartbeat(testing::kHostId, "{}");
    EXPECT_TRUE(array_of(ok_json(client, http::verb::get, history_path("1")), "points").empty());
    // A heartbeat that uses more memory than the PC has is refused and not kept.
    EXPECT_EQ(client.call(http::verb::post, host_path("/heartbeat"),
                          with_member(kHeartbeatBody, "vitals", R"({"memoryUsedBytes":5,"memoryTotalBytes":4})"), host_auth())
                  .status,
              400u);
    EXPECT_TRUE(array_of(ok_json(client, http::verb::get, history_path("30")), "points").empty());

    // The inventory's drives, taken now, as the disk reading of its bucket.
    const std::uint64_t taken = now_seconds();
    // The labels are sent by the inventory but absent from the expected drives, so the history
    // keeps the letter and the two sizes. A full drive with 0 bytes free is a valid reading.
    const std::string disks = R"([{"drive":"C:","freeBytes":25000000000,"label":null,"totalBytes":100000000000},)"
                              R"({"drive":"D:","freeBytes":0,"label":"Data","totalBytes":2000000000000}])";
    // The inventory gives its time in seconds, while iso_time below takes milliseconds, hence the
    // factor of 1000.
    std::string inventory = with_member(with_member(kInventoryBody, "disks", disks), "collectedAt", std::to_string(taken));
    const auto posted = client.call(http::verb::post, host_path("/inventory"), inventory, host_auth());
    ASSERT_EQ(posted.status, 200u) << posted.body;
    const json::Value after = ok_json(client, http::verb::get, history_path("7"));
    // This Host has no load points, so a drive reading alone is enough to end the waiting state.
    EXPECT_EQ(*after.find("collecting"), json::Value(false));
    EXPECT_EQ(*after.find("days"), json::Value(7));
    const json::Value drives(json::Array{json::Object{{"drive", "C:"}, {"totalBytes", 100'000'000'000u}, {"freeBytes", 25'000'000'000u}},
                                         json::Object{{"drive", "D:"}, {"totalBytes", 2'000'000'000'000u}, {"freeBytes", 0}}});
    EXPECT_EQ(json::Value(array_of(after, "disks")),
              json::Value(json::Array{json::Object{{"observedAt", iso_time(taken * 1000)}, {"drives", drives}}}));
    EXPECT_EQ(*after.find("latestDisk"),
              json::Value(json::Object{{"drives", drives}, {"observedAt", iso_time(taken * 1000)}, {"stale", false}}));
    // A disk with more free bytes than it holds is refused.
    inventory = with_member(inventory, "disks", R"([{"drive":"C:","freeBytes":2,"label":null,"totalBytes":1}])");
    EXPECT_EQ(client.call(http::verb::post, host_path("/inventory"), inventory, host_auth()).status, 400u);
    EXPECT_EQ(array_of(ok_json(client, http::verb::get, history_path("1")), "disks").size(), 1u);
}

TEST_F(VitalsRoute, AnOrganisationThatRecordsNoReadingsSaysSo) {
    // The hook wants exactly one member, a boolean. The last row is the one accepted, and it
    // switches collection off for the heartbeat that follows.
    const StatusRow refused[] = {
        {http::verb::post, "/v1/test/vitals-collection", "{}", {}, 400},
        {http::verb::post, "/v1/test/vitals-collection", R"({"enabled":"no"})", {}, 400},
        {http::verb::post, "/v1/test/vitals-collection", R"({"enabled":false,"more":1})", {}, 400},
        {http::verb::post, "/v1/test/vitals-collection", R"({"enabled":false})", {}, 200},
    };
    expect_statuses(client, refused);
    // The helper expects 200, so a Host's heartbeat is still accepted while collection is off; its
    // reading is just not kept.
    heartbeat(testing::kHostId, R"({"cpuPercent":10})");
    const json::Value off = ok_json(client, http::verb::get, history_path("1"));
    EXPECT_EQ(*off.find("collectionEnabled"), json::Value(false));
    EXPECT_TRUE(array_of(off, "points").empty());
}

}  // namespace
}  // namespace velmora::devserver
