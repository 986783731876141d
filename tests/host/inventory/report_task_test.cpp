#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "host/inventory/report_task.hpp"

namespace velmora::inventory {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A gate a blocking collector or update check waits at until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = true;
    void close() {
        std::lock_guard l(m);
        open = false;
    }
    void release() {
        {
            std::lock_guard l(m);
            open = true;
        }
        cv.notify_all();
    }
    void pass() {
        std::unique_lock l(m);
        cv.wait(l, [&] { return open; });
    }
};

void wait_until(const std::atomic<bool>& flag, bool value) {
    while (flag.load() != value) std::this_thread::yield();
}

struct Harness {
    ManualClock clock;
    std::mutex m;
    InventoryReport record;
    int collections = 0;
    int checks = 0;
    Gate collect_gate, check_gate;
    std::vector<std::string> posted;
    std::vector<UpdateStatus> seen_updates;
    std::deque<Status> answers;
    std::deque<std::chrono::seconds> pauses;
    bool time_out_collections = false;
    std::vector<Status> outcomes;
    std::function<void(std::size_t pass)> after_pass;
    std::size_t passes = 3;
    std::optional<IdentityFields> identity;
    std::shared_ptr<ReportShared> shared = std::make_shared<ReportShared>();

    Harness() {
        record.os = OsInfo{};
        record.machine_name = "pc";
    }

    void set_record(const std::function<void(InventoryReport&)>& change) {
        std::lock_guard l(m);
        change(record);
    }

    void run() {
        asio::io_context io;
        async::CancellationToken stop;
        ReportParts parts;
        parts.shared = shared;
        parts.clock = &clock;
        parts.collect = [this](const UpdateStatus& updates) {
            {
                std::lock_guard l(m);
                ++collections;
                seen_updates.push_back(updates);
            }
            collect_gate.pass();
            std::lock_guard l(m);
            InventoryReport r = record;
            r.updates = updates;
            return r;
        };
        parts.check_updates = [this] {
            {
                std::lock_guard l(m);
                ++checks;
            }
            check_gate.pass();
            return UpdateStatus{};
        };
        if (identity) parts.identity = [this] { return identity; };
        parts.post = [this](json::Value body) -> asio::awaitable<Status> {
            posted.push_back(json::to_text(body));
            if (answers.empty()) co_return Status{};
            Status s = answers.front();
            answers.pop_front();
            co_return s;
        };
        parts.sleep = [this](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            if (d == kCollectionLimit && !time_out_collections) {
                // The record always comes first.
                timer.expires_after(1h);
                co_await timer.async_wait(asio::use_awaitable);
                co_return;
            }
            std::chrono::seconds by = std::chrono::duration_cast<std::chrono::seconds>(d);
            if (d == kPassPause && !pauses.empty()) {
                by = pauses.front();
                pauses.pop_front();
            }
            clock.advance(by);
            timer.expires_after(0s);
            co_await timer.async_wait(asio::use_awaitable);
        };
        parts.on_pass = [this, stop](const Status& s) {
            outcomes.push_back(s);
            if (after_pass) after_pass(outcomes.size());
            if (outcomes.size() == passes) stop.cancel();
        };
        bool ended = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            co_await report_task(std::move(parts), stop);
            ended = true;
        }, asio::detached);
        io.run();
        EXPECT_TRUE(ended);
        collect_gate.release();
        check_gate.release();
        wait_until(shared->collection_running, false);
        wait_until(shared->refresh_running, false);
    }
};

TEST(InventoryReportTask, UnchangedRecordIsSentAgainAt900SecondsNotAt899) {
    Harness h;
    h.pauses = {899s, 1s};
    h.run();
    ASSERT_EQ(h.outcomes.size(), 3u);
    EXPECT_EQ(h.posted.size(), 2u);  // the first pass and the third, 900 s after the first
    h.pauses = {};
}

TEST(InventoryReportTask, ChangedFingerprintIsSentAtOnce) {
    Harness h;
    h.after_pass = [&](std::size_t n) {
        if (n == 1) h.set_record([](InventoryReport& r) { r.machine_name = "renamed"; });
        if (n == 2) h.set_record([](InventoryReport& r) { r.uptime_seconds = 5; });  // not worth sending
    };
    h.run();
    ASSERT_EQ(h.posted.size(), 2u);
    EXPECT_NE(h.posted[1].find("\"renamed\""), std::string::npos);
    // The upload form's keys are in byte order.
    EXPECT_LT(h.posted[0].find("\"antivirus\""), h.posted[0].find("\"collectedAt\""));
}

TEST(InventoryReportTask, UpdateRefreshAtMostEverySixHoursAndNeverTwice) {
    Harness h;
    h.check_gate.close();
    h.passes = 4;
    h.pauses = {21600s, 21600s, 120s};
    h.after_pass = [&](std::size_t n) {
        if (n == 2) {
            h.check_gate.release();
            wait_until(h.shared->refresh_running, false);
        }
    };
    h.run();
    EXPECT_EQ(h.checks, 2);  // the first pass's; none while it ran; one after; none 120 s later
    ASSERT_FALSE(h.seen_updates.empty());
    EXPECT_EQ(h.seen_updates[0].status, kStatusPending);
}

// The system keeps 15 bytes of a thread's name: "inventory-updates" runs as "inventory-updat".
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        std::getline(in, name);
        names.push_back(name);
    }
    return names;
}

