// A desktop handle's default for requests that carry raw file bytes: a file
// write's bytes go to the PC side as base64 text, and a binary file read's
// base64 "data" comes back as bytes.

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/desktop/data_field.hpp"
#include "engine/json/json.hpp"
#include "host/fake_desktop.hpp"
#include "support/async.hpp"

namespace velmora::session {
namespace {

using host::test::FakeDesktop;

Command file_read(bool binary) {
    Command::FileRead read;
    read.request_id = "r1";
    read.name = "a.bin";
    read.binary = binary;
    return Command{std::move(read)};
}

class RequestWithData : public ::testing::Test {
protected:
    // The answer the PC side gives, as JSON text; empty: it fails.
    Result<DataAnswer> ask(Command command, std::string answer) {
        desktop->answer = [answer](const Command&, std::uint64_t) -> Result<json::Value> {
            if (answer.empty()) return fail("No such file");
            return json::read<json::Value>(answer);
        };
        return runtime.run([&]() -> boost::asio::awaitable<Result<DataAnswer>> {
            auto asking = desktop->request_with_data(std::move(command));
            Result<DataAnswer> out = co_await std::move(asking);
            co_return out;
        }());
    }

    testing::Runtime runtime;
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>(runtime.io().get_executor());
};

TEST_F(RequestWithData, BinaryReadsGiveTheirDataAsBytes) {
    struct Case {
        std::string name;
        bool binary;
        std::string answer;
        std::string left;                  // the answer returned, as JSON text; empty: the request fails
        std::optional<std::string> bytes;  // the bytes returned
    } cases[] = {
        {"binary with data", true, R"({"data":"aGk=","size":2})", R"({"size":2})", "hi"},
        {"binary with empty data", true, R"({"data":""})", R"({})", ""},
        {"binary without data", true, R"({"size":0})", R"({"size":0})", std::nullopt},
        {"binary with a number", true, R"({"data":5,"size":0})", R"({"data":null,"size":0})", std::nullopt},
        {"binary, no object", true, R"([1])", R"([1])", std::nullopt},
        {"binary with bad base64", true, R"({"data":"a$=="})", "", std::nullopt},
        {"binary with loose padding", true, R"({"data":"aGk"})", "", std::nullopt},
        {"text read", false, R"({"data":"aGk=","size":2})", R"({"data":"aGk=","size":2})", std::nullopt},
        {"text read with bad base64", false, R"({"data":"a$=="})", R"({"data":"a$=="})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<DataAnswer> got = ask(file_read(c.binary), c.answer);
        if (c.left.empty()) {
            EXPECT_FALSE(got);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(json::to_text(got->answer), c.left);
        if (c.bytes) {
            ASSERT_TRUE(got->data);
            EXPECT_EQ(std::string(got->data->begin(), got->data->end()), *c.bytes);
        } else {
            EXPECT_FALSE(got->data);
        }
    }
}

TEST_F(RequestWithData, AFileWritesRawBytesReachThePcSideAsBase64) {
    Command::FileWrite raw;
    raw.request_id = "w1";
    raw.raw_data = std::vector<std::uint8_t>{0x00, 0xFF, 0x10};
    Command::FileWrite as_text = raw;
    as_text.raw_data.reset();
    as_text.data = base64::encode(std::vector<std::uint8_t>{0x00, 0xFF, 0x10});
    for (const Command& sent : {Command{raw}, Command{as_text}}) {
        desktop->calls.clear();
        auto got = ask(sent, R"({"written":3})");
        ASSERT_TRUE(got);
        EXPECT_FALSE(got->data);
        ASSERT_EQ(desktop->calls.size(), 1u);
        EXPECT_EQ(desktop->calls[0].command, Command{as_text});
        EXPECT_EQ(desktop->calls[0].screen, 0u);
    }
}

TEST_F(RequestWithData, APcSideFailureIsPassedOn) {
    auto got = ask(file_read(true), "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "No such file");
}

}  // namespace
}  // namespace velmora::session
