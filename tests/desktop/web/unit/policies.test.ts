import { describe, expect, it } from "vitest";
import {
  aiBody, aiForm, aiKeyPlaceholder, aiProblem, cleanupBody, commandsMoved, commandsTaken, commandValues, daysValue, GUID_PROBLEM,
  isCommandSettingsChanged, microsoftBody, microsoftProblem, notEnrolledHint, permissionBoxes, permissionMask, pickPermission, policyForm,
  readAi, readHostCleanup, readMicrosoft, readSigninScreen, removeAlert, removedNotice, saveFailureText, savePlan, secretText,
  signinScreenBody, signinScreenFailure, signinScreenOffered, signinScreenPermissions, signinScreenPlace, snapshotOf, stopNotice, switchProvider, turnBackOnLabel, turnedBackOnText, withMode, type AiSettings, type PolicyForm,
} from "../../../../desktop/web/src/lib/policies";

describe("permissions", () => {
  it.each([
    ["", 1], [undefined, 1], [null, 1], [42, 1], ["View", 1], ["View,Input", 3], ["Input, FilesWrite", 34],
    ["View,Input,ClipboardRead,ClipboardWrite,FilesRead,FilesWrite,Elevate", 127], ["View,SigninScreen", 129], ["View,Bogus", 1], [" , ", 1],
  ])("the names %j are the mask %i", (names, mask) => { expect(permissionMask(names)).toBe(mask); });

  it.each([
    [127, 2, false, 125], [1, 64, true, 65], [2, 2, false, 1], [0, 4, true, 5],
  ])("from %i, box %i set %s gives %i (View kept)", (value, bit, on, out) => { expect(pickPermission(value, bit, on)).toBe(out); });

  it("unticking every permission still leaves View", () => {
    let v = 127;
    for (const b of permissionBoxes(v, 127, "Allow")) v = pickPermission(v, b.bit, false);
    expect(v).toBe(1);
  });

  it("labels, disables and hides the boxes by the allowed mask", () => {
    const boxes = permissionBoxes(255, 63, "Allow");
    expect(boxes.map((b) => b.bit)).toEqual([2, 4, 8, 16, 32, 64]);
    expect(boxes[0]).toEqual({ bit: 2, label: "Allow keyboard and mouse control", checked: true, disabled: false });
    expect(boxes[5]).toEqual({ bit: 64, label: "Allow elevated applications and secure desktop — unavailable for this Host", checked: false, disabled: true });
    expect(permissionBoxes(1, 255).at(-1)).toEqual({ bit: 128, label: "Request the Windows sign-in screen", checked: false, disabled: false });
  });
});

describe("the policy form", () => {
  it.each([
    [{}, { mode: "AskFirst", permissions: 1, relayOnly: false, passwordOff: false, restart: true, commandsAllowed: true, commandNotice: "auto", shellHistoryAllowed: null }],
    [{ mode: "Unattended", permissions: "View,Input", relayOnly: true, passwordOff: true, restartOff: true, commandsAllowed: false, commandNotice: "never", shellHistoryAllowed: false },
      { mode: "Unattended", permissions: 3, relayOnly: true, passwordOff: true, restart: false, commandsAllowed: false, commandNotice: "never", shellHistoryAllowed: false }],
    [{ mode: "Sideways", relayOnly: "yes", restartOff: 1, commandsAllowed: 0, commandNotice: 5, shellHistoryAllowed: "true" },
      { mode: "AskFirst", permissions: 1, relayOnly: false, passwordOff: false, restart: true, commandsAllowed: true, commandNotice: "auto", shellHistoryAllowed: null }],
  ])("a client %j opens as %j", (client, form) => { expect(policyForm(client)).toEqual(form); });

  it("takes malformed answers as the defaults", () => {
    for (const v of [null, undefined, 7, "x", [], [{ mode: "Off" }]]) expect(policyForm(v).mode).toBe("AskFirst");
  });

  it.each([["AskFirst", 131, 3], ["Off", 255, 127], ["Unattended", 131, 131]] as const)(
    "switching to %s takes %i to %i", (mode, before, after) => {
      expect(withMode({ ...policyForm({}), permissions: before }, mode).permissions).toBe(after);
    });

  const pc = { clientId: "c", installed: true, platform: "windows" };
  it.each([
    [true, "Unattended", [pc], true],
    [false, "Unattended", [pc], false],
    [true, "AskFirst", [pc], false],
    [true, "Unattended", [{ ...pc, clientId: "d" }], false],
    [true, "Unattended", [{ ...pc, pendingEnrollment: true }], false],
    [true, "Unattended", [{ ...pc, pellwin: true }], false],
    [true, "Unattended", [{ ...pc, platform: "macos" }], false],
    [true, "Unattended", [{ ...pc, installed: false }], false],
    [true, "Unattended", [{ ...pc, platform: "macos" }, pc], true],
  ] as const)("sign-in screen offered (org %s, %s, %j): %s", (org, mode, pcs, offered) => {
    expect(signinScreenOffered(org, mode, "c", [...pcs])).toBe(offered);
  });

  it.each([[0, ""], [1, " 1 PC here is not enrolled yet."], [3, " 3 PCs here are not enrolled yet."]])(
    "%i pending PCs: %j", (n, t) => { expect(notEnrolledHint(n)).toBe(t); });
});

