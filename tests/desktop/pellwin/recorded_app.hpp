#pragma once
// The program as the in-process Host reaches it, recorded for the tests: every event's payload
// (and with its name), the kinds of the typed ones, the main window's moves and the chats opened.

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desktop/pellwin/in_process_host.hpp"
#include "engine/json/json.hpp"

namespace velmora::desktop::pellwin::test {

class RecordedApp final : public HostApp {
public:
    void emit_all(const std::string& event, const json::Value& payload) override {
        std::lock_guard lock(mutex);
        seen.push_back(json::to_text(payload));
        named_.push_back(event + " " + seen.back());
        if (const json::Value* type = payload.find("type"); type != nullptr && type->as_string() != nullptr)
            kinds.push_back(*type->as_string());
    }
    void bring_main_forward() override { note("forward"); }
    void release_main_above() override { note("released"); }
    runtime::SavedWindowState compact_main_window() override {
        note("compact");
        return runtime::SavedWindowState{std::pair{800, 600}};
    }
    void restore_main_window(const runtime::SavedWindowState& saved) override {
        std::lock_guard lock(mutex);
        restored = saved.size;
    }
    void open_chat_window(const std::string& id) override {
        std::lock_guard lock(mutex);
        chats.push_back(id);
    }

    // The payloads so far, and the same led by their event's name.
    std::vector<std::string> all() {
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<std::string> named() {
        std::lock_guard lock(mutex);
        return named_;
    }
    // Forgets everything recorded so far.
    void clear() {
        std::lock_guard lock(mutex);
        seen.clear(), kinds.clear(), chats.clear(), named_.clear(), windows_.clear();
        restored.reset();
    }
    std::vector<std::string> window_moves() {
        std::lock_guard lock(mutex);
        return windows_;
    }

    std::mutex mutex;
    std::vector<std::string> seen, kinds, chats;
    std::optional<std::pair<int, int>> restored;

private:
    void note(std::string what) {
        std::lock_guard lock(mutex);
        windows_.push_back(std::move(what));
    }
    std::vector<std::string> named_, windows_;
};

}  // namespace velmora::desktop::pellwin::test
