// The session view's input for Hosts of other kinds, in Chromium on a stand-in of the native side
// that records every command: a phone's buttons and swipes reach it as key and pointer commands
// and "Point" marks its screen without control; Ctrl on a Windows keyboard is the Mac's Command
// or its Control as the toolbar's toggle says; a Windows shortcut's failure is the status line;
// and "Enroll this PC" posts its request for the chosen client.
import { after, before, describe, it } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, SHOTS } from "./shell.mjs";
import { viewPage } from "./session-pages.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const SESSION = { id: "s1", name: "Reception PC", control: true, autoReconnect: false };
const ready = (more) => ({
  type: "ready", ceiling: 3, controlling: true, transport: "Relay", encoder: "H.264",
  screens: [{ name: "DISPLAY1", width: 640, height: 360, x: 0, y: 0 }], features: ["video2", "keyScan", "text", "control"], ...more,
});

async function open(events, replies = {}, more = {}) {
  const { page, problems, close } = await viewPage(browser);
  await page.addStyleTag({ content: ".live-stage { flex: none; width: 800px; height: 500px; }" });
  await page.evaluate(([events, replies, session, more]) => {
    const p = window.viewPage;
    p.replies = { session_view: { events }, keyboard_platform: { macKeyboard: false }, capture_keys: true, ...replies };
    p.mount(session, more);
  }, [events, replies, SESSION, more]);
  const commands = () => page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "send_command").map((c) => c.args.command));
  const input = async (type) => (await commands()).filter((c) => c.type === type);
  const more_ = async () => {
    await page.getByRole("button", { name: "More" }).click();
    return page.getByRole("menu", { name: "More session controls" });
  };
  const status = page.locator(".live-status [aria-live]");
  await page.locator(".session-toolbar").waitFor();
  return { page, problems, close, commands, input, more: more_, status };
}

const swipe = (from, to) => [
  { type: "pointer", ...from, button: 1, down: true },
  ...[1, 2, 3, 4, 5, 6, 7].map((k) => ({
    type: "pointer", x: Math.round(from.x + ((to.x - from.x) * k) / 8), y: Math.round(from.y + ((to.y - from.y) * k) / 8), button: 0, down: false,
  })),
  { type: "pointer", ...to, button: 1, down: false },
];