describe("which update a save sends", () => {
  const base: PolicyForm = { ...policyForm({ mode: "Unattended", permissions: "View,Input", commandNotice: "auto" }), shellHistoryAllowed: false };
  const snap = snapshotOf(base);
  const plan = (change: Partial<PolicyForm>, o = { commandsEnabled: true, signinOffered: false }, s: typeof snap | null = snap) =>
    savePlan("c 1", { ...base, ...change }, s, o);

  it("sends nothing when nothing changed", () => {
    expect(plan({}).request).toBeUndefined();
  });
  it("sends only the commands when only the notice changed", () => {
    expect(plan({ commandNotice: "always" }).request).toEqual({
      method: "PUT", path: "/v1/clients/c%201/commands",
      body: { notice: "always", expected: { allowed: true, notice: "auto", shellHistory: false } },
    });
  });
  it("sends the capabilities alone when only the access changed", () => {
    expect(plan({ relayOnly: true }).request).toEqual({
      method: "PUT", path: "/v1/clients/c%201/capabilities",
      body: { mode: "Unattended", permissions: 3, relayOnly: true, passwordOff: false, restart: true },
    });
  });
  it("puts the command settings inside the capabilities when both changed", () => {
    const r = plan({ permissions: 1, commandsAllowed: false, shellHistoryAllowed: true });
    expect(r.request?.path).toBe("/v1/clients/c%201/capabilities");
    expect(r.request?.body.commands).toEqual({ allowed: false, shellHistory: true, expected: { allowed: true, notice: "auto", shellHistory: false } });
  });
  it("sends the sign-in screen flag only when it is offered", () => {
    expect(plan({ permissions: 131 }, { commandsEnabled: true, signinOffered: true }).request?.body.signinScreen).toBe(true);
    expect(plan({ permissions: 3, relayOnly: true }, { commandsEnabled: true, signinOffered: true }).request?.body.signinScreen).toBe(false);
    expect("signinScreen" in (plan({ permissions: 131 }).request?.body ?? {})).toBe(false);
  });
  it("leaves the command settings alone when commands are not enabled", () => {
    expect(plan({ commandNotice: "never" }, { commandsEnabled: false, signinOffered: false }).request).toBeUndefined();
  });
  it("without a snapshot sends everything and no expected values", () => {
    const r = plan({}, { commandsEnabled: true, signinOffered: false }, null);
    expect(r.request?.path).toBe("/v1/clients/c%201/capabilities");
    expect(r.request?.body.commands).toEqual({ allowed: true, notice: "auto", shellHistory: false });
  });
  it("leaves shell history out of expected when the snapshot had none", () => {
    const s = snapshotOf({ ...base, shellHistoryAllowed: null });
    const r = savePlan("c", { ...base, shellHistoryAllowed: null, commandsAllowed: false }, s, { commandsEnabled: true, signinOffered: false });
    expect(r.request?.body).toEqual({ allowed: false, expected: { allowed: true, notice: "auto" } });
  });

  it("tells when another administrator moved the command values", () => {
    expect(commandsMoved(commandValues({ commandNotice: "never" }), snap.command)).toBe(true);
    expect(commandsMoved(commandValues({ shellHistoryAllowed: false }), snap.command)).toBe(false);
  });
  it.each([
    [{ commandsAllowed: false }, { allowed: false }, true],
    [{}, { allowed: false }, false],
    [{ commandNotice: "always" }, { notice: "always" }, true],
    [{ shellHistoryAllowed: true }, { shellHistory: true }, true],
    [null, { shellHistory: true }, false],
  ] as const)("a returned client %j carries %j: %s", (returned, sent, taken) => { expect(commandsTaken(returned, sent)).toBe(taken); });

  it.each([
    ["Server said no...  ", false, "The settings were not saved: Server said no. Try again."],
    ["Conflict", true, "The command settings were not saved: Conflict. Try again."],
  ])("failure %j (commands only %s)", (e, only, t) => { expect(saveFailureText(e, only)).toBe(t); });
  it("knows the conflict by its code or its message", () => {
    expect(isCommandSettingsChanged({ code: "command_settings_changed" })).toBe(true);
    expect(isCommandSettingsChanged(new Error("command_settings_changed: x"))).toBe(true);
    expect(isCommandSettingsChanged(new Error("nope"))).toBe(false);
    expect(isCommandSettingsChanged(null)).toBe(false);
  });
});

