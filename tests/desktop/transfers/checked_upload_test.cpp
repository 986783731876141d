// The checked upload against a scripted Host: what it announces, where it starts, and how it
// tells the Host to cancel.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>

#include "desktop/transfers/fake_host.hpp"
#include "desktop/transfers/transfers.hpp"
#include "support/async.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

const std::string kId(32, 'a');
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

class CheckedUpload : public ::testing::Test {
protected:
    CheckedUpload() {
        services.runtime = &rt;
        services.blocking = [this](std::function<void()> f) { boost::asio::post(pool, std::move(f)); };
        services.emit_all = [this](const std::string& e, const json::Value& p) {
            std::lock_guard lock(mutex);
            events.emplace_back(e, p);
        };
        services.folders = transfers::local_folders();
        // A request the script leaves unanswered fails soon.
        rt.file_reply_limit = std::chrono::seconds(2);
    }
    ~CheckedUpload() override { pool.join(); }

    std::string file(const std::string& name, const std::string& bytes) {
        const auto path = dir.path() / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }
    Result<json::Value> upload(const std::string& source, std::optional<std::string> folder = std::nullopt,
                               std::optional<std::string> name = std::nullopt) {
        return io.run(transfers::upload_file_checked(services, std::move(folder), std::move(name), kId, source));
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& c : host.seen()) out.push_back(*c.find("type")->as_string());
        return out;
    }

    // `io` outlives the sessions, whose command channels wake it as they go.
    testing::Runtime io;
    velmora::test::TempDir dir;
    runtime::Runtime rt;
    test::FakeHost host{rt, kId, 32, true};
    boost::asio::thread_pool pool{2};
    transfers::TransferServices services;
    std::mutex mutex;
    std::vector<std::pair<std::string, json::Value>> events;
};

TEST_F(CheckedUpload, AnEmptyFileIsAnnouncedWithTheHashOfNothing) {
    host.start(io.io().get_executor(), [](const json::Value& c) -> std::optional<json::Value> {
        const std::string type = *c.find("type")->as_string();
        if (type == "fileBegin") return test::value_reply(json::object({{"transferId", "t1"}, {"offset", 0}}));
        if (type == "fileFinish")
            return test::value_reply(json::object({{"name", "empty.txt"}, {"size", 0}, {"sha256", kEmptySha256}}));
        return std::nullopt;
    });
    auto done = upload(file("empty.txt", ""));
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(types(), (std::vector<std::string>{"fileBegin", "fileFinish"}));
    const json::Value begin = host.seen()[0];
    EXPECT_EQ(*begin.find("sha256"), json::Value(kEmptySha256));
    EXPECT_EQ(begin.find("total")->as_u64(), 0u);
    EXPECT_EQ(*begin.find("name"), json::Value("empty.txt"));
    EXPECT_EQ(*begin.find("path"), json::Value(nullptr));
}

TEST_F(CheckedUpload, TheHostsOffsetIsWhereTheDataStarts) {
    host.start(io.io().get_executor(), [](const json::Value& c) -> std::optional<json::Value> {
        const std::string type = *c.find("type")->as_string();
        if (type == "fileBegin") return test::value_reply(json::object({{"transferId", "t1"}, {"offset", 3}}));
        if (type == "fileWrite") return test::value_reply(json::object({{"offset", 6}}));
        if (type == "fileFinish")
            return test::value_reply(json::object(
                {{"sha256", "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721"}, {"size", 6}}));
        return std::nullopt;
    });
    auto done = upload(file("six.txt", "abcdef"), "C:\\Users", "other name.txt");
    ASSERT_TRUE(done) << done.error().chain();
    EXPECT_EQ(types(), (std::vector<std::string>{"fileBegin", "fileWrite", "fileFinish"}));
    EXPECT_EQ(*host.seen()[0].find("name"), json::Value("other name.txt"));
    EXPECT_EQ(*host.seen()[0].find("path"), json::Value("C:\\Users"));
    EXPECT_EQ(host.seen()[1].find("offset")->as_u64(), 3u);
    EXPECT_EQ(*host.seen()[1].find("data"), json::Value("ZGVm"));  // "def"
    // One progress event for the acknowledged chunk.
    std::lock_guard lock(mutex);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().second.find("offset")->as_u64(), 6u);
    EXPECT_EQ(*events.back().second.find("direction"), json::Value("upload"));
}

