// Output chunks (64 KiB, cut at characters, 1 MiB in all) and result rows within limits.

#include "engine/commands/output_limits.hpp"

#include <gtest/gtest.h>

namespace velmora::commands {
namespace {

OutputBuffer holding(std::vector<std::uint8_t> bytes, bool finished = false) {
    OutputBuffer b;
    b.bytes = std::move(bytes);
    b.finished = finished;
    return b;
}

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

void confirm(OutputBuffer& b) {
    b.sent = b.pending_end;
    b.pending = false;
}

TEST(OutputChunks, SameChunkUntilConfirmed) {
    OutputBuffer b = holding(std::vector<std::uint8_t>(70000, 'a'));
    auto first = next_output_chunk(b);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->offset, 0u);
    EXPECT_EQ(first->bytes.size(), 65536u);
    EXPECT_EQ(next_output_chunk(b), first);
    confirm(b);
    auto second = next_output_chunk(b);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->offset, 65536u);
    EXPECT_EQ(second->bytes.size(), 70000u - 65536u);
    confirm(b);
    EXPECT_FALSE(next_output_chunk(b));
}

TEST(OutputChunks, CutBeforeASplitCharacter) {
    // "€" across the 64 KiB mark.
    OutputBuffer open = holding(bytes_of(std::string(65535, 'a') + "\xE2\x82\xAC"));
    auto cut = next_output_chunk(open);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->bytes.size(), 65535u);
    // The end of finished output is sent whole.
    const std::vector<std::uint8_t> tail = bytes_of("a\xE2\x82");
    OutputBuffer finished = holding(tail, true);
    EXPECT_EQ(next_output_chunk(finished)->bytes.size(), 3u);
    OutputBuffer unfinished = holding(tail);
    EXPECT_EQ(next_output_chunk(unfinished)->bytes.size(), 1u);
}

TEST(OutputChunks, NothingForAnIncompleteFirstCharacterOrPastTheMebibyte) {
    OutputBuffer partial = holding(bytes_of("\xF0\x9F"));
    EXPECT_FALSE(next_output_chunk(partial));
    EXPECT_FALSE(partial.pending);

    OutputBuffer big = holding(std::vector<std::uint8_t>(2 * 1048576, 'a'));
    std::size_t sent = 0;
    while (auto chunk = next_output_chunk(big)) {
        sent += chunk->bytes.size();
        confirm(big);
    }
    EXPECT_EQ(sent, 1048576u);
    EXPECT_EQ(big.sent, 1048576u);

    OutputBuffer stopped = holding(bytes_of("a"));
    stopped.stopped = true;
    EXPECT_FALSE(next_output_chunk(stopped));
}

TEST(RowsWithinLimits, CountAndSize) {
    std::vector<json::Value> many(2500, json::Value(1));
    auto capped = take_within_limits(many, 2000, 1047552);
    EXPECT_EQ(capped.rows.size(), 2000u);
    EXPECT_TRUE(capped.truncated);
    many.resize(2000);
    EXPECT_FALSE(take_within_limits(many, 2000, 1047552).truncated);

    // Texts of 10 and 20 bytes: 11 + 21 = 32.
    const std::vector<json::Value> two = {json::Value("12345678"), json::Value("123456789012345678")};
    EXPECT_EQ(take_within_limits(two, 2000, 32).rows.size(), 2u);
    auto one = take_within_limits(two, 2000, 31);
    EXPECT_EQ(one.rows.size(), 1u);
    EXPECT_TRUE(one.truncated);
}

TEST(RunOutputAppend, KeepsWhatFitsWithinTwoMebibytesWaitingAndCountsTheRest) {
    OutputBuffer b;
    append_run_output(b, std::vector<std::uint8_t>(2097148, 'a'));
    append_run_output(b, std::vector<std::uint8_t>(10, 'b'));
    EXPECT_EQ(b.bytes.size(), 2097152u);
    EXPECT_EQ(b.dropped, 6u);
    EXPECT_TRUE(b.overflowed);
    // Once a byte was dropped, later output is only counted, even with room again.
    b.sent = b.bytes.size();
    append_run_output(b, bytes_of("later"));
    EXPECT_EQ(b.bytes.size(), 2097152u);
    EXPECT_EQ(b.dropped, 11u);
}

TEST(RunOutputAppend, TakenBytesMakeRoom) {
    OutputBuffer b;
    append_run_output(b, std::vector<std::uint8_t>(2097152, 'a'));
    EXPECT_FALSE(b.overflowed);
    b.sent = 1000;
    append_run_output(b, std::vector<std::uint8_t>(1000, 'b'));
    EXPECT_FALSE(b.overflowed);
    EXPECT_EQ(b.bytes.size(), 2098152u);
    EXPECT_EQ(b.dropped, 0u);
}

}  // namespace
}  // namespace velmora::commands
