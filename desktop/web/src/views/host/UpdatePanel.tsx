import { useEffect } from "preact/hooks";
import { invoke } from "../../lib/bridge";

// The run-once program's own updates, and the way from run-once support to an installed Host.

interface UpdateCheck { available: boolean; version: string; currentVersion: string }

export interface UpdateState { check?: UpdateCheck; note: string }

export const initialUpdates = (): UpdateState => ({ note: "" });

const readCheck = (reply: unknown): UpdateCheck => {
  const r = (reply && typeof reply === "object" ? reply : {}) as Record<string, unknown>;
  const s = (v: unknown) => (typeof v === "string" ? v : "");
  return { available: r.available === true, version: s(r.version), currentVersion: s(r.currentVersion) };
};

interface Props {
  updates: UpdateState;
  setUpdates: (change: (u: UpdateState) => UpdateState) => void;
  // The install prompt: the technician's request opens it too.
  promptOpen: boolean;
  setPromptOpen: (open: boolean) => void;
  busy: boolean;
  // The view's one busy wrapper: the failure text goes to the view's error.
  run: (action: () => Promise<void>) => Promise<boolean>;
}

export function UpdatePanel({ updates, setUpdates, promptOpen, setPromptOpen, busy, run }: Props) {
  const check = () => run(async () => {
    try {
      const c = readCheck(await invoke("check_pellwin_update"));
      setUpdates((u) => ({ ...u, check: c, note: c.available ? `Pellwin ${c.version} is available.` : `Pellwin ${c.currentVersion} is up to date.` }));
    } catch {
      setUpdates((u) => ({ ...u, note: "Couldn’t check for updates. Support is still available; try checking again later." }));
    }
  });
  useEffect(() => { if (!updates.check && !updates.note) void check(); }, []);
  const download = () => run(async () => {
    const path = await invoke<string>("download_pellwin_update");
    setUpdates((u) => ({ ...u, note: `Saved to ${String(path)}. Finish this session, close Pellwin, then open the new copy.` }));
  });
  const install = () => run(async () => {
    setUpdates((u) => ({ ...u, note: "Downloading and verifying Host setup…" }));
    await invoke("install_host_from_pellwin");
    setUpdates((u) => ({ ...u, note: "Setup finished. Open Velmora Host and share its new code. Keep Pellwin open until your technician reconnects." }));
    setPromptOpen(false);
  });
  const available = updates.check?.available === true;
  return (
    <section class="update-panel" aria-label="Pellwin updates">
      {updates.note && <p class="muted" role="status">{updates.note}</p>}
      <div class="inline">
        <button type="button" class="button small" disabled={busy} onClick={() => void check()}>Check for updates</button>
        {available && <button type="button" class="button small" disabled={busy} onClick={() => void download()}>Download {updates.check?.version}</button>}
        <button type="button" class="button small" onClick={() => setPromptOpen(!promptOpen)}>Upgrade to Host</button>
      </div>
      {promptOpen && (
        <div class="install-prompt" role="dialog" aria-label="Install the Host on this PC?">
          <h2>Install the Host on this PC?</h2>
          <p>The Host starts with the PC, supports administrator screens and checks for signed updates automatically. polkit will ask for an administrator's approval.</p>
          <p>Setup gives you a new support code. Share it with your technician and end Pellwin after they connect. Permanent unattended enrollment needs separate approval.</p>
          <div class="inline">
            <button type="button" class="button primary" disabled={busy} onClick={() => void install()}>{busy ? "Working…" : "Install Host"}</button>
            <button type="button" class="button" onClick={() => setPromptOpen(false)}>Cancel</button>
          </div>
        </div>
      )}
    </section>
  );
}