TEST_F(CheckedUpload, ABadBeginAnswerEndsTheUploadWithoutACancel) {
    struct Row {
        json::Value begun;
        std::string error;
    };
    const Row rows[] = {
        {json::object({{"offset", 0}}), "Missing transfer ID"},
        {json::object({{"transferId", 5}, {"offset", 0}}), "Missing transfer ID"},
        {json::object({{"transferId", "t"}}), "Missing transfer offset"},
        {json::object({{"transferId", "t"}, {"offset", -1}}), "Missing transfer offset"},
        {json::object({{"transferId", "t"}, {"offset", 1.5}}), "Missing transfer offset"},
    };
    const Row* current = nullptr;
    host.start(io.io().get_executor(), [&](const json::Value&) { return test::value_reply(current->begun); });
    const std::string source = file("a.txt", "abc");
    for (const Row& row : rows) {
        current = &row;
        const std::size_t before = host.seen().size();
        auto done = upload(source);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), row.error) << json::to_text(row.begun);
        EXPECT_EQ(host.seen().size(), before + 1);
    }
}

TEST_F(CheckedUpload, NamesAreCheckedBeforeAnythingIsSent) {
    host.start(io.io().get_executor(), [](const json::Value&) { return test::value_reply(nullptr); });
    EXPECT_EQ(upload(file("a.txt", "x"), std::nullopt, "CON").error().message(), "File name is not supported");
    EXPECT_EQ(upload(file("b.", "x")).error().message(), "File name is not supported");
    EXPECT_EQ(upload((dir.path() / "missing.txt").string()).error().message().empty(), false);
    EXPECT_TRUE(host.seen().empty());
}

// Cancelled by the user or failed otherwise, on a Host that discards or not, with or without the
// file browser.
TEST_F(CheckedUpload, TheCancelNoticeFollowsTheHostsAbilities) {
    struct Row {
        bool user_cancels;
        bool discard;
        bool browser;
        std::optional<bool> discard_sent;  // nothing: no fileCancel at all
    };
    const Row rows[] = {
        {true, true, true, true},     {true, false, true, false},  {true, true, false, std::nullopt},
        {false, true, true, false},   {false, false, true, false}, {false, true, false, std::nullopt},
    };
    const Row* current = nullptr;
    host.start(io.io().get_executor(), [&](const json::Value& c) -> std::optional<json::Value> {
        const std::string type = *c.find("type")->as_string();
        if (type == "fileBegin") return test::value_reply(json::object({{"transferId", "t9"}, {"offset", 0}}));
        if (type == "fileWrite") {
            if (current->user_cancels) {
                // Once the first chunk's progress named the transfer, the user stops it.
                std::string id;
                {
                    std::lock_guard lock(mutex);
                    if (!events.empty()) id = *events.back().second.find("transfer")->as_string();
                }
                if (!id.empty()) {
                    EXPECT_TRUE(transfers::cancel_transfer(kId, id));
                }
                return test::value_reply(json::object({{"offset", *c.find("offset")->as_u64() + 4}}));
            }
            return json::object({{"error", "Disk full"}});
        }
        if (type == "fileCancel") return json::object({{"error", "Unknown transfer"}});
        return std::nullopt;
    });
    const std::string source = file("big.bin", std::string(70000, 'x'));
    for (const Row& row : rows) {
        current = &row;
        host.control().file_transfer.discard = row.discard;
        host.control().file_transfer.chunk = 4;
        host.control().file_browser = row.browser;
        const std::size_t before = host.seen().size();
        {
            std::lock_guard lock(mutex);
            events.clear();
        }
        auto done = upload(source, std::nullopt);
        ASSERT_FALSE(done);
        EXPECT_EQ(done.error().message(), row.user_cancels ? "Transfer cancelled" : "Disk full");
        std::vector<json::Value> cancels;
        for (std::size_t i = before; i < host.seen().size(); ++i)
            if (*host.seen()[i].find("type") == json::Value("fileCancel")) cancels.push_back(host.seen()[i]);
        const std::string where = std::to_string(row.user_cancels) + std::to_string(row.discard) + std::to_string(row.browser);
        if (!row.discard_sent) {
            EXPECT_TRUE(cancels.empty()) << where;
            continue;
        }
        ASSERT_EQ(cancels.size(), 1u) << where;
        EXPECT_EQ(*cancels[0].find("transferId"), json::Value("t9")) << where;
        const json::Value* discard = cancels[0].find("discard");
        if (*row.discard_sent) {
            ASSERT_NE(discard, nullptr) << where;
            EXPECT_EQ(*discard, json::Value(true)) << where;
        } else {
            EXPECT_EQ(discard, nullptr) << where;
        }
    }
}

}  // namespace
}  // namespace velmora::desktop
