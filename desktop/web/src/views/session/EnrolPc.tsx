// "Enroll this PC" from a live session: the person at the PC is asked through the session
// to let it join a client, so it can be reached later without a code.
import { useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import type { Client } from "../../lib/devices";
import { errorText } from "../../lib/errors";
import { Alert, Modal } from "../console/common";

export const ENROL_TITLE = "Put this PC in a client so you can reach it without a code. The person at the PC approves.";
export const ENROL_REQUESTED = "Enrollment requested. The local user must approve; reconnect from Devices after enrollment.";

// The clients a PC can join: not stopped and with remote access on.
export const enrolChoices = (clients: readonly Client[]) => clients.filter((c) => !c.stopped && c.mode !== "Off")
  .map((c) => ({ id: c.id, label: `${c.name} · ${c.mode === "Unattended" ? "Unattended access" : "Ask before connecting"}` }));

export function EnrolDialog({ sessionId, clients, onClose, setStatus }:
  { sessionId: string; clients: readonly Client[]; onClose: () => void; setStatus: (text: string) => void }) {
  const [clientId, setClientId] = useState("");
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const submit = async (e: Event) => {
    e.preventDefault();
    if (!clientId || sending) return;
    setSending(true);
    setError(undefined);
    try {
      await apiRequest(`/v1/remote/sessions/${encodeURIComponent(sessionId)}/enrollment`, "POST", { clientId });
      setStatus(ENROL_REQUESTED);
      onClose();
    } catch (x) {
      setError(errorText(x));
      setSending(false);
    }
  };
  return (
    <Modal title="Enroll this PC" keepOpen onClose={onClose}>
      <form class="stack" onSubmit={(e) => void submit(e)}>
        <p>The client approves permanent enrollment separately. Remote input pauses while they decide.</p>
        <label class="label">Client
          <select class="field" required value={clientId} disabled={sending} onChange={(e) => setClientId(e.currentTarget.value)}>
            <option value="">Choose a client</option>
            {enrolChoices(clients).map((c) => <option key={c.id} value={c.id}>{c.label}</option>)}
          </select>
        </label>
        {error && <Alert text={error} />}
        <div class="actions">
          <button type="submit" class="button primary" disabled={sending || !clientId}>Request enrollment approval</button>
        </div>
      </form>
    </Modal>
  );
}
