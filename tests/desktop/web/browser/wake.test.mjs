// The device details' Wake up on the development server's website: an offline PC woken through
// another PC of its client online on its network, whose next heartbeat answer carries the signed
// wake request; and the reason shown when no PC can wake one.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, makeTestCa, openWebsite, passwordAndCode, SHOTS, startDevServer } from "./shell.mjs";

let browser, ca, server;
const WAKER = "host-waker";
const ASLEEP = "host-asleep";
const UNKNOWN = "host-no-adapter";

before(async () => {
  browser = await launchBrowser(); ca = makeTestCa();
  server = await startDevServer(ca, { hostId: WAKER, moreHosts: [ASLEEP, UNKNOWN] });
  await server.heartbeat(WAKER);
  await server.inventory(WAKER, "FRONT-DESK", { wake: [{ ipv4: "192.168.40.10", mac: "02-00-5E-00-40-10", prefix: 24 }] });
  // Never heard from since: offline, known only by what their inventories said.
  await server.inventory(ASLEEP, "BACK-OFFICE", { wake: [{ ipv4: "192.168.40.77", mac: "02-00-5E-00-40-77", prefix: 24 }] });
  await server.inventory(UNKNOWN, "STOREROOM");
});
after(async () => { await server?.close(); await browser?.close(); ca?.remove(); });

const payload = (envelope) => JSON.parse(Buffer.from(JSON.parse(envelope).payload, "base64").toString("utf8"));

describe("waking a PC", () => {
  it("wakes an offline PC through its neighbour, and says why another cannot be woken", async () => {
    const { page } = await openWebsite(browser, server);
    await page.getByRole("button", { name: "Admin login" }).click();
    await passwordAndCode(page, server);

    await page.getByRole("button", { name: "BACK-OFFICE", exact: true }).click();
    const details = page.getByRole("complementary", { name: "Details of BACK-OFFICE" });
    const button = details.getByRole("button", { name: "Wake up" });
    assert.equal(await button.getAttribute("title"), "Another PC of this client, online on the same network, sends the Wake-on-LAN packet");
    await button.click();
    await page.getByText("Wake-up sent through FRONT-DESK. BACK-OFFICE shows as online once Windows has started, if its network adapter allows Wake-on-LAN.").waitFor();
    await page.screenshot({ path: `${SHOTS}/wake-sent.png`, fullPage: false });

    // The neighbour's next heartbeat carries the request, signed for it, naming the sleeping PC.
    const { wakes = [] } = await server.heartbeat(WAKER);
    assert.equal(wakes.length, 1);
    const wake = payload(wakes[0]);
    assert.equal(wake.purpose, "olvenar-wake");
    assert.equal(wake.hostId, WAKER);
    assert.equal(wake.targetId, ASLEEP);
    assert.deepEqual(wake.macs, ["02-00-5E-00-40-77"]);
    assert.match(wake.id, /^[0-9a-f]{32}$/);
    assert.ok(wake.expiresAt <= Math.floor(Date.now() / 1000) + 90);

    await page.getByRole("button", { name: "STOREROOM", exact: true }).click();
    await page.getByRole("complementary", { name: "Details of STOREROOM" }).getByRole("button", { name: "Wake up" }).click();
    await page.getByText("STOREROOM could not be woken: This PC has not reported a MAC address to wake it by").waitFor();
    assert.equal((await server.heartbeat(WAKER)).wakes, undefined);
  });
});
