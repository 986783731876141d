// The chat hub: one numbered, size-bounded conversation per session and a
// bounded queue of outgoing texts.

#include "engine/chat/hub.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/process.hpp"
#include "support/text.hpp"

namespace velmora::chat {
namespace {

using testing_support::repeat;

// Drops the texts and sides so that a test can compare the numbering alone.
std::vector<std::uint64_t> sequences(const Snapshot& s) {
    std::vector<std::uint64_t> out;
    for (const Message& m : s.messages) out.push_back(m.sequence);
    return out;
}

TEST(ChatHub, SequencesRunAcrossBothSidesAndSurviveTrimming) {
    Hub hub;
    Outgoing out = hub.open("s1", "Client");
    ASSERT_TRUE(hub.send("s1", "hello"));
    ASSERT_TRUE(hub.receive("s1", "hi"));
    ASSERT_TRUE(hub.send("s1", "  spaced  "));
    auto s = hub.snapshot("s1");
    ASSERT_TRUE(s);
    // One counter numbers both directions: the send takes 1, the receive 2, the next send 3. The
    // blanks around the third text are stored as they came, although the length check treats an
    // all-blank text as empty.
    EXPECT_EQ(s->messages, (std::vector<Message>{{1, true, "hello"}, {2, false, "hi"}, {3, true, "  spaced  "}}));
    // Sent texts alone go into the outgoing queue, so "hi", which was received, does not turn up
    // between the two.
    EXPECT_EQ(out.try_receive(), "hello");
    EXPECT_EQ(out.try_receive(), "  spaced  ");

    // With the three messages above this makes 201, one more than the conversation keeps. These
    // texts are short, so here it is the bound of 200 messages that trims, not the bound on bytes.
    for (int i = 4; i <= 201; ++i) ASSERT_TRUE(hub.receive("s1", "m" + std::to_string(i)));
    s = hub.snapshot("s1");
    std::vector<std::uint64_t> want(200);
    // Index 0 expects 2 and index 199 expects 201: the oldest message is gone and the rest keep
    // their numbers. Renumbering after a trim would break anyone who remembers the last sequence
    // seen.
    for (std::size_t i = 0; i < want.size(); ++i) want[i] = i + 2;
    EXPECT_EQ(sequences(*s), want);
}

TEST(ChatHub, TextsAreRefusedBeforeAnythingHappens) {
    Hub hub;
    Outgoing out = hub.open("s", "Client");
    const std::string refused = "Message must contain 1–2000 characters";
    EXPECT_EQ(hub.send("s", " \n\t ").error().message(), refused);
    EXPECT_EQ(hub.receive("s", repeat("a", 2001)).error().message(), refused);
    // The limit counts characters, not bytes: 2000 characters of four bytes each are just allowed.
    EXPECT_TRUE(hub.send("s", repeat("\xF0\x9F\x98\x80", 2000)));  // 8000 bytes
    // The one message is the accepted text, so the two refused calls above recorded nothing.
    EXPECT_EQ(hub.snapshot("s")->messages.size(), 1u);
    // An id that was not opened gets the same answer as one whose session has been closed.
    EXPECT_EQ(hub.send("never", "x").error().message(), "Session ended");
    EXPECT_EQ(hub.receive("never", "x").error().message(), "Session ended");
}

TEST(ChatHub, AFullQueueAnswersBusyAndRecordsNothing) {
    Hub hub;
    Outgoing out = hub.open("s", "Client");
    // Nothing reads the queue during this loop, so 16 texts fill it.
    for (int i = 0; i < 16; ++i) ASSERT_TRUE(hub.send("s", "t" + std::to_string(i)));
    EXPECT_EQ(hub.send("s", "17th").error().message(), "Chat is busy or disconnected; try again");
    // The refused text must not stay in the conversation, or the user would see a message that was
    // not queued for the peer.
    EXPECT_EQ(hub.snapshot("s")->messages.size(), 16u);
    // Taking one text out frees one place, which the next send uses.
    ASSERT_TRUE(out.try_receive());
    EXPECT_TRUE(hub.send("s", "now"));
    // The number is 17 and not 18: a refused send does not use up a sequence number.
    EXPECT_EQ(hub.snapshot("s")->messages.back(), (Message{17, true, "now"}));

    out.close();  // the session task is gone
    // The reading end is closed but the hub's session is still open, so the answer is the busy
    // text and not "Session ended".
    EXPECT_EQ(hub.send("s", "x").error().message(), "Chat is busy or disconnected; try again");
    EXPECT_EQ(hub.snapshot("s")->messages.size(), 17u);
}

TEST(ChatHub, ClosedConversationsStayReadableUntilTheNextOpen) {
    Hub hub;
    Outgoing a = hub.open("a", "Client");
    ASSERT_TRUE(hub.send("a", "bye"));
    hub.close("a");
    auto s = hub.snapshot("a");
    ASSERT_TRUE(s);
    // Closing ends sending and receiving but keeps the messages, so the last words can still be
    // read.
    EXPECT_FALSE(s->active);
    EXPECT_EQ(s->messages.size(), 1u);
    EXPECT_EQ(hub.send("a", "x").error().message(), "Session ended");
    EXPECT_EQ(hub.receive("a", "x").error().message(), "Session ended");
    Outgoing b = hub.open("b", "Ann");
    // Opening "b" discarded the closed "a". A snapshot of it now fails with its own text,
    // different from the one that send and receive give for an ended session.
    EXPECT_EQ(hub.snapshot("a").error().message(), "This support conversation is no longer available");
    EXPECT_EQ(hub.snapshot("b")->peer, "Ann");

    // The same id again: a new, empty conversation numbered from 1.
    ASSERT_TRUE(hub.send("b", "one"));
    // "b" has not been closed here, so opening an id that is still in use also replaces its
    // conversation.
    Outgoing b2 = hub.open("b", "Ann");
    EXPECT_TRUE(hub.snapshot("b")->messages.empty());
    EXPECT_TRUE(hub.send("b", "again"));
    EXPECT_EQ(hub.snapshot("b")->messages.front().sequence, 1u);
}

// The size bound counts texts with their escapes. Python's json module, an
// independent writer, gives the expected kept count.
TEST(ChatHub, LongTextsAreTrimmedByTheirEscapedSize) {
    Hub hub;
    // The quotes in the id and the tab in the peer name need escapes too, so the size bound must
    // be taken over the whole value and not over the message texts alone.
    Outgoing out = hub.open("sess-\"1\"", "Pe\ter");
    const std::string text = repeat("q\"\\\n\x01", 400);  // 2000 characters, 3600 bytes escaped
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(hub.receive("sess-\"1\"", text));
    }
    auto s = hub.snapshot("sess-\"1\"");
    ASSERT_TRUE(s);
    // The bound applies to the serialised form, so the test measures that form and not the sum of
    // the texts.
    const std::string ours = json::to_text(*s);
    EXPECT_LE(ours.size(), kSnapshotBytes);

