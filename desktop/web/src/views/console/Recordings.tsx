import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { X } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { invoke } from "../../lib/bridge";
import { errorText, hasStatus } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { RecordingStream } from "../../lib/recordingStream";
import {
  alignClock, countText, currentEvent, eventLabel, isFingerprint, keyFingerprint, markerKind, moveIndex, needsOlderKey, placeEvents,
  readRecordingSettings, readRecordingsList, readServerRecording, readTimedEvents, recordingOption, savedSettingsText, searchEvents, tellKeyAccepted, timeText,
  verdicts, type PlacedEvent, type RecordingFile, type RecordingMode, type RecordingSettings, type ServerRecording, type Verdict,
} from "../../lib/session/recording";

const bytesBase64 = (b: ArrayBuffer) => btoa(String.fromCharCode(...new Uint8Array(b)));

// An X25519 key pair made in the page: the raw public key and the last 32 bytes of
// the private key's PKCS#8 form, both base64.
async function makeRecordingKey(): Promise<{ publicKey: string; privateKey: string } | undefined> {
  try {
    const pair = await crypto.subtle.generateKey({ name: "X25519" }, true, ["deriveBits"]) as CryptoKeyPair;
    const raw = await crypto.subtle.exportKey("raw", pair.publicKey);
    const pkcs8 = await crypto.subtle.exportKey("pkcs8", pair.privateKey);
    return { publicKey: bytesBase64(raw), privateKey: bytesBase64(pkcs8.slice(pkcs8.byteLength - 32)) };
  } catch {
    return undefined;
  }
}

// The organisation's recording mode and key (administrators, on the website).
export function RecordingSettingsPanel() {
  const [loaded, setLoaded] = useState<ServerRecording | "hidden" | undefined>(undefined);
  const [mode, setMode] = useState<RecordingMode>("off");
  const [fingerprint, setFingerprint] = useState("");
  const [made, setMade] = useState<{ publicKey: string; privateKey: string } | undefined>(undefined);
  const [status, setStatus] = useState("");
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    apiRequest<unknown>("/v1/remote/recording").then((r) => {
      const read = readServerRecording(r);
      setLoaded(read);
      setMode(read.mode);
      if (read.publicKey) void keyFingerprint(read.publicKey).then((f) => setFingerprint(f ?? ""));
    }, (e) => { if (hasStatus(e, 404)) setLoaded("hidden"); else setStatus(errorText(e)); });
  }, []);
  if (loaded === "hidden") return null;
  const key = made?.publicKey ?? (loaded?.publicKey || "");
  const make = async () => {
    const pair = await makeRecordingKey();
    if (!pair) { setStatus("This browser cannot make X25519 keys. Use a current version of Edge, Chrome, Firefox or Safari."); return; }
    setMade(pair);
    setFingerprint((await keyFingerprint(pair.publicKey)) ?? "");
  };
  const save = async () => {
    setSaving(true);
    try {
      const answer = await apiRequest<unknown>("/v1/remote/recording", "PUT", { mode, publicKey: made?.publicKey ?? null, privateKey: made?.privateKey ?? null });
      // The server's own word on what it now keeps, when it says; else what was sent.
      const kept = readServerRecording(answer);
      if (kept.publicKey) {
        setLoaded(kept);
        void keyFingerprint(kept.publicKey).then((f) => setFingerprint(f ?? ""));
      } else if (made) setLoaded((l) => (l && l !== "hidden" ? { ...l, publicKey: made.publicKey, managed: true } : l));
      setMade(undefined);
      setStatus(savedSettingsText(mode));
    } catch (e) {
      setStatus(errorText(e));
    } finally {
      setSaving(false);
    }
  };
  return (
    <section class="panel settings-panel" aria-label="Session recording">
      <h2>Session recording</h2>
      <p class="muted">The Viewer records what the technician sees and encrypts it with your organisation's recording key before saving it on the technician's PC. The person at the remote PC is told when recording starts. The server keeps the key, encrypted, and gives it only to a technician signed in to the Viewer when they open a recording; each time is in the audit log. A copied recording file opens nowhere else.</p>
      <fieldset>
        <legend>Recording</legend>
        {([["off", "Off"], ["optional", "Technician chooses"], ["always", "Every session"]] as const).map(([m, label]) => (
          <label key={m} class="check"><input type="radio" name="recording-mode" checked={mode === m} onChange={() => setMode(m)} /> {label}</label>
        ))}
      </fieldset>
      <p>{key ? `Recording key ${key.slice(0, 12)}… is set.${fingerprint ? ` Its fingerprint is ${fingerprint}: a technician's Viewer shows the same, and asks them to check it with you when the key changes.` : ""}` : "No recording key yet."}</p>
      {loaded && !loaded.managed && !made && (
        <p class="alert warning">The server does not hold this key (it was made before 0.28.2), so technicians cannot open recordings in the Viewer. Replace the recording key and save to fix that; recordings already made with this key still need the private key you kept.</p>
      )}
      <div class="settings-actions">
        <button type="button" class="button" onClick={() => void make()}>{key ? "Replace the recording key" : "Make a recording key"}</button>
        <button type="button" class="button primary" disabled={saving || (mode !== "off" && !key)} onClick={() => void save()}>Save recording settings</button>
      </div>
      {made && (
        <div class="notice">
          <strong>Backup copy (optional).</strong>
          <p>Once you save, the server keeps this key, encrypted, and technicians open recordings without it. Keep a copy in your password manager if you want recordings to stay openable even if the server's keys were ever lost.</p>
          <label>Private recording key <input readOnly value={made.privateKey} /></label>
          <button type="button" class="button small" onClick={() => { navigator.clipboard?.writeText(made.privateKey).catch(() => {}); }}>Copy private key</button>
        </div>
      )}
      {status && <p role="status">{status}</p>}
    </section>
  );
}