describe("stop and remove texts", () => {
  it.each([
    ["all", "Remote access stopped for all clients. Resume it from the client's policy when ready."],
    [{ name: "Acme" }, "Remote access stopped for Acme. Resume it from the client's policy when ready."],
    [{}, "Remote access stopped for the selected client. Resume it from the client's policy when ready."],
  ] as const)("stop %j", (t, s) => { expect(stopNotice(t)).toBe(s); });
  it.each([
    [0, "Acme and its access policy will be removed. It has no PCs. This cannot be undone."],
    [1, "Acme and its access policy will be removed. Its 1 PC will be disconnected now and revoked. This cannot be undone."],
    [2, "Acme and its access policy will be removed. Its 2 PCs will be disconnected now and revoked. This cannot be undone."],
  ])("remove with %i PCs", (n, t) => { expect(removeAlert("Acme", n)).toBe(t); });
  it.each([
    [2, "Acme was removed and 2 PCs were revoked."], [1, "Acme was removed and 1 PC was revoked."], [0, "Acme was removed."],
    [undefined, "Acme was removed."], ["2", "Acme was removed."], [-1, "Acme was removed."], [1.5, "Acme was removed."],
  ])("removed with revokedHosts %j", (n, t) => { expect(removedNotice("Acme", n)).toBe(t); });
});

describe("sign-in screen settings", () => {
  it.each([
    [{ enabled: true, eligibleClients: 2 }, { enabled: true, eligibleClients: 2 }],
    [{ enabled: "true", eligibleClients: "2" }, { enabled: false, eligibleClients: 0 }],
    [{}, { enabled: false, eligibleClients: 0 }], [null, { enabled: false, eligibleClients: 0 }], [[], { enabled: false, eligibleClients: 0 }],
    [{ enabled: true, eligibleClients: -3 }, { enabled: true, eligibleClients: 0 }], [{ enabled: true, eligibleClients: 1e400 }, { enabled: true, eligibleClients: 0 }],
  ])("%j reads as %j", (v, s) => { expect(readSigninScreen(v)).toEqual(s); });
  it("counts clients in the button and the status", () => {
    expect(turnBackOnLabel(1)).toBe("Turn back on for the 1 client switched off one by one");
    expect(turnBackOnLabel(3)).toBe("Turn back on for the 3 clients switched off one by one");
    expect(turnedBackOnText({ count: 2 })).toBe("Turned on sign-in screen access for 2 clients.");
    expect(turnedBackOnText({ count: 1 })).toBe("Turned on sign-in screen access for 1 client.");
    expect(turnedBackOnText(null)).toBe("Turned on sign-in screen access for 0 clients.");
  });
});

