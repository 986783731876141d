import { useRef, useState } from "preact/hooks";
import { apiRequest } from "../../lib/api";
import { invoke, isDesktop } from "../../lib/bridge";
import { isStepUpRequired, stepUpFailureText, stepUpLinkAllowed, STEP_UP_LINK_REFUSED, toMillis } from "../../lib/console";
import { shortDateTime } from "../../lib/format";

interface Options { what?: string; scope?: string; server: string; onGrant?: (expiresAt: unknown) => void }
interface Panel { url?: string; expiresAt?: number; note?: string }

const signInUrlOf = (error: unknown, server: string): string | undefined => {
  const url = (error as { body?: { signInUrl?: unknown } })?.body?.signInUrl;
  return typeof url === "string" && stepUpLinkAllowed(url, server) ? url : undefined;
};

// Confirm-it-is-you for sensitive actions: an action refused for want of a
// fresh multi-factor sign-in shows a panel with a sign-in link of the
// organisation's own server, and runs again once the grant is confirmed.
export function useStepUp(sink: (text: string) => void, { what = "Changing and running scripts", scope, server, onGrant }: Options) {
  const desktop = isDesktop();
  const [panel, setPanel] = useState<Panel | null>(null);
  const [sending, setSending] = useState(false);
  const [copied, setCopied] = useState(false);
  const generation = useRef(0);
  const action = useRef<() => Promise<void>>(async () => {});
  const body = scope ? { scope } : {};

  const link = async (): Promise<Panel> => {
    const r = await apiRequest<{ url?: string; expiresAt?: unknown }>("/v1/remote/step-up", "POST", body);
    if (typeof r?.url !== "string" || !stepUpLinkAllowed(r.url, server)) throw new Error(STEP_UP_LINK_REFUSED);
    const expires = toMillis(r.expiresAt);
    return { url: r.url, expiresAt: Number.isNaN(expires) ? undefined : expires };
  };

  const guard = async (run: () => Promise<void>) => {
    const mine = ++generation.current;
    action.current = run;
    try {
      await run();
      if (mine === generation.current) setPanel(null);
    } catch (error) {
      if (mine !== generation.current) return;
      if (!isStepUpRequired(error)) { sink(stepUpFailureText(error)); return; }
      try {
        if (desktop) {
          const p = await link();
          if (mine === generation.current) setPanel(p);
          return;
        }
        const grant = await apiRequest<{ expiresAt?: unknown }>("/v1/remote/step-up/grant", "POST", body);
        onGrant?.(grant?.expiresAt);
        await run();
      } catch (again) {
        if (mine !== generation.current) return;
        const url = signInUrlOf(again, server);
        if (url) setPanel({ url }); else sink(stepUpFailureText(again));
      }
    }
  };

  const proceed = async () => {
    const mine = generation.current;
    setSending(true);
    try {
      if (desktop && panel?.expiresAt !== undefined && Date.now() > panel.expiresAt) {
        const p = await link();
        if (mine === generation.current) setPanel({ ...p, note: "That link had expired, so here is a new one. Open it, sign in, then continue." });
        return;
      }
      const grant = await apiRequest<{ expiresAt?: unknown }>("/v1/remote/step-up/grant", "POST", body);
      onGrant?.(grant?.expiresAt);
      await action.current();
      if (mine === generation.current) setPanel(null);
    } catch (error) {
      if (mine !== generation.current) return;
      if (isStepUpRequired(error) || signInUrlOf(error, server)) {
        setPanel((p) => ({ ...p, note: "That was not confirmed yet. Finish signing in on the website, then continue." }));
      } else {
        setPanel(null);
        sink(stepUpFailureText(error));
      }
    } finally {
      setSending(false);
    }
  };

  const cancel = () => { generation.current++; setPanel(null); };

  const view = panel && (
    <section class="step-up alert warning" role="region" aria-label="Confirm it is you">
      <div class="stack">
        <p>{what} needs a fresh Microsoft multi-factor sign-in.{" "}
          {desktop ? "Open this link in your browser, sign in, then come back and continue." : "Sign in again, then come back and continue."}
          {panel.expiresAt !== undefined && ` The link works once, until ${shortDateTime(panel.expiresAt)}, from this network.`}</p>
        {panel.note && <p><strong>{panel.note}</strong></p>}
        {desktop && panel.url ? (
          <>
            <div class="actions">
              <button type="button" class="button" onClick={() => {
                invoke("open_step_up", { url: panel.url }).catch(() => sink("The browser could not be opened. Copy the link and open it in your browser."));
              }}>Open the website link</button>
              <button type="button" class="button" onClick={() => {
                navigator.clipboard.writeText(panel.url!).then(() => setCopied(true), () => sink("Select the link and copy it manually."));
              }}>{copied ? "Copied" : "Copy link"}</button>
            </div>
            <code class="step-up-url">{panel.url}</code>
          </>
        ) : panel.url && <a href={panel.url}>Sign in again</a>}
        <div class="actions">
          <button type="button" class="button primary" disabled={sending} onClick={() => void proceed()}>{sending ? "Checking…" : "I have signed in, continue"}</button>
          <button type="button" class="button" onClick={cancel}>Cancel</button>
        </div>
      </div>
    </section>
  );

  return { guard, panel: view, waiting: panel !== null, cancel, sending };
}