TEST(InventoryReportTask, ThreadsCarryTheirNames) {
    Harness h;
    h.check_gate.close();
    h.collect_gate.close();
    h.time_out_collections = true;
    h.passes = 1;
    std::vector<std::string> names;
    h.after_pass = [&](std::size_t) { names = thread_names(); };
    h.run();
    EXPECT_NE(std::find(names.begin(), names.end(), "inventory"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "inventory-updat"), names.end());
}

TEST(InventoryReportTask, CollectionPastItsLimitFailsAndStartsNoSecondThread) {
    Harness h;
    h.collect_gate.close();
    h.time_out_collections = true;
    h.after_pass = [&](std::size_t n) {
        if (n == 2) {
            h.time_out_collections = false;
            h.collect_gate.release();
            wait_until(h.shared->collection_running, false);
        }
    };
    h.run();
    ASSERT_EQ(h.outcomes.size(), 3u);
    for (std::size_t i : {0u, 1u}) {
        ASSERT_FALSE(h.outcomes[i]);
        EXPECT_EQ(h.outcomes[i].error().message(), kCollectionTimedOut);
    }
    EXPECT_TRUE(h.outcomes[2]);
    EXPECT_EQ(h.collections, 2);  // the hung one, then the third pass's
    EXPECT_EQ(h.posted.size(), 1u);
}

TEST(InventoryReportTask, RefusedUploadsCountAsAttempts) {
    for (const char* refusal : {"Host API returned HTTP 500", "Host API returned HTTP 401", "connection refused"}) {
        Harness h;
        h.answers = {fail(refusal), fail(refusal)};
        h.passes = 4;
        h.pauses = {120s, 780s, 120s};
        h.run();
        ASSERT_EQ(h.outcomes.size(), 4u);
        ASSERT_FALSE(h.outcomes[0]);
        EXPECT_EQ(h.outcomes[0].error().message(), kNotAccepted);
        EXPECT_TRUE(h.outcomes[1]);       // unchanged: not tried again
        EXPECT_FALSE(h.outcomes[2]);      // 900 s later: tried again
        EXPECT_TRUE(h.outcomes[3]);
        EXPECT_EQ(h.posted.size(), 2u) << refusal;
    }
}

TEST(InventoryReportTask, SpoiledUpdateLockReadsAsPending) {
    Harness h;
    try {
        auto lock = h.shared->updates.lock();
        lock->status = kStatusOk;
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    ASSERT_TRUE(h.shared->updates.poisoned());
    h.run();
    for (const UpdateStatus& u : h.seen_updates) EXPECT_EQ(u, UpdateStatus{});
}

TEST(InventoryReportTask, IdentityFieldsGoIntoTheRecord) {
    Harness h;
    h.identity = IdentityFields{"tpm", 1'690'000'000};
    h.passes = 2;
    h.after_pass = [&](std::size_t n) {
        if (n == 1) h.identity = IdentityFields{"software", 1'690'000'000};
    };
    h.run();
    ASSERT_EQ(h.posted.size(), 2u);
    EXPECT_NE(h.posted[0].find(R"("identityProtection":"tpm","keyRotatedAt":1690000000)"), std::string::npos);
    EXPECT_NE(h.posted[1].find(R"("identityProtection":"software")"), std::string::npos);
}

TEST(InventoryReportTask, WithoutIdentityBothFieldsStayOut) {
    Harness h;
    h.set_record([](InventoryReport& r) {
        r.identity_protection = "tpm";
        r.key_rotated_at = 1;
    });
    h.passes = 1;
    h.run();
    ASSERT_EQ(h.posted.size(), 1u);
    EXPECT_EQ(h.posted[0].find("identityProtection"), std::string::npos);
    EXPECT_EQ(h.posted[0].find("keyRotatedAt"), std::string::npos);
}

// The thread body on a thread of its own, with a stand-in collection: the record it sends, or
// the end of the channel, and the running flag cleared in every case.
TEST(InventoryCollectionThread, SendsTheRecordDropsItForAGoneReceiverAndEndsEmptyWhenTheCollectionThrows) {
    struct Case {
        const char* name;
        bool throws;
        bool receiver_gone;
    };
    for (const Case& c : {Case{"sent", false, false}, Case{"receiver gone", false, true},
                          Case{"collection failed", true, false}}) {
        SCOPED_TRACE(c.name);
        auto shared = std::make_shared<ReportShared>();
        shared->collection_running = true;
        UpdateStatus updates{kStatusOk, 1'700'000'000, 2, {"a fix"}};
        CollectionContext context{[&c](const UpdateStatus& given) {
                                      if (c.throws) throw std::runtime_error("no source answered");
                                      InventoryReport record;
                                      record.machine_name = "pc";
                                      record.updates = given;
                                      return record;
                                  },
                                  updates, shared};
        auto ends = async::channel<InventoryReport>(1);
        std::optional<async::Receiver<InventoryReport>> receiver(std::move(ends.second));
        if (c.receiver_gone) receiver.reset();
        std::thread(collect_on_thread, std::move(context), std::move(ends.first)).join();
        EXPECT_FALSE(shared->collection_running.load());
        if (!receiver) continue;
        auto record = receiver->receive_blocking();
        if (c.throws) {
            EXPECT_FALSE(record);
            continue;
        }
        ASSERT_TRUE(record);
        EXPECT_EQ(record->machine_name, "pc");
        EXPECT_EQ(record->updates, updates);
        EXPECT_FALSE(receiver->receive_blocking());  // one record, then the end
    }
}

}  // namespace
}  // namespace velmora::inventory