describe("sign in with Microsoft", () => {
  const g = "0f8fad5b-d9cb-469f-a165-70867728950e";
  it.each([
    [g, g.toUpperCase(), undefined], [` ${g} `, g, undefined], [g.slice(1), g, GUID_PROBLEM], [g, "", GUID_PROBLEM],
    [g.replace(/-/g, ""), g, GUID_PROBLEM], [g.replace("0", "g"), g, GUID_PROBLEM], [`${g}0`, g, GUID_PROBLEM],
  ])("directory %j and client %j: %j", (d, c, p) => { expect(microsoftProblem(d, c)).toBe(p); });
  it("trims the IDs and sends an empty secret as null", () => {
    expect(microsoftBody({ enabled: true, directoryId: ` ${g}`, clientId: `${g} `, clientSecret: "  " }))
      .toEqual({ enabled: true, directoryId: g, clientId: g, clientSecret: null });
    expect(microsoftBody({ enabled: false, directoryId: g, clientId: g, clientSecret: " s3 " }).clientSecret).toBe("s3");
  });
  it.each([
    [{ enabled: true, source: "server", directoryId: g, secretSet: true, secretHint: "abcd", redirectUris: ["https://x/cb", 5] },
      { enabled: true, source: "server", directoryId: g, clientId: "", secretSet: true, secretHint: "abcd", updatedAt: "", updatedBy: "", redirectUris: ["https://x/cb"] }],
    [{ enabled: 1, source: 3, redirectUris: "https://x" },
      { enabled: false, source: "none", directoryId: "", clientId: "", secretSet: false, secretHint: "", updatedAt: "", updatedBy: "", redirectUris: [] }],
  ])("reads %j", (v, s) => { expect(readMicrosoft(v)).toEqual(s); });
  it("refuses answers that are not objects", () => {
    for (const v of [null, [], "x", 3, undefined]) expect(readMicrosoft(v)).toBeUndefined();
  });
  it.each([[true, "abcd", "Saved, encrypted (ends abcd)"], [true, "", "Saved, encrypted"], [false, "abcd", "Not set"]])(
    "secret set %s hint %j", (s, h, t) => { expect(secretText(s, h)).toBe(t); });
});

describe("the AI assistant", () => {
  const saved: AiSettings = readAi({ enabled: true, provider: "anthropic", model: "claude-sonnet-4-5", endpoint: "https://api.anthropic.com/", keySet: true })!;
  const form = aiForm(saved);
  it("edits with the default endpoint left empty", () => {
    expect(form).toEqual({ enabled: true, provider: "anthropic", model: "claude-sonnet-4-5", endpoint: "", includeChat: false, apiKey: "" });
    expect(aiForm({ ...saved, enabled: false, keySet: false }).enabled).toBe(true);
    expect(aiForm({ ...saved, endpoint: "https://llm.example.com" }).endpoint).toBe("https://llm.example.com");
  });
  it("replaces only a default model when the provider changes", () => {
    expect(switchProvider(form, "openai").model).toBe("");
    expect(switchProvider({ ...form, model: "my-model" }, "openai").model).toBe("my-model");
    expect(switchProvider({ ...form, provider: "openai", model: "" }, "anthropic").model).toBe("claude-sonnet-4-5");
  });
  it.each([
    [{ provider: "openai", model: " " }, false, "Name the model the OpenAI-compatible provider should use."],
    [{ model: "bad model" }, false, "The model name is 1 to 100 letters, digits and . _ : / -"],
    [{ model: "m".repeat(101) }, false, "The model name is 1 to 100 letters, digits and . _ : / -"],
    [{ model: "org/model-1.5:latest_x" }, false, undefined],
    [{ endpoint: "not a url" }, false, "The endpoint is an https:// address."],
    [{ endpoint: "http://llm.example.com" }, false, "The endpoint is an https:// address with no user name, password, query or fragment."],
    [{ endpoint: "https://llm.example.com/v1?key=1" }, false, "The endpoint is an https:// address with no user name, password, query or fragment."],
    [{ endpoint: "https://llm.example.com/#x" }, false, "The endpoint is an https:// address with no user name, password, query or fragment."],
    [{ endpoint: "https://u:p@llm.example.com" }, false, "The endpoint is an https:// address with no user name, password, query or fragment."],
    [{ endpoint: "https://llm.example.com" }, true, "Enter the API key again when you change the provider or the endpoint."],
    [{ endpoint: "https://llm.example.com", apiKey: "k" }, true, undefined],
    [{ endpoint: "https://llm.example.com" }, false, undefined],
    [{ endpoint: "https://api.anthropic.com//" }, true, undefined],
    [{ provider: "openai", model: "gpt-x" }, true, "Enter the API key again when you change the provider or the endpoint."],
    [{}, true, undefined],
  ] as const)("%j (saving %s): %j", (change, saving, problem) => {
    expect(aiProblem({ ...form, ...change }, saved, saving)).toBe(problem);
  });
  it("sends an empty endpoint and key as null, the rest trimmed", () => {
    expect(aiBody({ ...form, model: " m ", endpoint: " ", apiKey: " " })).toEqual({ enabled: true, provider: "anthropic", model: "m", endpoint: null, includeChat: false, apiKey: null });
    expect(aiBody({ ...form, endpoint: " https://e.example.com ", apiKey: " k " })).toMatchObject({ endpoint: "https://e.example.com", apiKey: "k" });
  });
  it("asks for the key again only when it no longer fits", () => {
    expect(aiKeyPlaceholder(form, saved)).toBe("Leave empty to keep the saved key");
    expect(aiKeyPlaceholder({ ...form, endpoint: "https://e.example.com" }, saved)).toBe("Paste the API key");
    expect(aiKeyPlaceholder(form, { ...saved, keySet: false })).toBe("Paste the API key");
  });
  it("refuses answers that are not objects and defaults wrong members", () => {
    for (const v of [null, [], "x"]) expect(readAi(v)).toBeUndefined();
    expect(readAi({ provider: "other", model: 3, keySet: "yes" })).toMatchObject({ provider: "anthropic", model: "", keySet: false });
  });
});

