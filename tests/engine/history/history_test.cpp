// History files read from their tails on real files (links, other owners,
// missing files), cut into lines and joined, and packed into an answer.

#include "engine/history/history.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "engine/json/json.hpp"

namespace velmora::history {
namespace {

namespace fs = std::filesystem;

const OwnerCheck kAnyOwner = [](int, const struct stat&) { return true; };

class HistoryFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("velmora-history-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path write(const std::string& name, const std::string& text) {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    json::Value read(const fs::path& path, const OwnerCheck& owner = kAnyOwner) {
        return read_person_history("ana", "powershell", path, owner);
    }
    fs::path dir_;
};

std::vector<std::string> lines_of(const json::Value& entry) {
    std::vector<std::string> out;
    for (const json::Value& line : *entry.find("lines")->as_array()) out.push_back(*line.as_string());
    return out;
}

TEST_F(HistoryFiles, AnEmptyFile) {
    EXPECT_EQ(json::to_text(read(write("h", ""))),
              R"({"lines":[],"redacted":0,"shell":"powershell","truncated":false,"user":"ana"})");
}

TEST_F(HistoryFiles, ATailOfExactlyTheLimitIsWholeAndOneByteMoreIsCut) {
    std::string text;
    for (int i = 0; i < 163; ++i) text += std::string(399, 'a') + "\n";
    text += std::string(kTailLimit - text.size() - 1, 'b') + "\n";
    ASSERT_EQ(text.size(), kTailLimit);
    const json::Value whole = read(write("whole", text));
    EXPECT_EQ(*whole.find("truncated")->as_bool(), false);
    const std::size_t whole_lines = lines_of(whole).size();
    EXPECT_EQ(whole_lines, 164u);

    const json::Value cut = read(write("cut", "z" + text));
    EXPECT_EQ(*cut.find("truncated")->as_bool(), true);
    // The first byte is gone, and with it the first (partial) line.
    EXPECT_EQ(lines_of(cut).size(), whole_lines - 1);
}

TEST_F(HistoryFiles, TheLast200LinesAreKept) {
    std::string text;
    for (int i = 0; i < 201; ++i) text += "echo " + std::to_string(i) + "\n";
    const json::Value many = read(write("many", text));
    EXPECT_TRUE(*many.find("truncated")->as_bool());
    EXPECT_EQ(lines_of(many).size(), 200u);
    EXPECT_EQ(lines_of(many).front(), "echo 1");
    text.erase(0, text.find('\n') + 1);
    const json::Value enough = read(write("enough", text));
    EXPECT_FALSE(*enough.find("truncated")->as_bool());
    EXPECT_EQ(lines_of(enough).size(), 200u);
}

TEST_F(HistoryFiles, LineEndsAndContinuations) {
    // Only the continued line loses its white space; the next keeps its own.
    const json::Value entry =
        read(write("h", "\xEF\xBB\xBFone\r\ntwo\r\r\r\nthree   `\nfour `\n  five\nsix ` \nseven\n\nlast `"));
    EXPECT_EQ(lines_of(entry), (std::vector<std::string>{"\xEF\xBB\xBFone", "two", "three four   five", "six ` ",
                                                          "seven", "", "last `"}));
    EXPECT_EQ(join_continuations({"a `", "", "b"}, '`'), (std::vector<std::string>{"a ", "b"}));
    EXPECT_EQ(split_history(std::vector<std::uint8_t>{'a', '\\', '\n', 'b'}, false, '\\').lines,
              std::vector<std::string>{"a b"});
}

TEST_F(HistoryFiles, LinesAreRedactedAndCounted) {
    const json::Value entry = read(write("h", "$password = a\ncurl -u bob:pw x\n"));
    EXPECT_EQ(lines_of(entry), (std::vector<std::string>{"$password = [hidden]", "curl -u bob:[hidden] x"}));
    EXPECT_EQ(*entry.find("redacted")->as_u64(), 2u);
}

TEST_F(HistoryFiles, ALinkAnotherOwnerAndAMissingFileAreSkipped) {
    const fs::path real = write("real", "dir\n");
    fs::create_symlink(real, dir_ / "link");
    EXPECT_EQ(json::to_text(read(dir_ / "link")),
              R"({"shell":"powershell","skipped":"Not a plain file","user":"ana"})");
    fs::create_directory(dir_ / "folder");
    EXPECT_EQ(*read(dir_ / "folder").find("skipped")->as_string(), kNotPlainFile);
    const OwnerCheck other = [](int, const struct stat& s) { return s.st_uid == 61002; };
    EXPECT_EQ(*read(real, other).find("skipped")->as_string(), kNotOwned);
    EXPECT_EQ(*read(dir_ / "missing").find("skipped")->as_string(), kCouldNotOpen);
}

TEST(HistoryAnswer, FullEntriesThenPlaceholdersThenLeftOut) {
    // Entries of known compact sizes: {"lines":["xxx…"],"user":"u","shell":"s"}.
    const auto entry = [](std::size_t text) {
        return json::Value(json::object(
            {{"lines", json::Array{json::Value(std::string(text, 'x'))}}, {"shell", "s"}, {"user", "u"}}));
    };
    const std::size_t overhead = json::to_text(entry(0)).size();
    std::vector<json::Value> entries;
    // Budget 64 + (n + 1) exactly at 921,600: fits.
    entries.push_back(entry(kFullEntryBudget - kAnswerStart - 1 - overhead));
    entries.push_back(entry(1));  // no longer fits in full: a placeholder
    entries.push_back(json::Value("not an object"));  // a placeholder of nulls
    json::Value answer = history_answer(entries);
    const json::Array& people = *answer.find("people")->as_array();
    ASSERT_EQ(people.size(), 3u);
    EXPECT_EQ(json::to_text(people[1]), R"({"shell":"s","skipped":"Left out: the answer was full","user":"u"})");
    EXPECT_EQ(json::to_text(people[2]), R"({"shell":null,"skipped":"Left out: the answer was full","user":null})");
    EXPECT_EQ(answer.find("leftOut"), nullptr);

    // Placeholders until 1,024,000, then only counted.
    const std::size_t placeholder = json::to_text(people[1]).size() + 1;
    const std::size_t room = (kPlaceholderBudget - kFullEntryBudget) / placeholder;
    std::vector<json::Value> more{entry(kFullEntryBudget - kAnswerStart - 1 - overhead)};
    for (std::size_t i = 0; i < room + 3; ++i) more.push_back(entry(1));
    answer = history_answer(more);
    EXPECT_EQ(answer.find("people")->as_array()->size(), 1 + room);
    EXPECT_EQ(*answer.find("leftOut")->as_u64(), 3u);
}

}  // namespace
}  // namespace velmora::history