    // How many of the newest 40 messages fit, by Python's own serialisation.
    const std::string script =
        "import json\n"
        "t = ('q\"\\\\\\n\\x01' * 400)\n"
        "msgs = [{'sequence': i, 'local': False, 'text': t} for i in range(1, 41)]\n"
        "def size(ms):\n"
        "    return len(json.dumps({'sessionId': 'sess-\"1\"', 'peer': 'Pe\\ter', 'active': True, 'messages': ms},\n"
        "                          separators=(',', ':'), ensure_ascii=False).encode())\n"
        "while size(msgs) > 48000: msgs.pop(0)\n"
        "print(len(msgs), msgs[0]['sequence'], size(msgs))\n";
    // The script drops the oldest message until the rest fits. It writes its keys in another order
    // than the hub does, which leaves the length unchanged; the compact separators matter, since
    // Python's default ones add blanks that would count as bytes.
    const test::ProcessResult run = test::run_process({test::python(), "-c", script});
    ASSERT_TRUE(run.ok()) << run.err;
    unsigned kept = 0, first = 0, bytes = 0;
    // All three numbers must be read, or the comparisons below would run against the zeros set
    // above.
    ASSERT_EQ(std::sscanf(run.out.c_str(), "%u %u %u", &kept, &first, &bytes), 3) << run.out;
    EXPECT_EQ(s->messages.size(), kept);
    EXPECT_EQ(s->messages.front().sequence, first);
    // Equal byte counts show that both writers escape every character at the same length; an equal
    // message count alone could hide a small difference.
    EXPECT_EQ(ours.size(), bytes);
}

TEST(ChatHub, MessagesReadAsObjectsOrTriples) {
    // Both forms may be mixed in one list. A triple is sequence, local, text in that order, and an
    // unknown key such as "extra" is ignored.
    auto read = read_messages(R"([{"sequence":1,"local":true,"text":"a","extra":[1]},[2,false,"b"]])");
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(*read, (std::vector<Message>{{1, true, "a"}, {2, false, "b"}}));
    // An object must carry each of the three keys once: a missing text and a repeated text are
    // both errors.
    EXPECT_FALSE(read_messages(R"([{"sequence":1,"local":true}])"));
    EXPECT_FALSE(read_messages(R"([{"sequence":1,"local":true,"text":"a","text":"b"}])"));
    // Sequences are unsigned, so -1 is refused and not wrapped to a huge number.
    EXPECT_FALSE(read_messages(R"([{"sequence":-1,"local":true,"text":"a"}])"));
    // A short triple is refused, and so is an outermost value that is not a list; an empty list is
    // valid.
    EXPECT_FALSE(read_messages(R"([[1,true]])"));
    EXPECT_FALSE(read_messages(R"({"sequence":1})"));
    EXPECT_TRUE(read_messages("[]"));
}

}  // namespace
}  // namespace velmora::chat
