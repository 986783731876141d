import { useEffect, useRef, useState } from "preact/hooks";
import { emit, invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import {
  BLOCKED_TITLE, automaticMode, automaticStatus, blocked, blockedText, downloadedText, installLabel, offerText, panelIntro, panelProgressText,
  readDownload, readOffer, type Offer,
} from "../../lib/update";

// "Application updates": checks for a newer signed version of the program and installs it,
// announcing every offer it learns of to the rest of the page.
export function UpdatesPanel({ host = false, liveSessions = 0 }: { host?: boolean; liveSessions?: number }) {
  const [offer, setOffer] = useState<Offer | undefined>(undefined);
  const [download, setDownload] = useState<{ version: string; notes: string } | undefined>(undefined);
  const [status, setStatus] = useState("");
  const [busy, setBusy] = useState(false);
  const [automaticAvailable, setAutomaticAvailable] = useState(false);
  const [automaticFailed, setAutomaticFailed] = useState(false);
  const alive = useRef(true);
  const mode = { host, liveSessions, automaticAvailable, automaticFailed };
  const automatic = automaticMode(mode);
  const isBlocked = blocked(mode);

  const check = async (silent: boolean) => {
    try {
      const reply = await invoke("check_update");
      const found = readOffer(reply);
      emit("tarnis-update-offer", found ?? null);
      if (!alive.current) return;
      setOffer(found);
      if (found) setStatus(offerText(found.version));
      else if (!silent) setStatus("You are up to date.");
    } catch (e) {
      if (!silent && alive.current) setStatus(errorText(e));
    }
  };

  useEffect(() => {
    void check(true);
    if (!host) {
      invoke<{ available?: unknown }>("automatic_updates").then((r) => { if (alive.current) setAutomaticAvailable(r?.available === true); }, () => {});
    }
    const stop = listen<{ received?: unknown; total?: unknown }>("update-progress", (p) => {
      if (alive.current) setStatus(panelProgressText(p?.received, p?.total));
    });
    return () => { alive.current = false; stop(); };
  }, []);

  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try { await action(); } finally { if (alive.current) setBusy(false); }
  };

  const checkNow = () => run(async () => {
    setOffer(undefined);
    setDownload(undefined);
    await check(false);
  });

  const updateNow = (version: string) => run(async () => {
    const stop = listen<{ state?: unknown; detail?: unknown }>("automatic-update", (p) => {
      if (alive.current) setStatus(automaticStatus(String(p?.state ?? ""), typeof p?.detail === "string" ? p.detail : undefined));
    });
    try {
      await invoke("start_automatic_update", { version });
    } catch (e) {
      if (alive.current) {
        setStatus(`${errorText(e)}. You can install it with administrator approval instead.`);
        setAutomaticFailed(true);
      }
    } finally {
      stop();
    }
  });

  const fetchUpdate = () => run(async () => {
    try {
      const got = readDownload(await invoke("download_update"), offer);
      if (!got) throw "The download did not say which version it holds";
      setDownload(got);
      setStatus(downloadedText(got.version));
    } catch (e) {
      setStatus(errorText(e));
      await check(true);
    }
  });

  const install = () => run(async () => {
    try {
      await invoke("install_update");
    } catch (e) {
      setStatus(errorText(e));
      setDownload(undefined);
      await check(true);
    }
  });

  return (
    <section class="panel settings-panel updates-panel" aria-label="Application updates">
      <h2>Application updates</h2>
      <p class="muted">{panelIntro(mode)}</p>
      <div class="settings-actions">
        <button type="button" class="button" disabled={busy} onClick={() => void checkNow()}>Check for updates</button>
        {offer && automatic && !download && (
          <button type="button" class="button primary" disabled={busy || isBlocked} title={isBlocked ? BLOCKED_TITLE : undefined}
            onClick={() => void updateNow(offer.version)}>Update now to {offer.version}</button>
        )}
        {offer && !automatic && !download && (
          <button type="button" class="button primary" disabled={busy || isBlocked} title={isBlocked ? BLOCKED_TITLE : undefined}
            onClick={() => void fetchUpdate()}>{installLabel(host, offer.version, false)}</button>
        )}
        {download && (
          <button type="button" class="button primary" disabled={busy || isBlocked} title={isBlocked ? BLOCKED_TITLE : undefined}
            onClick={() => void install()}>{installLabel(host, download.version, true)}</button>
        )}
      </div>
      {isBlocked && (offer || download) && <p class="muted">{blockedText(liveSessions)}</p>}
      {status && <p role="status">{status}</p>}
      {download?.notes && (
        <div class="release-notes">
          <h3>Release notes</h3>
          <p class="release-notes-text">{download.notes}</p>
        </div>
      )}
    </section>
  );
}
