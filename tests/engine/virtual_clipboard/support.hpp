#pragma once
// A paste source of files in memory, driven as the Viewer's would be: it
// counts its calls, can be made to fail, to throw, or to hold a list build
// until told to go on.

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

#include "engine/virtual_clipboard/paste.hpp"
#include "support/process.hpp"

namespace velmora::virtual_clipboard::test {

class FakeSource final : public PasteSource {
public:
    std::vector<PasteEntry> entries;
    std::map<std::string, std::string> contents;  // by entry name
    std::optional<std::string> list_error;
    bool list_throws = false;
    bool fetch_fails = false;
    bool fetch_leaves_partial = false;  // a failed fetch that wrote part of the file first
    std::atomic<int> lists{0};
    std::atomic<int> fetches{0};

    // Holds every list build until `release` is called.
    void hold() { held_ = true; }
    void release() {
        {
            std::lock_guard lock(mutex_);
            held_ = false;
        }
        go_.notify_all();
    }
    int waiting() const { return waiting_.load(); }

    Result<std::vector<PasteEntry>> list() override {
        ++lists;
        {
            std::unique_lock lock(mutex_);
            ++waiting_;
            go_.wait(lock, [&] { return !held_; });
            --waiting_;
        }
        if (list_throws) throw std::runtime_error("the remote PC went away");
        if (list_error) return fail(*list_error, Error("the listing failed"));
        return entries;
    }

    Status fetch(const PasteEntry& entry, const std::filesystem::path& destination) override {
        ++fetches;
        if (fetch_fails) {
            if (fetch_leaves_partial) std::ofstream(destination) << "part";
            return fail("The download failed");
        }
        std::ofstream(destination, std::ios::binary) << contents[entry.name];
        return {};
    }

private:
    std::mutex mutex_;
    std::condition_variable go_;
    bool held_ = false;
    std::atomic<int> waiting_{0};
};

// A paste folder of the offers' form below a "Velmora paste" folder inside `dir`.
inline std::filesystem::path offer_folder(const velmora::test::TempDir& dir) {
    return new_paste_folder(dir.path() / "Velmora paste");
}

}  // namespace velmora::virtual_clipboard::test
