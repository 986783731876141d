// The renderer's picture module in the program's own webview (WebKitGTK on its own Xvfb), loaded
// from the built front-end as the page loads it: through the ipc scheme, under the page policy.
// Its colours against the webview's own drawing of the same I420 pictures, and what the policy
// lets the page do besides.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/app/app.hpp"
#include "tests/desktop/app/webview_fixture.hpp"
#include "tests/platform/support/xvfb_suite.hpp"

namespace velmora::desktop {
namespace {

std::filesystem::path front_end() { return std::filesystem::path(VELMORA_SOURCE_DIR) / "desktop/web/dist"; }

// The built module's address among the front-end's files, or empty.
std::string module_path(const std::string& build) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(front_end() / "assets", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("picture-" + build + "-") && name.ends_with(".wasm")) return "/assets/" + name;
    }
    return {};
}

class PictureModuleShell : public WebviewShell {
protected:
    void SetUp() override {
        if (module_path("simd").empty())
            GTEST_SKIP() << "the front-end is not built (scripts/web.sh builds desktop/web/dist)";
        WebviewShell::SetUp();
    }
    void configure(AppOptions& options) override {
        auto table = assets::AssetTable::from_folder(front_end());
        ASSERT_TRUE(table) << table.error().chain();
        options.assets = std::move(*table);
        options.front_end_built = true;
    }
    std::string loaded_condition() const override {
        return "document.readyState === 'complete' && location.href !== 'about:blank' && !!window.__VELMORA__";
    }
};

// In the page: the module fetched through the ipc scheme and compiled; pictures of each size and
// matrix converted whole by it and drawn by the webview from a VideoFrame of the same planes;
// answers the largest difference of any colour channel, per case.
constexpr const char* kCompare = R"JS(
const bytes = await (await fetch('ipc://localhost' + MODULE)).arrayBuffer();
const { instance } = await WebAssembly.instantiate(bytes, {});
const e = instance.exports;
const out = [];
for (const [w, h, matrix, full] of [[64, 48, 'smpte170m', false], [37, 23, 'smpte170m', false], [64, 48, 'bt709', false],
                                    [45, 33, 'bt709', false]]) {
  const cw = (w + 1) >> 1, ch = (h + 1) >> 1;
  // Blocks of 8 x 8 pixels in colours of every kind, and a gradient band, as the decoder gives them.
  const planes = new Uint8Array(w * h + 2 * cw * ch);
  const Y = planes.subarray(0, w * h), U = planes.subarray(w * h, w * h + cw * ch), V = planes.subarray(w * h + cw * ch);
  for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) Y[j * w + i] = 16 + (((i >> 3) * 37 + (j >> 3) * 71) % 220);
  for (let j = 0; j < ch; j++) for (let i = 0; i < cw; i++) {
    U[j * cw + i] = 16 + (((i >> 2) * 53 + (j >> 2) * 29) % 225);
    V[j * cw + i] = 16 + (((i >> 2) * 19 + (j >> 2) * 83) % 225);
  }
  const base = (e.heap_base() + 15) & ~15, rgba = base + planes.length + 16;
  const need = rgba + w * h * 4;
  if (need > e.memory.buffer.byteLength) e.memory.grow(Math.ceil((need - e.memory.buffer.byteLength) / 65536));
  new Uint8Array(e.memory.buffer, base, planes.length).set(planes);
  const kr = matrix === 'bt709' ? 0.2126 : 0.299, kb = matrix === 'bt709' ? 0.0722 : 0.114, kg = 1 - kr - kb;
  const ys = full ? 1 : 255 / 219, cs = full ? 1 : 255 / 224;
  const split = (c) => { const whole = c >= 0 ? Math.floor(c) : 0; return [whole, Math.min(32767, Math.round((c - whole) * 32768))]; };
  e.set_matrix(full ? 0 : 16, ...split(ys), ...split(cs * 2 * (1 - kr)), ...split(-cs * 2 * (1 - kb) * kb / kg),
               ...split(-cs * 2 * (1 - kr) * kr / kg), ...split(cs * 2 * (1 - kb)));
  e.convert(base, w, base + w * h, base + w * h + cw * ch, cw, rgba, w * 4, 0, 0, w, h);
  const ours = new Uint8Array(e.memory.buffer, rgba, w * h * 4);
  const frame = new VideoFrame(planes, { format: 'I420', codedWidth: w, codedHeight: h, timestamp: 0,
    colorSpace: { matrix, fullRange: full } });
  const canvas = document.createElement('canvas');
  canvas.width = w; canvas.height = h;
  const context = canvas.getContext('2d', { alpha: false });
  context.drawImage(frame, 0, 0);
  frame.close();
  const theirs = context.getImageData(0, 0, w, h).data;
  // Inside the blocks: where the chroma changes, the webview may blend neighbouring samples.
  let worst = 0;
  for (let j = 0; j < h; j++) for (let i = 0; i < w; i++) {
    if ((i & 7) === 0 || (i & 7) === 7 || (j & 7) === 0 || (j & 7) === 7) continue;
    for (let c = 0; c < 3; c++) worst = Math.max(worst, Math.abs(ours[(j * w + i) * 4 + c] - theirs[(j * w + i) * 4 + c]));
  }
  out.push(`${w}x${h} ${matrix}: ${worst}`);
}
return out.join('; ');
)JS";