describe("the session view with a phone, a Mac and a console that enrolls", () => {
  it("offers a phone's buttons instead of the Windows keys, sends them as keys and swipes, and points without control", async () => {
    const phone = ready({ screens: [{ name: "Phone screen", width: 1080, height: 2340, x: 0, y: 0 }], features: ["video2", "control", "annotate"] });
    const s = await open([phone]);
    try {
      let menu = await s.more();
      const buttons = menu.getByRole("group", { name: "Phone buttons" });
      assert.equal(await buttons.getAttribute("class"), "menu-group phone-buttons");
      assert.equal(await menu.getByRole("group", { name: "Windows keys" }).count(), 0);
      assert.deepEqual(await buttons.getByRole("menuitem").allTextContents(),
        ["Back", "Home", "Recents", "Notifications", "Quick settings", "Swipe up", "Swipe down", "Swipe left", "Swipe right"]);
      await s.page.screenshot({ path: `${SHOTS}/session-phone-buttons.png` });
      for (const label of ["Back", "Home", "Recents"]) {
        await buttons.getByRole("menuitem", { name: label }).click();
        menu = await s.more();
      }
      const keys = (await s.input("key")).map((k) => [k.code, k.down]);
      assert.deepEqual(keys, [[27, true], [27, false], [91, true], [91, false], [93, true], [93, false]]);

      await menu.getByRole("menuitem", { name: "Swipe up" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.filter((c) => c.args.command?.type === "pointer").length === 9);
      assert.deepEqual(await s.input("pointer"), swipe({ x: 32768, y: 55705 }, { x: 32768, y: 9830 }));

      // Quick settings pulls the shade down twice; another swipe asked meanwhile does nothing.
      menu = await s.more();
      await menu.getByRole("menuitem", { name: "Quick settings" }).click();
      menu = await s.more();
      await menu.getByRole("menuitem", { name: "Swipe left" }).click();
      await s.page.waitForFunction(() => window.viewPage.calls.filter((c) => c.args.command?.type === "pointer").length >= 27);
      // A swipe let through would have pressed at once, among the shade's moves.
      const shade = swipe({ x: 32768, y: 0 }, { x: 32768, y: 55705 });
      assert.deepEqual((await s.input("pointer")).slice(9, 27), [...shade, ...shade]);

      // Out of control the buttons wait; pointing needs only the picture.
      await s.page.evaluate(() => window.viewPage.deliver("session-event", { sessionId: "s1", event: { type: "controlState", controlling: false } }));
      await s.page.locator(".session-toolbar .pill", { hasText: "View only" }).waitFor();
      menu = await s.more();
      assert.equal(await menu.getByRole("group", { name: "Phone buttons" }).getByRole("menuitem", { name: "Back" }).isDisabled(), true);
      const point = menu.getByRole("menuitemcheckbox", { name: "Point" });
      assert.equal(await point.getAttribute("title"),
        "Point at the phone's screen: a red dot shows the person where your pointer is, without tapping anything. On an iPhone or iPad they see it in a small floating window they open in the app.");
      await point.click();
      await s.page.getByText("Pointing: the person sees a red dot, nothing is tapped — Esc to stop").waitFor();
      assert.equal(await s.page.getByRole("group", { name: "Annotation tools" }).count(), 0, "a phone has no pen");
      menu = await s.more();
      assert.equal(await menu.getByRole("menuitemcheckbox", { name: "Point" }).getAttribute("title"), "Stop pointing (Esc). The red dot goes from the phone.");
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("sends Ctrl on a Windows keyboard as the Mac's Command or as its Control, as the stored toggle says", async () => {
    const s = await open([ready({ commandKey: true })]);
    try {
      const stage = s.page.locator(".live-stage");
      const toggle = s.page.getByRole("button", { name: "Ctrl is ⌘ Command" });
      await toggle.waitFor();
      assert.equal(await toggle.getAttribute("aria-pressed"), "true");
      assert.equal(await toggle.getAttribute("title"), "Ctrl acts as Command on the Mac, so Ctrl+C and Ctrl+V work as on a PC. Turn this off to send the Mac's real Control key.");
      await s.page.locator(".keyboard-hint").getByText(/ · Ctrl acts as ⌘ on the Mac$/).waitFor();
      const copy = async () => {
        const before = (await s.input("key")).length;
        await stage.focus();
        await s.page.keyboard.press("Control+KeyC");
        await s.page.waitForFunction((n) => window.viewPage.calls.filter((c) => c.args.command?.type === "key").length >= n + 4, before);
        return (await s.input("key")).slice(before).map((k) => [k.code, k.down]);
      };
      assert.deepEqual(await copy(), [[91, true], [67, true], [67, false], [91, false]], "Ctrl+C is Command+C on the Mac");

      await toggle.click();
      const off = s.page.getByRole("button", { name: "Ctrl is Control" });
      assert.equal(await off.getAttribute("aria-pressed"), "false");
      assert.equal(await off.getAttribute("title"), "Ctrl is the Mac's real Control key. Turn this on for Ctrl to act as Command.");
      assert.equal(await s.page.evaluate(() => localStorage.getItem("tarnis.ctrlAsCommand")), "off");
      assert.equal(await s.page.evaluate(() => document.activeElement?.classList.contains("live-stage")), true, "the picture has the keyboard again");
      assert.doesNotMatch(await s.page.locator(".keyboard-hint").textContent(), /Ctrl acts as ⌘/);
      assert.deepEqual(await copy(), [[17, true], [67, true], [67, false], [17, false]], "Ctrl+C is the Mac's Control+C");
      await s.page.screenshot({ path: `${SHOTS}/session-mac-control.png` });

      // The next view reads the stored choice.
      await s.page.evaluate((session) => window.viewPage.mount({ ...session, id: "s2" }), SESSION);
      await s.page.getByRole("button", { name: "Ctrl is Control" }).waitFor();
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });

  it("shows a Mac keyboard no toggle", async () => {
    const s = await open([ready({ commandKey: true })], { keyboard_platform: { macKeyboard: true } });
    try {
      await s.page.locator(".keyboard-hint").getByText(/⌘ acts as Ctrl; the Windows key is in Windows keys/).waitFor();
      assert.equal(await s.page.getByRole("button", { name: /^Ctrl is / }).count(), 0);
    } finally {
      await s.close();
    }
  });

  it("says why a Windows shortcut failed, and asks the PC to join a client that may take it", async () => {
    const clients = [
      { id: "c-acme", name: "Acme", mode: "Unattended" }, { id: "c-bolt", name: "Bolt", mode: "AskFirst" },
      { id: "c-held", name: "Held", mode: "Unattended", stopped: true }, { id: "c-off", name: "Closed", mode: "Off" },
    ];
    const s = await open([ready()], { api_request: {} }, { clients, mayEnrol: true });
    try {
      await s.page.evaluate(() => { window.viewPage.failures.send_shortcut = "Input queue is busy"; });
      let menu = await s.more();
      const keys = menu.getByRole("group", { name: "Windows keys" });
      assert.equal(await keys.getByRole("menuitem").count(), 10);
      assert.equal(await keys.getByRole("menuitem", { name: "Escape" }).getAttribute("title"), "Send a Windows shortcut to the remote PC");
      await keys.getByRole("menuitem", { name: "Escape" }).click();
      await s.status.getByText("Input queue is busy").waitFor();
      assert.deepEqual(await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "send_shortcut").map((c) => c.args)),
        [{ id: "s1", shortcut: "escape" }]);

      menu = await s.more();
      const enrol = menu.getByRole("menuitem", { name: "Enroll this PC" });
      assert.equal(await enrol.getAttribute("class"), "primary");
      await enrol.click();
      const dialog = s.page.getByRole("dialog", { name: "Enroll this PC" });
      assert.deepEqual(await dialog.getByLabel("Client").locator("option").allTextContents(),
        ["Choose a client", "Acme · Unattended access", "Bolt · Ask before connecting"]);
      // A click beside the dialog leaves it open.
      await s.page.mouse.click(5, 5);
      assert.equal(await dialog.count(), 1);
      await dialog.getByLabel("Client").selectOption("c-bolt");
      await dialog.getByRole("button", { name: "Request enrollment approval" }).click();
      await dialog.waitFor({ state: "detached" });
      await s.status.getByText("Enrollment requested. The local user must approve; reconnect from Devices after enrollment.").waitFor();
      const posts = await s.page.evaluate(() => window.viewPage.calls.filter((c) => c.command === "api_request" && c.args.method === "POST").map((c) => c.args));
      assert.deepEqual(posts, [{ path: "/v1/remote/sessions/s1/enrollment", method: "POST", body: { clientId: "c-bolt" } }]);

      // A view whose console may not enroll offers nothing of it.
      await s.page.evaluate((session) => window.viewPage.mount({ ...session, id: "s2" }), SESSION);
      menu = await s.more();
      assert.equal(await menu.getByRole("menuitem", { name: "Enroll this PC" }).count(), 0);
      assert.deepEqual(s.problems, []);
    } finally {
      await s.close();
    }
  });
});
