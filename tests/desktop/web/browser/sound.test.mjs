// The session view's sound in Chromium: packets of the engine's encoder (the unit
// tests' file, kept true by the engine's tests) decoded and played on a real Web
// Audio context at 24 kHz, heard by an analyser on the graph; and the pulls end
// when sound is switched off.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { launchBrowser, ROOT } from "./shell.mjs";
import { soundPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const vectors = JSON.parse(readFileSync(`${ROOT}tests/desktop/web/unit/session/sound-packets.json`, "utf8"));

describe("sound in Chromium", () => {
  it("plays the Host's tone on a 24 kHz context, and stops pulling when switched off", async () => {
    const { page, problems, close } = await soundPage(browser);
    try {
      await page.mouse.click(5, 5);
      const result = await page.evaluate(async (tone) => {
        const { SoundPlayer, SoundStream, openAudioContext } = window.VelmoraSound;
        const context = openAudioContext();
        const analyser = context.createAnalyser();
        analyser.fftSize = 2048;
        analyser.connect(context.destination);
        const packet = Uint8Array.from(tone.match(/../g), (h) => parseInt(h, 16));
        let sequence = 0;
        const record = () => {
          // Each reply one record: the packet with its sequence moved on.
          const p = Uint8Array.from(packet);
          new DataView(p.buffer).setUint32(2, sequence++, true);
          const out = new Uint8Array(p.length + 2);
          out[0] = p.length & 255, out[1] = p.length >> 8;
          out.set(p, 2);
          return out;
        };
        let pulls = 0;
        const stream = new SoundStream("s1", new SoundPlayer(context, analyser), {
          invokeBytes: async () => { pulls++; await new Promise((r) => setTimeout(r, 35)); return record(); },
          sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
          target: document,
        });
        const running = stream.start();
        let peak = 0;
        const samples = new Float32Array(analyser.fftSize);
        for (let i = 0; i < 40; i++) {
          await new Promise((r) => setTimeout(r, 25));
          analyser.getFloatTimeDomainData(samples);
          for (const s of samples) peak = Math.max(peak, Math.abs(s));
        }
        const rate = context.sampleRate;
        stream.stop();
        await running;
        const stoppedAt = pulls;
        await new Promise((r) => setTimeout(r, 300));
        return { peak, rate, pullsAfterStop: pulls - stoppedAt, state: context.state };
      }, vectors.packets[0].packet);
      assert.equal(result.rate, 24000);
      assert.ok(result.peak > 0.1, `peak ${result.peak}`);
      assert.equal(result.pullsAfterStop, 0);
      assert.equal(result.state, "closed");
      assert.deepEqual(problems, []);
    } finally {
      await close();
    }
  });
});
