#pragma once
// The application in a real WebKitGTK webview on its own Xvfb, with a small page of the tests' own.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "desktop/app/app.hpp"
#include "desktop/app/app_context.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

namespace velmora::desktop {

inline std::filesystem::path test_page() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "tests/desktop/page"; }

template <class Screen>
class WebviewShellOf : public platform::XvfbSuiteOf<Screen> {
protected:
    void SetUp() override {
        platform::XvfbSuiteOf<Screen>::SetUp();
        arrange_display(this->display_);
        ::setenv("DISPLAY", this->display_.c_str(), 1);
        // No accessibility bus here; without this GTK tries to reach one.
        ::setenv("NO_AT_BRIDGE", "1", 1);
        auto s = platform::webview::Shell::create();
        ASSERT_TRUE(s) << s.error().message();
        shell = std::move(*s);
        auto table = assets::AssetTable::from_folder(test_page());
        ASSERT_TRUE(table) << table.error().chain();
        AppOptions options;
        options.assets = std::move(*table);
        options.software_rendering = true;
        configure(options);
        app.emplace(*shell, std::move(options));
        app->services().open_browser = [](const std::string&) -> Status { return {}; };
        prepare();
        ASSERT_TRUE(app->setup());
        ASSERT_TRUE(wait_loaded("main"));
    }
    // For suites that start the application otherwise, or arrange the display's monitors first.
    virtual void configure(AppOptions&) {}
    // For suites that give the application's state something before its window opens.
    virtual void prepare() {}
    virtual void arrange_display(const std::string&) {}
    // What a page that finished loading holds true: the tests' own page also has its violation log.
    virtual std::string loaded_condition() const { return "document.readyState === 'complete' && !!window.violations"; }
    void TearDown() override {
        app.reset();
        shell.reset();
    }

    // The page function's result as JSON text, or its error.
    Result<std::string> page(const std::string& label, const std::string& body) {
        std::optional<Result<std::string>> out;
        shell->call_page_function(label, body, [&out](Result<std::string> r) { out = std::move(r); });
        if (!shell->run_until([&] { return out.has_value(); }, 30)) return fail("the page did not answer");
        return std::move(*out);
    }
    bool wait_loaded(const std::string& label) {
        return shell->run_until(
            [&] {
                auto r = page(label, "return " + loaded_condition() + ";");
                return r && *r == "true";
            },
            60);
    }
    // Runs an invoke from the page and answers {ok: result} or {error: message} as JSON text.
    std::string invoke(const std::string& label, const std::string& call) {
        auto r = page(label, "try { return { ok: await " + call + " }; } catch (e) { return { error: String(e.message || e) }; }");
        return r ? *r : "page failed: " + r.error().message();
    }

    std::unique_ptr<platform::webview::Shell> shell;
    std::optional<App> app;
};

using WebviewShell = WebviewShellOf<platform::DefaultXvfbScreen>;

}  // namespace velmora::desktop