describe("PCs out of contact", () => {
  it.each([
    [{}, { enabled: false, days: 7, minDays: 7, maxDays: 365, alertDays: null, unattendedAlertDays: 0, maxAlertDays: 365, outOfContact: [] }],
    [{ enabled: true, days: 30, minDays: 14, maxDays: 90, alertDays: 5, unattendedAlertDays: 2, maxAlertDays: 60,
      outOfContact: [{ id: "h1", name: "PC-1", client: "Acme", integrated: true, lastSeen: "2026-01-01T00:00:00Z" }, { name: "no id" }, 7, null] },
    { enabled: true, days: 30, minDays: 14, maxDays: 90, alertDays: 5, unattendedAlertDays: 2, maxAlertDays: 60,
      outOfContact: [{ id: "h1", name: "PC-1", client: "Acme", integrated: true, lastSeen: "2026-01-01T00:00:00Z" }] }],
    [{ days: "30", minDays: -1, maxDays: 2.5, alertDays: "3", outOfContact: {} },
      { enabled: false, days: 7, minDays: 7, maxDays: 365, alertDays: null, unattendedAlertDays: 0, maxAlertDays: 365, outOfContact: [] }],
    [{ minDays: 400, maxDays: 10 }, { enabled: false, days: 400, minDays: 400, maxDays: 400, alertDays: null, unattendedAlertDays: 0, maxAlertDays: 365, outOfContact: [] }],
  ])("%j reads as %j", (v, s) => { expect(readHostCleanup(v)).toEqual(s); });
  it("refuses answers that are not objects", () => {
    for (const v of [null, [], "x", 0]) expect(readHostCleanup(v)).toBeUndefined();
  });
  it.each([["30", 30], [" 7 ", 7], ["6", undefined], ["366", undefined], ["1e2", undefined], ["-8", undefined], ["", undefined], ["12.0", undefined]])(
    "days %j: %j", (t, n) => { expect(daysValue(t, 7, 365)).toBe(n); });
  const s = readHostCleanup({ enabled: true, days: 30, alertDays: 3, unattendedAlertDays: 1, maxAlertDays: 30 })!;
  it.each([
    [{ enabled: true, days: "40", unattendedAlertDays: "2", alertDays: "0" }, { enabled: true, days: 40, unattendedAlertDays: 2, alertDays: 0 }],
    [{ enabled: true, days: "4", unattendedAlertDays: "2", alertDays: "0" }, undefined],
    [{ enabled: false, days: "4", unattendedAlertDays: "2", alertDays: "0" }, { enabled: false, days: 30, unattendedAlertDays: 2, alertDays: 0 }],
    [{ enabled: true, days: "40", unattendedAlertDays: "31", alertDays: "0" }, undefined],
    [{ enabled: true, days: "40", unattendedAlertDays: "", alertDays: "0" }, undefined],
  ])("form %j sends %j", (f, body) => { expect(cleanupBody(f, s)).toEqual(body); });
  it("leaves the alert days out when the server has no alerts", () => {
    expect(cleanupBody({ enabled: true, days: "9", unattendedAlertDays: "", alertDays: "" }, readHostCleanup({})!)).toEqual({ enabled: true, days: 9 });
  });
});

