#include "engine/desktop/privacy.hpp"

#include <atomic>

#include "engine/core/thread.hpp"

namespace velmora::desktop {

using namespace std::chrono_literals;

struct PrivacyScreen::Control {
    std::atomic<bool> close{false};
    std::shared_future<void> ended;
};

std::int32_t privacy_font_height(std::int32_t height) noexcept { return height < 540 ? 18 : std::min(height / 30, 48); }

NoticeBox privacy_notice_box(std::int32_t cx, std::int32_t cy, std::int32_t vx, std::int32_t vy) noexcept {
    return {cx / 6 - vx, cy / 3 - vy, 5 * cx / 6 - vx, 2 * cy / 3 - vy};
}

PrivacyScreen& PrivacyScreen::operator=(PrivacyScreen&& other) noexcept {
    if (this != &other) {
        close();
        control_ = std::move(other.control_);
    }
    return *this;
}

PrivacyScreen::~PrivacyScreen() { close(); }

bool PrivacyScreen::shown() const {
    return control_ && control_->ended.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void PrivacyScreen::close() {
    if (!control_) return;
    auto c = std::exchange(control_, nullptr);
    c->close = true;
    c->ended.wait();
}

namespace native {

std::string privacy_text(std::optional<std::string_view> technician) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    std::string_view name = technician.value_or("");
    const auto first = name.find_first_not_of(kSpace);
    name = first == std::string_view::npos ? std::string_view() : name.substr(first, name.find_last_not_of(kSpace) - first + 1);
    std::string text = name.empty() ? std::string("Your IT technician") : std::string(name) + ", your IT technician,";
    text += " is working on this PC through Velmora.\n\n";
    text += "The screen is hidden and the keyboard and mouse are paused while they work.\n";
    text += "To take the PC back at any time, press Ctrl+Alt+Delete.";
    return text;
}

namespace {

// Body of "tarnis-privacy": answers once, then keeps the window until it is told to close or
// the window goes with its connection.
void privacy_screen_thread(PrivacyScreen::Control& control, std::promise<Status>& answer,
                           const PrivacyPlatform& platform, const std::string& notice) {
    auto record = ThreadDesktop::start(*platform.desktops, DesktopReach::DefaultDesktop);
    if (!record) return answer.set_value(fail(record.error()));
    if (auto followed = native::follow_input_desktop(*platform.desktops, *record); !followed)
        return answer.set_value(fail(followed.error()));
    auto window = platform.open_window(record->desktop.display, notice);
    if (!window) return answer.set_value(fail(window.error()));
    answer.set_value(Status{});
    // Every second the window goes back on top and over the screens as they are now.
    auto last = std::chrono::steady_clock::now();
    while (!control.close) {
        if (!(*window)->pump(50ms)) return;
        if (std::chrono::steady_clock::now() - last >= 1s) {
            (*window)->cover();
            last = std::chrono::steady_clock::now();
        }
    }
}

}  // namespace

Result<PrivacyScreen> open_privacy_screen(const std::string& notice, const PrivacyPlatform& platform,
                                          std::chrono::milliseconds wait) {
    auto control = std::make_shared<PrivacyScreen::Control>();
    auto answer = std::make_shared<std::promise<Status>>();
    auto ended = std::make_shared<std::promise<void>>();
    control->ended = ended->get_future().share();
    auto answered = answer->get_future();
    auto started = spawn_named_thread("tarnis-privacy", [control, answer, ended, platform, notice] {
        // A fault in here ends the thread without an answer, never leaving its closer waiting.
        try {
            privacy_screen_thread(*control, *answer, platform, notice);
        } catch (...) {
            // Unanswered so far: the opener need not wait out its time.
            try {
                answer->set_value(fail("The privacy screen did not open"));
            } catch (const std::future_error&) {
            }
        }
        ended->set_value();
    });
    if (!started) return fail(started.error());
    if (answered.wait_for(wait) != std::future_status::ready) {
        // A window that comes later finds nobody to own it and closes at once.
        control->close = true;
        return fail("The privacy screen did not open");
    }
    Status result;
    try {
        result = answered.get();
    } catch (const std::future_error&) {
        return fail("The privacy screen did not open");  // the thread ended without answering
    }
    if (!result) return fail(result.error());
    PrivacyScreen screen;
    screen.control_ = std::move(control);
    return screen;
}

Status block_input(InputBlocker& blocker, bool block) {
    auto done = blocker.block(block);
    if (done) return {};
    return fail(block ? "Windows did not allow blocking the local keyboard and mouse"
                      : "Windows did not release the local keyboard and mouse",
                done.error());
}

}  // namespace native
}  // namespace velmora::desktop
