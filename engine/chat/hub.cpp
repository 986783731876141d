#include "engine/chat/hub.hpp"

namespace velmora::chat {
namespace {

std::size_t message_size(const Message& m) { return json::to_text(m).size(); }

// The size of the snapshot JSON around its messages: {"sessionId":…,"peer":…,"active":true,"messages":[]}.
std::size_t frame_size(const std::string& session_id, const std::string& peer, bool active) {
    Snapshot empty{session_id, peer, active, {}};
    return json::to_text(empty).size();
}

}  // namespace

Outgoing Hub::open(std::string session_id, std::string peer) {
    auto [sender, receiver] = async::channel<std::string>(kWaitingTexts);
    std::lock_guard lock(mutex_);
    std::erase_if(conversations_, [](const auto& entry) { return !entry.second.active; });
    Conversation c;
    c.peer = std::move(peer);
    c.outgoing = std::move(sender);
    conversations_.insert_or_assign(std::move(session_id), std::move(c));
    return std::move(receiver);
}

void Hub::push(const std::string& session_id, Conversation& c, bool local, std::string_view text) {
    Message m{++c.last_sequence, local, std::string(text)};
    c.message_bytes += message_size(m) + (c.messages.empty() ? 0 : 1);
    c.messages.push_back(std::move(m));
    const std::size_t frame = frame_size(session_id, c.peer, c.active);
    std::size_t drop = 0;
    while (drop < c.messages.size() &&
           (c.messages.size() - drop > kKeptMessages || frame + c.message_bytes > kSnapshotBytes)) {
        c.message_bytes -= message_size(c.messages[drop]) + (c.messages.size() - drop > 1 ? 1 : 0);
        ++drop;
    }
    c.messages.erase(c.messages.begin(), c.messages.begin() + static_cast<std::ptrdiff_t>(drop));
}

Status Hub::send(std::string_view session_id, std::string_view text) {
    if (Status s = check_message(text); !s) return s;
    std::lock_guard lock(mutex_);
    auto it = conversations_.find(session_id);
    if (it == conversations_.end() || !it->second.active) return fail("Session ended");
    if (it->second.outgoing.try_send(std::string(text)) != async::Offer::queued)
        return fail("Chat is busy or disconnected; try again");
    push(it->first, it->second, true, text);
    return {};
}

Status Hub::receive(std::string_view session_id, std::string_view text) {
    if (Status s = check_message(text); !s) return s;
    std::lock_guard lock(mutex_);
    auto it = conversations_.find(session_id);
    if (it == conversations_.end() || !it->second.active) return fail("Session ended");
    push(it->first, it->second, false, text);
    return {};
}

void Hub::close(std::string_view session_id) {
    std::lock_guard lock(mutex_);
    if (auto it = conversations_.find(session_id); it != conversations_.end()) it->second.active = false;
}

Result<Snapshot> Hub::snapshot(std::string_view session_id) const {
    std::lock_guard lock(mutex_);
    auto it = conversations_.find(session_id);
    if (it == conversations_.end()) return fail("This support conversation is no longer available");
    return Snapshot{it->first, it->second.peer, it->second.active, it->second.messages};
}

Result<std::vector<Message>> read_messages(std::string_view json_text) {
    return json::read<std::vector<Message>>(json_text);
}

json::Value Snapshot::to_value() const {
    json::Array list;
    list.reserve(messages.size());
    for (const Message& m : messages)
        list.emplace_back(json::object({{"sequence", m.sequence}, {"local", m.local}, {"text", m.text}}));
    return json::object({{"sessionId", session_id}, {"peer", peer}, {"active", active}, {"messages", std::move(list)}});
}

json::Value snapshot_value_or_null(std::optional<Snapshot> snapshot) {
    if (!snapshot) return nullptr;
    return snapshot->to_value();
}

}  // namespace velmora::chat
