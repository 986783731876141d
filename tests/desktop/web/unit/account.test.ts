import { describe, expect, it } from "vitest";
import {
  ALL_PERMISSIONS, CREATOR_INVALID, LEGACY_TOKEN, accessBody, accessQuestion, canCreateToken, codeDigits, inviteReady,
  lastSigninText, passwordProblem, readTechnicians, readTokens, recoverQuestion, revokeTokenQuestion, roleBody, roleQuestion,
  roleText, setupLink, setupLinkText, statusText, togglePermission, toggled, tokenBody, tokenDetails, tokenScopesText,
  type ApiToken, type Technician,
} from "../../../../desktop/web/src/lib/account";

const tech = (over: Partial<Technician> = {}): Technician => ({
  id: "t1", name: "Grace Hopper", username: "grace", isAdmin: false, enabled: true, mfaConfirmed: true, lastSignin: null, ...over,
});
const token = (over: Partial<ApiToken> = {}): ApiToken => ({
  id: "k1", name: "RMM", scopes: ["inventory.read"], clientIds: ["c1"], expires: "E", lastUsed: null, createdByName: null,
  legacy: false, creatorValid: true, ...over,
});

describe("account security", () => {
  it.each([
    ["123456", "123456"], ["12 34-56", "123456"], ["1234567", "123456"], ["abc", ""], ["９12345", "12345"], ["", ""],
  ])("keeps the digits of a typed code %j", (typed, kept) => expect(codeDigits(typed)).toBe(kept));

  it.each([
    ["a long new password", "a long new password", undefined],
    ["a long new password", "a long new passworD", "Passwords do not match"],
    ["", "", undefined],
  ])("checks the new passwords %j and %j", (next, confirm, problem) => expect(passwordProblem(next, confirm)).toBe(problem));
});

describe("API tokens", () => {
  it.each([
    [127, 2, 125], [125, 2, 127], [127, 1, 127], [1, 64, 65], [3, 1, 3],
  ])("switches bit %i of %i to %i, View staying on", (mask, bit, next) => expect(togglePermission(mask, bit)).toBe(next));

  it("keeps boxes in their listed order, each once", () => {
    const order = ["a", "b", "c"];
    expect(toggled(["c"], "a", true, order)).toEqual(["a", "c"]);
    expect(toggled(["a", "c"], "a", true, order)).toEqual(["a", "c"]);
    expect(toggled(["a", "c"], "c", false, order)).toEqual(["a"]);
  });

  const ready = { busy: false, name: "RMM", scopes: ["inventory.read"], clientIds: ["c1"], shown: false };
  it.each([
    [{}, true], [{ busy: true }, false], [{ name: "  " }, false], [{ scopes: [] }, false], [{ clientIds: [] }, false],
    [{ shown: true }, false],
  ])("offers Create with %j: %s", (over, offered) => expect(canCreateToken({ ...ready, ...over })).toBe(offered));

  it("sends the trimmed name with what was ticked", () => {
    expect(tokenBody(" RMM ", ["inventory.read"], ["c1"], ALL_PERMISSIONS, 30))
      .toEqual({ name: "RMM", scopes: ["inventory.read"], clientIds: ["c1"], permissions: 127, days: 30 });
  });

  const names: Record<string, string> = { c1: "North", c2: "South" };
  const date = (v: string | number) => `<${v}>`;
  it.each([
    [{}, "North · Expires <E>"],
    [{ clientIds: ["c1", "gone"] }, "North, Removed client · Expires <E>"],
    [{ lastUsed: "U", createdByName: "Ada" }, "North · Expires <E> · Last used <U> · Created by Ada"],
    [{ expires: null, createdByName: "" }, "North · Expires never"],
  ])("describes a token %j", (over, text) => expect(tokenDetails(token(over), (id) => names[id], date)).toBe(text));

  it.each([
    [{}, "inventory.read"], [{ scopes: ["inventory.read", "audit.read"] }, "inventory.read, audit.read"], [{ legacy: true }, LEGACY_TOKEN],
  ])("names the scopes of %j", (over, text) => expect(tokenScopesText(token(over))).toBe(text));

  it("asks before revoking", () => {
    expect(revokeTokenQuestion("RMM")).toBe("Revoke RMM? Its next API request will be rejected. Existing enrolled Hosts keep their enrollment.");
    expect(CREATOR_INVALID).toContain("this token is rejected");
  });

  it.each([
    [null, []], ["x", []], [[null, 1, "a", {}], []], [[{ id: "k", name: 5 }], []],
    [[{ id: "k", name: "N", scopes: "all", clientIds: [1, "c"], expires: {}, lastUsed: NaN, createdByName: 3, legacy: "yes" }],
      [{ id: "k", name: "N", scopes: [], clientIds: ["c"], expires: null, lastUsed: null, createdByName: null, legacy: false, creatorValid: true }]],
    [[{ id: "k", name: "N", creatorValid: false, legacy: true, expires: 5 }],
      [{ id: "k", name: "N", scopes: [], clientIds: [], expires: 5, lastUsed: null, createdByName: null, legacy: true, creatorValid: false }]],
  ])("reads a token list %j", (value, read) => expect(readTokens(value)).toEqual(read));
});

