import { describe, expect, it } from "vitest";
import { overlayLines, type OverlayInput } from "../../../../../desktop/web/src/lib/session/statsOverlay";

const base: OverlayInput = {
  maxFps: 60, quality: "auto", frameLabel: "", ready: true, hostEncoder: "x264", transport: "Relay + Noise", screens: [0], video2: true,
};
const stats = { fps: 58, mbps: 3.456, dropped: 0, hostFps: 0, scale: 100 };

describe("the stream statistics overlay", () => {
  it("before ready waits for the Host; before the first frame names the Host's encoder", () => {
    expect(overlayLines({ ...base, ready: false })).toEqual([
      "0 fps", "0.00 Mbps", "Latency not reported by this Host", "Waiting for host", "Relay + Noise", "Screen 1 · Quality: Auto",
    ]);
    expect(overlayLines(base)[3]).toBe("x264");
    expect(overlayLines({ ...base, hostEncoder: "" })[3]).toBe("Unknown encoder");
  });

  it("names the decoder path of the last frame drawn and the Host's figures", () => {
    const lines = overlayLines({
      ...base, maxFps: 30, quality: "sharp", frameLabel: "H.264 (software encoder)",
      stats: { ...stats, hostFps: 30, targetMbps: 4.25, rttMs: 23, width: 1920, height: 1080, scale: 75, dropped: 3, encoder: "x264 \u202eultrafast" },
    });
    expect(lines).toEqual([
      "58 fps (Host 30, max 30)", "3.46 Mbps · target 4.3", "Latency 23 ms round trip", "1920 × 1080 (75 %) · 3 dropped",
      "H.264 (software encoder) · x264 ultrafast", "Relay + Noise", "Screen 1 · Sharp (clarity)",
    ]);
  });

  it.each([
    [{ ...stats }, undefined],
    [{ ...stats, dropped: 2 }, "2 dropped"],
    [{ ...stats, width: 800, height: 600 }, "800 × 600"],
    [{ ...stats, width: 800, height: 600, scale: 100 }, "800 × 600"],
  ])("the size and drop line %#", (s, line) => {
    const lines = overlayLines({ ...base, stats: s, frameLabel: "JPEG (software)" });
    expect(lines.length).toBe(line === undefined ? 6 : 7);
    if (line !== undefined) expect(lines[3]).toBe(line);
  });

  it("several screens say whose figures they are; a Host without video2 shows no quality", () => {
    expect(overlayLines({ ...base, screens: [1, 0] }).at(-1)).toBe("Screens 2, 1 · statistics for Screen 2 · Quality: Auto");
    expect(overlayLines({ ...base, screens: [2], video2: false }).at(-1)).toBe("Screen 3");
  });
});
