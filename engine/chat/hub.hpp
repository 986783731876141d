#pragma once
// The chat conversations of the running sessions of one program, one per
// session: the texts typed on this PC and those received from the peer, with
// a bounded queue of outgoing texts that the session's task delivers. The hub
// itself never touches the network; one hub serves every session of the
// process, from any thread.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chat/message.hpp"
#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/core/channel.hpp"

namespace velmora::chat {

struct Message {
    std::uint64_t sequence = 0;
    bool local = false;  // sent from this PC
    std::string text;    // as sent, not trimmed
    friend bool operator==(const Message&, const Message&) = default;
};

constexpr auto json_schema(std::type_identity<Message>) {
    using json::field;
    return json::record<Message>("struct Message", field("sequence", &Message::sequence),
                                 field("local", &Message::local), field("text", &Message::text));
}

struct Snapshot {
    std::string session_id;
    std::string peer;
    bool active = false;
    std::vector<Message> messages;  // oldest first
    // The conversation as a JSON value for the session bar: its keys (and each
    // message's) in name order, as every built value keeps them.
    json::Value to_value() const;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The snapshot's value, or null when there is no conversation.
json::Value snapshot_value_or_null(std::optional<Snapshot> snapshot);

constexpr auto json_schema(std::type_identity<Snapshot>) {
    using json::field;
    return json::record<Snapshot>("struct Snapshot", field("sessionId", &Snapshot::session_id),
                                  field("peer", &Snapshot::peer), field("active", &Snapshot::active),
                                  field("messages", &Snapshot::messages));
}

inline constexpr std::size_t kKeptMessages = 200;
inline constexpr std::size_t kSnapshotBytes = 48000;
inline constexpr std::size_t kWaitingTexts = 16;

// The reading end of a conversation's outgoing queue, for the session task.
using Outgoing = async::Receiver<std::string>;

class Hub {
public:
    // Starts the session's conversation, replacing one of the same id, and
    // drops every closed conversation.
    Outgoing open(std::string session_id, std::string peer);
    // Queues a text typed on this PC for the peer and records it.
    Status send(std::string_view session_id, std::string_view text);
    // Records a text that came from the peer.
    Status receive(std::string_view session_id, std::string_view text);
    // Marks the conversation ended; it stays readable until the next open.
    void close(std::string_view session_id);
    Result<Snapshot> snapshot(std::string_view session_id) const;

private:
    struct Conversation {
        std::string peer;
        std::vector<Message> messages;
        std::size_t message_bytes = 0;  // the messages' JSON with their separating commas
        bool active = true;
        async::Sender<std::string> outgoing;
        std::uint64_t last_sequence = 0;
    };
    static void push(const std::string& session_id, Conversation& c, bool local, std::string_view text);

    mutable std::mutex mutex_;
    std::map<std::string, Conversation, std::less<>> conversations_;
};

// The `messages` member of a snapshot that arrived as JSON text: Message
// objects (unknown keys ignored) or arrays of sequence, local and text.
Result<std::vector<Message>> read_messages(std::string_view json_text);

}  // namespace velmora::chat