describe("the readers of the server's answers take any input", () => {
  // A small seeded generator, so a failure repeats.
  let seed = 0x5eed1234;
  const next = () => { seed = (seed * 1103515245 + 12345) >>> 0; return seed / 2 ** 32; };
  const pick = <T,>(xs: T[]): T => xs[Math.floor(next() * xs.length)];
  const atoms = [null, undefined, true, false, 0, -1, 1.5, 1e308, -1e308, Number.NaN, "", "x", "View,Input", "2026-01-01T00:00:00Z"];
  const keys = ["enabled", "source", "directoryId", "redirectUris", "provider", "model", "endpoint", "keySet", "days", "minDays", "maxDays",
    "alertDays", "maxAlertDays", "outOfContact", "id", "name", "lastSeen", "eligibleClients", "permissions", "mode", "commandNotice", "__proto__"];
  const value = (depth: number): unknown => {
    const r = next();
    if (depth > 3 || r < 0.5) return pick(atoms);
    if (r < 0.7) return Array.from({ length: Math.floor(next() * 4) }, () => value(depth + 1));
    return Object.fromEntries(Array.from({ length: Math.floor(next() * 6) }, () => [pick(keys), value(depth + 1)]));
  };
  it("never throws and sizes nothing from an unchecked number", () => {
    for (let i = 0; i < 3000; i++) {
      const v = value(0);
      const cleanup = readHostCleanup(v);
      if (cleanup) {
        expect(cleanup.minDays).toBeLessThanOrEqual(cleanup.maxDays);
        for (const n of [cleanup.days, cleanup.minDays, cleanup.maxDays, cleanup.maxAlertDays]) expect(Number.isInteger(n)).toBe(true);
        expect(cleanup.outOfContact.every((p) => typeof p.id === "string" && p.id !== "")).toBe(true);
      }
      const ms = readMicrosoft(v);
      if (ms) expect(ms.redirectUris.every((u) => typeof u === "string")).toBe(true);
      readAi(v);
      const s = readSigninScreen(v);
      expect(Number.isInteger(s.eligibleClients) && s.eligibleClients >= 0).toBe(true);
      const f = policyForm(v);
      expect(f.permissions & ~255).toBe(0);
      expect(removedNotice("A", v)).toMatch(/^A was removed/);
    }
  });
});

describe("a sign-in screen session", () => {
  it.each([
    [{ signinScreenAllowed: true }, "offered"], [{ signinScreenAllowed: "true" }, "hidden"], [{}, "hidden"],
    [{ signinScreenAllowed: true, capabilities: ["resume", "signinScreenOff"] }, "off"], [{ capabilities: "signinScreenOff" }, "hidden"],
  ])("%j is %s", (pc, place) => { expect(signinScreenPlace(pc)).toBe(place); });
  it("asks for view, input and the sign-in screen, and the restart when the PC allows it", () => {
    expect(signinScreenBody("h", false, "k")).toEqual({ hostId: "h", code: null, reason: "Sign-in screen", permissions: 131, viewerKey: "k", windowsTarget: null });
    expect(signinScreenPermissions(true)).toBe(387);
    expect(signinScreenPermissions("yes")).toBe(131);
  });
  it.each([
    [{ status: 429 }, "Too many sign-in screen sessions with this PC in the last hour. Wait, then try again."],
    [{ status: 409 }, "Sign-in screen access works on unattended clients only in this version."],
    [{ status: 500 }, "boom"], [null, "boom"],
  ])("failure %j", (e, t) => { expect(signinScreenFailure(e, "boom")).toBe(t); });
});
