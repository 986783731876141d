import { useEffect, useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { errorText } from "../../lib/errors";
import { Modal } from "../console/common";

export type RestartDialog = "reboot" | "safeMode" | "server" | "user";

const REBOOT_WAIT_MS = 30_000;
const SIGNS_BACK_IN = "Windows restarts after a 20-second notice and signs the user back in automatically where Windows allows it; otherwise it stops at the sign-in screen. Applications with unsaved work are not forced closed. Any other user still signed in to the PC (for example a disconnected Remote Desktop sign-in) is signed out.";
const WAITS_20 = "This Viewer then waits up to 20 minutes for the PC to come back online and starts a new session to it. The client's ask-first policy and approval still apply.";

export interface RestartProps {
  dialog: RestartDialog;
  sessionId: string;
  safeModeNow: boolean;
  safeModeOffered: boolean;
  autoReconnect: boolean;
  consoleHandlesReboots: boolean;
  // The Host's answer to a restart request, when it arrives.
  result: { type: string; restarting?: unknown; safeMode?: unknown; error?: unknown } | undefined;
  send: (command: { type: string }) => Promise<void>;
  setStatus: (text: string) => void;
  switchTo: (d: RestartDialog) => void;
  close: () => void;
  onReboot?: () => void;
  onRestart?: () => void;
  onUserRestart?: () => void;
}

// The restart dialogs of the "Restart and enroll" group.
export function RestartDialogs(p: RestartProps) {
  const [pending, setPending] = useState(false);
  const [note, setNote] = useState<string | undefined>(undefined);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  useEffect(() => {
    const r = p.result;
    if (!r || !pending) return;
    if (r.type === "rebootResult") {
      clearTimeout(timer.current);
      setPending(false);
      const error = typeof r.error === "string" && r.error ? r.error : "unknown error";
      const safe = p.dialog === "safeMode" || r.safeMode === true;
      if (r.restarting === true) {
        p.setStatus(`Restarting${safe ? " in safe mode" : ""}… ${p.consoleHandlesReboots ? "reconnecting automatically" : "open a new session when the PC is back"}`);
        p.close();
        p.onReboot?.();
      } else {
        setNote(`${safe ? "Safe mode restart" : "Restart"} not started: ${error}`);
      }
    } else if (r.type === "userRestartResult") {
      setPending(false);
      if (r.restarting === true) {
        p.setStatus("Restarting… ask the person at the PC to read you the new code once Pellwin reopens");
        p.close();
        p.onUserRestart?.();
      } else {
        setNote(`Restart not started: ${typeof r.error === "string" && r.error ? r.error : "the person at the PC did not agree"}`);
      }
    }
  }, [p.result]);

  const ask = (type: "reboot" | "rebootSafeMode" | "userRestart", text: string) => {
    setPending(true);
    setNote(text);
    if (type !== "userRestart") {
      timer.current = setTimeout(() => {
        setPending(false);
        setNote("The remote PC did not answer the restart request within 30 seconds. It may not restart: try again, or check the PC.");
      }, REBOOT_WAIT_MS);
    }
    p.send({ type }).catch((e) => { clearTimeout(timer.current); setPending(false); setNote(errorText(e)); });
  };

  const restartThroughServer = async () => {
    setPending(true);
    try {
      await apiRequest(`/v1/remote/sessions/${encodeURIComponent(p.sessionId)}/actions`, "POST", { kind: "restart" });
      p.onRestart?.();
      p.close();
      p.setStatus("Restart requested; waiting for Windows");
    } catch (e) {
      p.setStatus(errorText(e));
    } finally {
      setPending(false);
    }
  };

  const foot = (label: string, busyLabel: string, run: () => void, extra?: preact.ComponentChildren) => (
    <>
      {note && <p role="status">{note}</p>}
      <div class="actions">
        {extra}
        <button type="button" class="button primary" disabled={pending} onClick={run}>{pending ? busyLabel : label}</button>
      </div>
    </>
  );

  if (p.dialog === "user") {
    return (
      <Modal title="Restart this PC?" onClose={p.close} keepOpen={pending}>
        <p>The person at the PC decides: a message appears right there, in a window your typing and mouse cannot reach, and saying no leaves this session running as normal.</p>
        <p>If they agree, the PC restarts, signs back in to the same account, and Pellwin reopens on its own. It never reaches the Windows sign-in screen. Ask them to read you the new code it shows so you can reconnect.</p>
        {foot("Restart PC", "Asking…", () => ask("userRestart", "Asking the person at the PC to restart…"))}
      </Modal>
    );
  }
  if (p.dialog === "server") {
    return (
      <Modal title="Restart this PC?" onClose={p.close} keepOpen={pending}>
        <p>Windows will show a 30-second warning. Applications with unsaved work will not be forced closed.</p>
        <p>{p.autoReconnect
          ? "The Viewer will wait up to 10 minutes, then reconnect with a fresh authorization when the Host returns."
          : "Start a new session when the Host returns; its ask-first policy still applies."}</p>
        {foot("Restart PC", "Requesting restart…", () => void restartThroughServer())}
      </Modal>
    );
  }
  if (p.dialog === "safeMode") {
    return (
      <Modal title="Restart in Safe Mode with Networking?" onClose={p.close} keepOpen={pending}>
        <p>Windows restarts once into Safe Mode with Networking, after a 20-second notice. Applications with unsaved work are not forced closed.</p>
        <p>In safe mode most programs, startup apps and services do not run, and some drivers (graphics, sound, often Wi-Fi) are not loaded: the screen may be small, and a PC with only Wi-Fi may not come online. Windows does not sign the user in, so you may need their password at the sign-in screen.</p>
        <p>Only that one start is in safe mode: the Host turns safe mode off as soon as it starts there, so the next restart is normal Windows even if you never reconnect. Use Restart normally when you are done.</p>
        <p>This Viewer reconnects automatically, as after a normal restart: it waits up to 20 minutes for the PC to come back online. The client's ask-first policy and approval still apply.</p>
        {foot("Restart in Safe Mode", "Requesting restart…", () => ask("rebootSafeMode", "Asking Windows to restart in safe mode…"),
          <button type="button" class="button" disabled={pending} onClick={() => p.switchTo("reboot")}>Back</button>)}
      </Modal>
    );
  }
  return (
    <Modal title={p.safeModeNow ? "Restart normally?" : "Reboot and reconnect?"} onClose={p.close} keepOpen={pending}>
      {p.safeModeNow && <p>Windows is in safe mode now. This restart starts it normally again, with all its programs and drivers.</p>}
      <p>{SIGNS_BACK_IN}</p>
      <p>{WAITS_20}</p>
      {foot(p.safeModeNow ? "Restart normally" : "Reboot and reconnect", "Requesting restart…", () => ask("reboot", "Asking Windows to restart…"),
        p.safeModeOffered && !p.safeModeNow
          ? <button type="button" class="button" disabled={pending} onClick={() => p.switchTo("safeMode")}>Restart in Safe Mode with Networking…</button>
          : undefined)}
    </Modal>
  );
}