describe("technician accounts", () => {
  it.each([
    [{}, "Technician", "Active"], [{ isAdmin: true }, "Administrator", "Active"], [{ mfaConfirmed: false }, "Technician", "Setup required"],
    [{ enabled: false, mfaConfirmed: false }, "Technician", "Disabled"],
  ])("shows %j as %s, %s", (over, role, status) => {
    expect(roleText(tech(over))).toBe(role);
    expect(statusText(tech(over))).toBe(status);
  });

  it("shows the last sign-in or Not yet", () => {
    expect(lastSigninText(tech(), String)).toBe("Not yet");
    expect(lastSigninText(tech({ lastSignin: "2026-01-02T03:04:05Z" }), (v) => `on ${v}`)).toBe("on 2026-01-02T03:04:05Z");
  });

  it.each([
    [{}, "Disable Grace Hopper? Existing sign-ins will be revoked.", { isAdmin: false, enabled: false }],
    [{ isAdmin: true }, "Disable Grace Hopper? Existing sign-ins will be revoked. Deployment keys and API tokens they created stop working, and need replacing.",
      { isAdmin: true, enabled: false }],
    [{ enabled: false, isAdmin: true }, "Enable Grace Hopper? Existing sign-ins will be revoked.", { isAdmin: true, enabled: true }],
  ])("asks before changing the access of %j", (over, question, body) => {
    expect(accessQuestion(tech(over))).toBe(question);
    expect(accessBody(tech(over))).toEqual(body);
  });

  it.each([
    [{}, "Make Grace Hopper an administrator? Existing sign-ins will be revoked.", { isAdmin: true, enabled: true }],
    [{ isAdmin: true, enabled: false }, "Make Grace Hopper a technician? Existing sign-ins will be revoked. Deployment keys and API tokens they created stop working, and need replacing.",
      { isAdmin: false, enabled: false }],
  ])("asks before changing the role of %j", (over, question, body) => {
    expect(roleQuestion(tech(over))).toBe(question);
    expect(roleBody(tech(over))).toEqual(body);
  });

  it("words the recovery and the setup link", () => {
    expect(recoverQuestion(tech())).toBe("Recover Grace Hopper's account? Their password and sign-ins will stop working. You must provide the new setup link directly to them.");
    expect(setupLink("https://org.example", "abc")).toBe("https://org.example/#activate=abc");
    expect(setupLinkText("1 May")).toBe("Provide this link directly to the verified technician. It can be used once and expires 1 May. It is never shown again once you confirm you have saved it.");
  });

  it.each([
    [false, false, "Grace", "grace", true], [true, false, "Grace", "grace", false], [false, true, "Grace", "grace", false],
    [false, false, " ", "grace", false], [false, false, "Grace", "gr", false], [false, false, "Grace", "g".repeat(121), false],
    [false, false, "G".repeat(121), "grace", false],
  ])("offers an invitation when busy %s, link shown %s, %j, %j: %s", (busy, shown, name, username, offered) =>
    expect(inviteReady(busy, shown, name, username)).toBe(offered));

  it.each([
    [undefined, []], [[{ id: 1, username: "x" }], []],
    [[{ id: "t", username: "u", isAdmin: "true", enabled: 0, mfaConfirmed: 1, lastSignin: false }],
      [{ id: "t", name: "u", username: "u", isAdmin: false, enabled: true, mfaConfirmed: false, lastSignin: null }]],
    [[{ id: "t", username: "u", name: "N", isAdmin: true, enabled: false, mfaConfirmed: true, lastSignin: "L" }],
      [{ id: "t", name: "N", username: "u", isAdmin: true, enabled: false, mfaConfirmed: true, lastSignin: "L" }]],
  ])("reads a technician list %j", (value, read) => expect(readTechnicians(value)).toEqual(read));
});