interface Opened { name: string; output: string; technician: string; host: string; verdicts: Verdict[] }
interface Playing {
  url: string; output: string; sessionId: string; host: string; technician: string; startedAt?: number; endedAt?: number; verdicts: Verdict[]; note?: string;
}

const str = (v: unknown) => (typeof v === "string" ? cleanText(v, 1000) : "");
const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : undefined);

// Recordings on this PC (the desktop program): the key check, opening a recording as a video
// and playing it with the session's events.
export function RecordingsPanel() {
  const [list, setList] = useState<{ folder: string; recordings: RecordingFile[] } | undefined>(undefined);
  const [settings, setSettings] = useState<RecordingSettings | undefined>(undefined);
  const [chosen, setChosen] = useState("");
  const [key, setKey] = useState("");
  const [olderKey, setOlderKey] = useState(false);
  const [busy, setBusy] = useState<"" | "open" | "accept" | "play">("");
  const [error, setError] = useState("");
  const [opened, setOpened] = useState<Opened | undefined>(undefined);
  const [playing, setPlaying] = useState<Playing | undefined>(undefined);
  const refresh = () => invoke("recordings_list").then((v) => setList(readRecordingsList(v)), (e) => setError(errorText(e)));
  useEffect(() => {
    void refresh();
    invoke("recording_settings", {}).then((v) => setSettings(readRecordingSettings(v)), () => {});
  }, []);
  const file = list?.recordings.find((r) => r.name === chosen);

  const accept = async () => {
    if (!settings) return;
    setBusy("accept");
    try {
      const now = readRecordingSettings(await invoke("recording_settings", { accept: settings.fingerprint }));
      setSettings(now);
      if (!now.keyChanged) tellKeyAccepted();
    } catch (e) { setError(errorText(e)); }
    setBusy("");
  };
  const open = async () => {
    if (!file) return;
    if (isFingerprint(key)) { setError("That is the key's fingerprint, which only identifies it. Enter the private key: it was shown once when the recording key was made, for your password manager."); return; }
    setBusy("open"); setError("");
    try {
      const r = await invoke<Record<string, unknown>>("recording_decrypt", { name: file.name, privateKey: key.trim() || null });
      setOpened({ name: file.name, output: str(r?.output), technician: str(r?.technician), host: str(r?.host), verdicts: verdicts(r) });
      setOlderKey(false);
      void refresh();
    } catch (e) {
      const text = errorText(e);
      setError(text);
      if (needsOlderKey(text)) setOlderKey(true);
    } finally {
      setKey("");
      setBusy("");
    }
  };
  const play = async (name: string, copy: string | null) => {
    if (!copy && isFingerprint(key)) { setError("That is the key's fingerprint. Enter the private key, or leave it empty to use the server's."); return; }
    setBusy("play"); setError("");
    try {
      const r = await invoke<Record<string, unknown>>("recording_play", { name, copy, privateKey: copy ? null : key.trim() || null });
      const sessionId = str(r?.sessionId);
      setPlaying({
        url: str(r?.url), output: str(r?.output), sessionId, host: str(r?.host), technician: str(r?.technician),
        startedAt: num(r?.startedAt), endedAt: num(r?.endedAt), verdicts: verdicts(r),
        note: sessionId ? undefined : "The session's events could not be read: the server did not give this Viewer the recording's key.",
      });
    } catch (e) {
      setError(errorText(e));
    } finally {
      setKey("");
      setBusy("");
    }
  };

  return (
    <section class="panel settings-panel recordings-panel" aria-label="Recordings on this PC">
      <h2>Recordings on this PC</h2>
      {list && <p class="muted">{list.recordings.length ? `In ${list.folder}. They are encrypted and open here, in your signed-in Viewer.` : `No recordings yet in ${list.folder}.`}</p>}
      {settings?.keyChanged ? (
        <div class="alert warning" role="alert">
          <strong>Your organisation's recording key has changed.</strong>
          <p>Nothing is recorded in your sessions until you accept the new key. Check its fingerprint with your administrator first: a key you did not expect could let someone else open what you record.</p>
          <p>Accepted before: {settings.acceptedFingerprint}</p>
          <p>New: {settings.fingerprint}</p>
          <button type="button" class="button" disabled={busy !== ""} onClick={() => void accept()}>{busy === "accept" ? "Accepting…" : "Accept the new key"}</button>
        </div>
      ) : settings?.fingerprint ? <p class="muted">Your organisation's recording key: {settings.fingerprint}</p> : null}
      {list && list.recordings.length > 0 && (
        <>
          <label>Recording
            <select value={chosen} onChange={(e) => { setChosen((e.currentTarget as HTMLSelectElement).value); setOpened(undefined); setError(""); }}>
              <option value="">Choose a recording</option>
              {list.recordings.map((r) => <option key={r.name} value={r.name}>{recordingOption(r)}</option>)}
            </select>
          </label>
          {olderKey && (
            <label>Private key of the older recording key
              <input type="password" required value={key} onInput={(e) => setKey((e.currentTarget as HTMLInputElement).value)} />
            </label>
          )}
          <div class="settings-actions">
            <button type="button" class="button primary" disabled={!file || busy !== "" || (olderKey && !key.trim())} onClick={() => void open()}>
              {busy === "open" ? "Opening…" : "Open as video"}
            </button>
            {file?.decrypted && opened?.name !== file.name && (
              <>
                <button type="button" class="button" disabled={busy !== ""} onClick={() => void play(file.name, null)}>Play</button>
                <span class="muted">Already opened. Play shows the session's events along it.</span>
              </>
            )}
          </div>
        </>
      )}
      {error && <p class="alert danger" role="alert">{error}</p>}
      {opened && (
        <div class="notice">
          <p>{`Saved ${opened.output} (${opened.technician || "technician"} on ${opened.host}). Play it here, or open it with your browser or video player.`}</p>
          <VerdictList verdicts={opened.verdicts} />
          <button type="button" class="button primary" disabled={busy !== ""} onClick={() => void play(opened.name, opened.output.split(/[\\/]/).pop() ?? null)}>Play with its events</button>
        </div>
      )}
      {playing && <RecordingPlayer playing={playing} onClose={() => setPlaying(undefined)} />}
    </section>
  );
}

function VerdictList({ verdicts: list }: { verdicts: Verdict[] }) {
  const notes = list.filter((v) => !v.warning), warnings = list.filter((v) => v.warning);
  return (
    <>
      {notes.map((v) => <p key={v.text} class="muted">{v.text}</p>)}
      {warnings.length > 0 && <div class="alert warning" role="alert">{warnings.map((v) => <p key={v.text}>{v.text}</p>)}</div>}
    </>
  );
}

const clockTime = (seconds: number) => new Date(seconds * 1000).toLocaleTimeString();

function RecordingPlayer({ playing, onClose }: { playing: Playing; onClose: () => void }) {
  const video = useRef<HTMLVideoElement>(null);
  const list = useRef<HTMLDivElement>(null);
  const [events, setEvents] = useState<{ list: ReturnType<typeof readTimedEvents>; truncated: boolean } | undefined>(undefined);
  const [eventsNote, setEventsNote] = useState<string | undefined>(playing.note);
  const [duration, setDuration] = useState(playing.startedAt !== undefined && playing.endedAt !== undefined ? Math.max(0, playing.endedAt - playing.startedAt) : 0);
  const [position, setPosition] = useState(0);
  const [search, setSearch] = useState("");
  const [failed, setFailed] = useState(false);
  const [focused, setFocused] = useState(0);
  useEffect(() => {
    if (!playing.sessionId || playing.startedAt === undefined) {
      setEventsNote((n) => n ?? "This recording does not say which session it is from, so no events are shown along it.");
      return;
    }
    const id = encodeURIComponent(playing.sessionId);
    apiRequest<Record<string, unknown>>(`/v1/remote/sessions/${id}/report`).then(
      (r) => setEvents({ list: readTimedEvents(r?.events), truncated: r?.truncated === true }),
      async (e) => {
        const text = errorText(e);
        if (hasStatus(e, 404) && /No such API endpoint|Request failed/.test(text)) {
          try { setEvents({ list: readTimedEvents(await apiRequest(`/v1/remote/sessions/${id}/events`)), truncated: false }); return; } catch (e2) { setEventsNote(`The session's events are not shown: the server could not be reached (${errorText(e2)}). The recording still plays.`); return; }
        }
        setEventsNote(`The session's events are not shown: the server could not be reached (${text}). The recording still plays.`);
      });
  }, []);
  // The copy is fed to the video through a media source (the scheme serves it by range); closing
  // ends the program's playback of it.
  useEffect(() => {
    const v = video.current;
    const stream = v ? new RecordingStream(v, playing.url, {
      fallbackDuration: playing.startedAt !== undefined && playing.endedAt !== undefined ? playing.endedAt - playing.startedAt : undefined,
      onDuration: (d) => setDuration(d),
      onError: () => { stream?.close(); setFailed(true); },
    }) : undefined;
    stream?.start();
    return () => {
      stream?.close();
      invoke("recording_play_end", { url: playing.url }).catch(() => {});
    };
  }, []);
  const aligned = useMemo(() => (events && playing.startedAt !== undefined ? alignClock(events.list, playing.startedAt) : undefined), [events]);
  const placed: PlacedEvent[] = useMemo(() => (events && aligned ? placeEvents(events.list, aligned.origin, duration) : []), [events, aligned, duration]);
  const current = currentEvent(placed, position);
  const during = placed.filter((e) => e.phase === "during");
  const shownTime = (e: PlacedEvent) => (e.phase === "during" ? timeText(e.offset) : clockTime(e.at));
  const matching = searchEvents(placed, search, shownTime);
  const seek = (offset: number) => { if (video.current) video.current.currentTime = offset; };
  // The video's own length once it knows it (the file's, or where its end was found).
  const onDurationChange = () => {
    const d = video.current?.duration;
    if (d !== undefined && Number.isFinite(d) && d > 0) setDuration(d);
  };
  const started = playing.startedAt !== undefined ? new Date(playing.startedAt * 1000).toLocaleString(undefined, { day: "numeric", month: "long", hour: "2-digit", minute: "2-digit" }) : "";
  const markerKey = (e: KeyboardEvent, i: number) => {
    const to = moveIndex(e.key, i, during.length, false);
    if (to < 0) return;
    e.preventDefault();
    setFocused(to);
    (e.currentTarget as HTMLElement).parentElement?.querySelectorAll<HTMLElement>(".recording-marker")[to]?.focus();
  };
  // The event list's buttons: Up and Down move between them, Home and End jump.
  const listKey = (e: KeyboardEvent) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLElement>(".recording-events button") ?? [])];
    const to = moveIndex(e.key, buttons.indexOf(e.currentTarget as HTMLElement), buttons.length, true);
    if (to < 0) return;
    e.preventDefault();
    buttons[to].focus();
  };
  // While it plays, the current event stays in view.
  useEffect(() => {
    if (current < 0 || !video.current || video.current.paused) return;
    list.current?.querySelector<HTMLElement>(".recording-events button.current")?.scrollIntoView({ block: "nearest" });
  }, [current]);
  return (
    <div class="recording-player" role="region" aria-label="Recording player" ref={list}>
      <header class="manage-head">
        <div>
          <h3>{`Recording of ${playing.host || "the remote PC"}${started ? `, ${started}` : ""}`}</h3>
          <p class="muted">{`Recorded by ${playing.technician || "technician"}. ${playing.output}`}</p>
        </div>
        <button type="button" class="icon-button" aria-label="Close the player" title="Close the player" onClick={onClose}><X size={16} aria-hidden="true" /></button>
      </header>
      <VerdictList verdicts={playing.verdicts} />
      {failed
        ? <p class="alert danger" role="alert">The opened copy could not be played here. Open it with your browser or video player instead.</p>
        : <video ref={video} controls onDurationChange={onDurationChange} onTimeUpdate={(e) => setPosition((e.currentTarget as HTMLVideoElement).currentTime)} onError={() => setFailed(true)} />}
      {eventsNote && <p class="muted">{eventsNote}</p>}
      {!eventsNote && playing.sessionId && !events && <p class="muted">Loading the session's events…</p>}
      {aligned?.note && <p class="muted">{aligned.note}</p>}
      {events && (
        <>
          <div class="recording-timeline" role="group" aria-label="Events along the recording">
            <div class="recording-track">
              <span class="recording-head" style={{ left: `${duration > 0 ? (position / duration) * 100 : 0}%` }} />
              {during.map((e, i) => (
                <button key={`${e.sequence}-${i}`} type="button" tabIndex={i === focused ? 0 : -1}
                  class={`recording-marker kind-${markerKind(e.kind)}${placed.indexOf(e) === current ? " current" : ""}`}
                  style={{ left: `${duration > 0 ? (e.offset / duration) * 100 : 0}%` }}
                  aria-label={`${timeText(e.offset)} ${eventLabel(e.kind)}: ${e.detail}`} title={`${timeText(e.offset)} ${eventLabel(e.kind)} ${e.detail}`}
                  onFocus={() => setFocused(i)} onKeyDown={(k) => markerKey(k, i)} onClick={() => seek(e.offset)} />
              ))}
            </div>
            <div class="recording-ends"><span>0:00</span><span>{timeText(duration)}</span></div>
          </div>
          <input type="search" aria-label="Search events" placeholder="File, clipboard, script…" value={search} onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)} />
          <p class="muted">{countText(matching.length, placed.length, search.trim() !== "", events.truncated)}</p>
          {placed.length === 0 && <p class="muted">The server has no events for this session.</p>}
          {placed.length > 0 && matching.length === 0 && <p class="muted">{`No events match “${search}”.`}</p>}
          {(["before", "during", "after"] as const).map((phase) => {
            const rows = matching.filter((e) => e.phase === phase);
            if (rows.length === 0) return null;
            return (
              <div key={phase} class="recording-events">
                <h4>{phase === "before" ? "Before the recording" : phase === "after" ? "After the recording" : "During the recording"}</h4>
                <ul>{rows.map((e, i) => {
                  const body = <><span class={`recording-dot kind-${markerKind(e.kind)}`} /> {shownTime(e)} {eventLabel(e.kind)}{e.actor ? ` · ${e.actor}` : ""} {e.detail}</>;
                  const isCurrent = placed.indexOf(e) === current;
                  return <li key={`${e.sequence}-${i}`}>{phase === "during"
                    ? <button type="button" class={`text-button${isCurrent ? " current" : ""}`} aria-current={isCurrent ? "true" : undefined}
                      onKeyDown={listKey} onClick={() => seek(e.offset)}>{body}</button>
                    : body}</li>;
                })}</ul>
              </div>
            );
          })}
        </>
      )}
    </div>
  );
}