// WebKitGTK's own drawing of an I420 VideoFrame is not exact BT.601 or BT.709: here it runs 2 to 5
// levels below the exact colours (at Y, U, V = 16, 16, 16 its green is 131 where BT.601 gives
// 135, at 161, 151, 137 it gives 180, 148, 212 for 183, 153, 215), whichever colour space the
// frame names. The module stays within 1 of the exact colours (the unit tests), so it is held
// here to the webview's drawing within 6: what this webview's own error leaves.
constexpr int kWebviewDrawingError = 6;

TEST_F(PictureModuleShell, ColoursAreWithinTheWebviewsOwnErrorOfItsDrawing) {
    for (const std::string build : {"simd", "plain"}) {
        std::string body = kCompare;
        body.replace(body.find("MODULE"), 6, "'" + module_path(build) + "'");
        const auto answer = page("main", body);
        ASSERT_TRUE(answer) << build << ": " << answer.error().message();
        // Each case's worst difference.
        std::string text = *answer;
        SCOPED_TRACE(build + ": " + text);
        int cases = 0;
        for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 2)) {
            ++cases;
            EXPECT_LE(std::stoi(text.substr(at + 2)), kWebviewDrawingError);
        }
        EXPECT_EQ(cases, 4);
    }
}

TEST_F(PictureModuleShell, ThePolicyLetsThePageCompileItsModuleAndNothingElseRun) {
    EXPECT_EQ(invoke("main", "fetch('ipc://localhost" + module_path("simd") +
                                 "').then(r => r.arrayBuffer()).then(b => WebAssembly.compile(b)).then(() => 'compiled')"),
              R"({"ok":"compiled"})");
    // Strings are not evaluated, and no script comes from elsewhere.
    EXPECT_NE(invoke("main", "Promise.resolve().then(() => eval('1 + 1'))").find("error"), std::string::npos);
    EXPECT_NE(invoke("main", "Promise.resolve().then(() => new Function('return 2')())").find("error"), std::string::npos);
    // The ipc scheme hands out the front-end's modules only, not its other files.
    EXPECT_EQ(invoke("main", "fetch('ipc://localhost/assets/nothing.wasm').then(r => r.status)"), R"({"ok":404})");
    EXPECT_NE(invoke("main", "fetch('ipc://localhost/index.html').then(r => r.status)"), R"({"ok":200})");
}

}  // namespace
}  // namespace velmora::desktop
