// The web engine's own growth, the reference for session_memory_bench: a bare WebKitGTK view (none
// of the program's code, no WebDriver), drawing on the CPU as the Viewer does without a GPU, shows a
// page that again and again puts in a part of a hundred plain elements (buttons and text), lets it
// be drawn, takes it out and makes garbage enough for its collector to run. After every step of
// cycles the page is left idle and its web process's heaps (Pss_Anon) are read; the growth per
// cycle is the least-squares slope of the readings after the first. A session's tab puts in and
// takes out far more than one cycle does, so a Viewer whose own code keeps nothing still grows by
// what the engine keeps of it.

#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/support/harness.hpp"
#include "bench/support/processes.hpp"
#include "bench/support/scene.hpp"

namespace {

constexpr const char* kPage = R"HTML(<!doctype html><html><head><meta charset="utf-8"></head><body><div id="root"></div>
<script>
let cycles = 0;
const frame = () => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 16)));
async function cycle() {
  const part = document.createElement("div");
  for (let i = 0; i < 40; i++) {
    const b = document.createElement("button");
    b.textContent = "Action " + i + " " + cycles;
    part.appendChild(b);
  }
  for (let i = 0; i < 60; i++) {
    const d = document.createElement("div");
    d.textContent = "Line " + i + " of part " + cycles;
    part.appendChild(d);
  }
  document.getElementById("root").appendChild(part);
  for (let i = 0; i < 10; i++) await frame();
  part.remove();
  let kept = 0;
  for (let j = 0; j < 20000; j++) kept += new Array(200).fill(j).length;
  window.kept = kept;
  await frame();
  cycles++;
}
window.run = async (k) => { for (let i = 0; i < k; i++) await cycle(); return cycles; };
</script></body></html>)HTML";

struct Run {
    WebKitWebView* view = nullptr;
    int cycles = 0;
    int step = 0;
    int done = 0;
    std::vector<std::pair<double, double>> readings;  // cycles, kB
    std::string error;
};

gboolean read_and_go_on(gpointer data);

void ran(GObject* source, GAsyncResult* result, gpointer data) {
    auto* run = static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (value == nullptr) {
        run->error = std::string("the page's cycles failed: ") + (error != nullptr ? error->message : "no answer");
        if (error != nullptr) g_error_free(error);
        gtk_main_quit();
        return;
    }
    g_object_unref(value);
    run->done += run->step;
    // Idle, for the collector and the allocator to give back what the cycles freed.
    g_timeout_add_seconds(5, read_and_go_on, run);
}

gboolean read_and_go_on(gpointer data) {
    auto* run = static_cast<Run*>(data);
    const auto web = velmora::bench::find_below(::getpid(), "WebKitWebProcess");
    const auto holding = web ? velmora::bench::holding_of(*web) : std::nullopt;
    if (!holding) {
        run->error = "the web process could not be read";
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    run->readings.emplace_back(run->done, static_cast<double>(holding->heap));
    std::printf("  after %d cycles: the web process's heaps %.1f MB\n", run->done, static_cast<double>(holding->heap) / 1024);
    std::fflush(stdout);
    if (run->done >= run->cycles) {
        gtk_main_quit();
        return G_SOURCE_REMOVE;
    }
    const std::string body = "return await run(" + std::to_string(run->step) + ");";
    webkit_web_view_call_async_javascript_function(run->view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr, ran, run);
    return G_SOURCE_REMOVE;
}

void load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) g_timeout_add_seconds(3, read_and_go_on, data);
}

int usage(const char* self, int code) {
    std::fprintf(code == 0 ? stdout : stderr,
                 "usage: %s [--cycles N] [--step N]\n\n"
                 "Shows a page in a bare WebKitGTK view on an Xvfb of its own that puts in and takes out a part of a\n"
                 "hundred elements N times (400), reads its web process's heaps after every step (50) and prints the\n"
                 "growth per cycle: what the web engine itself keeps, the reference for session_memory_bench.\n",
                 self);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    run.cycles = 400;
    run.step = 50;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") return usage(argv[0], 0);
        if (arg == "--cycles") {
            if (!velmora::bench::option_number(argc, argv, i, run.cycles, 2, 100000)) return usage(argv[0], 2);
        } else if (arg == "--step") {
            if (!velmora::bench::option_number(argc, argv, i, run.step, 1, 100000)) return usage(argv[0], 2);
        } else {
            return usage(argv[0], 2);
        }
    }
    if (run.cycles < 2 * run.step) {
        std::fprintf(stderr, "%s: --cycles is at least two steps\n", argv[0]);
        return 2;
    }
    auto display = velmora::bench::start_scene_display("webview_churn_bench");
    if (!display) return 1;
    ::setenv("DISPLAY", display->display.c_str(), 1);
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) {
        std::printf("webview_churn_bench: cannot open display %s\n", display->display.c_str());
        return 1;
    }
    run.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(run.view),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 900);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.view));
    gtk_widget_show_all(window);
    g_signal_connect(run.view, "load-changed", G_CALLBACK(load_changed), &run);
    std::printf("webview_churn_bench: WebKitGTK %u.%u.%u on X display %s; %d cycles, read every %d\n",
                webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version(),
                display->display.c_str(), run.cycles, run.step);
    std::fflush(stdout);
    webkit_web_view_load_html(run.view, kPage, nullptr);
    gtk_main();
    gtk_widget_destroy(window);
    if (!run.error.empty()) {
        std::printf("webview_churn_bench: NOT MEASURED: %s\n", run.error.c_str());
        return 1;
    }
    // After the first reading, which still holds the page's start.
    const double per_cycle = velmora::bench::slope({run.readings.begin() + 1, run.readings.end()});
    std::printf("\nthe web engine's own growth (reference, no target)\n  per cycle: %.1f kB\n  over 200 cycles: %.2f MB\n",
                per_cycle, per_cycle * 200 / 1024);
    return 0;
}
