// The clipboard and files of a session view: the clipboard machine wired to the
// page (Host messages, the stage's keys, the window's focus), its strips, the
// "Clipboard" menu, the Ctrl+C/V sync toggle and the "Remote files" panel.

import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import type { RefObject } from "preact";
import { File, Folder } from "lucide-preact";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import {
  CLIPBOARD_READ, CLIPBOARD_WRITE, ClipboardSync, FILES_READ, FILES_WRITE, PasteQueue, dropOnPanel, fileFailureText, listText, maskedText,
  pictureSizeText, sizeText, windowLabel, type DroppedFilesEvent,
} from "../../lib/session/clipboard";
import { readFeatures } from "../../lib/session/events";
import { MODIFIERS } from "../../lib/session/input";
import { store, stored } from "../../lib/session/settings";
import { MenuButton, MenuItem } from "./Menu";

const SYNC_KEY = "tarnis.clipboardSync";

interface Facts {
  id: string;
  features: string[];
  fileBrowser: boolean;
  permissions: number;
  ready: boolean;
  ended: boolean;
  controlling: boolean;
  popout: boolean;
  macKeyboard: boolean;
  foreignLaunch: boolean;
  // The status line's text now, and its setter.
  status: string;
  setStatus: (text: string) => void;
  stage: RefObject<HTMLDivElement | null>;
}

// Keys sent again once a paste has let them through are not held a second time.
const replayed = new WeakSet<Event>();

function replay(e: KeyboardEvent, target: EventTarget | null): void {
  if (!target) return;
  const again = new KeyboardEvent(e.type, {
    key: e.key, code: e.code, ctrlKey: e.ctrlKey, shiftKey: e.shiftKey, altKey: e.altKey, metaKey: e.metaKey,
    repeat: e.repeat, location: e.location, bubbles: true, cancelable: true,
  });
  // The keyboard maps by key code, which a made event does not carry by itself.
  Object.defineProperty(again, "keyCode", { get: () => e.keyCode });
  Object.defineProperty(again, "which", { get: () => e.keyCode });
  replayed.add(again);
  target.dispatchEvent(again);
}

function isPaste(e: KeyboardEvent, macKeyboard: boolean): boolean {
  if (e.type !== "keydown" || e.altKey || e.repeat) return false;
  if (e.code === "KeyV" && !e.shiftKey && (macKeyboard ? e.metaKey : e.ctrlKey)) return true;
  return e.code === "Insert" && e.shiftKey && !e.ctrlKey;
}

function isCopy(e: KeyboardEvent, macKeyboard: boolean): boolean {
  return e.type === "keydown" && !e.altKey && !e.repeat && (e.code === "KeyC" || e.code === "KeyX") && (macKeyboard ? e.metaKey : e.ctrlKey);
}

interface Listing {
  path?: string;
  parent?: string | null;
  roots?: { path: string; name: string }[];
  entries: { name: string; directory?: boolean; size?: number }[];
  next?: string | null;
}

interface Progress { name: string; offset: number; total: number; verifying?: boolean; direction: string; transfer: string }

export function useClipboardAndFiles(f: Facts) {
  const [, setTick] = useState(0);
  const facts = useRef(f);
  facts.current = f;
  const actions = useRef(0);
  // Set by the files panel: the clipboard's own transfer may have ended.
  const clipboardMoved = useRef<(() => void) | null>(null);
  const status = (text: string) => facts.current.setStatus(cleanText(text));
  const session = () => ({
    id: facts.current.id, features: readFeatures(facts.current.features), permissions: facts.current.permissions,
    ready: facts.current.ready, ended: facts.current.ended,
  });
  const sync = useMemo(() => {
    const s = new ClipboardSync({
      invoke: (command, args) => invoke(command, args),
      send: (m) => { void invoke("send_command", { id: facts.current.id, command: m, screen: null }).catch((e) => status(errorText(e))); },
      status,
      clearStatus: (text) => { if (facts.current.status === cleanText(text)) facts.current.setStatus(""); },
      userActions: () => actions.current,
      releaseAll: () => { facts.current.stage.current?.blur(); },
      changed: () => {
        setTick((n) => n + 1);
        clipboardMoved.current?.();
      },
    }, session());
    const saved = stored(SYNC_KEY);
    s.sync = saved === null ? !f.foreignLaunch : saved === "on";
    return s;
  }, [f.id]);
  const queue = useMemo(() => new PasteQueue(), [f.id]);
  useEffect(() => { sync.update(session()); }, [f.ready, f.ended, f.permissions, f.features.join(",")]);

  // All input released on blur: the user-action counter grows, and a running paste goes stale.
  useEffect(() => {
    const released = () => { actions.current++; };
    const focused = () => { void sync.focused(); };
    window.addEventListener("blur", released);
    window.addEventListener("focus", focused);
    const stage = f.stage.current;
    const pressed = () => sync.userWorked();
    stage?.addEventListener("pointerdown", pressed, true);
    return () => {
      window.removeEventListener("blur", released);
      window.removeEventListener("focus", focused);
      stage?.removeEventListener("pointerdown", pressed, true);
    };
  }, [sync]);

  const can = (bits: number) => (f.permissions & bits) === bits;

  // The stage's keys, before the keyboard takes them; true when the key was held here.
  const onKey = (e: KeyboardEvent): boolean => {
    if (replayed.has(e)) return false;
    const target = e.target;
    if (queue.busy) {
      e.preventDefault();
      e.stopPropagation();
      queue.step(() => replay(e, target));
      return true;
    }
    if (!facts.current.controlling) return false;
    if (isCopy(e, facts.current.macKeyboard)) sync.copyShortcut();
    if (sync.sync && can(CLIPBOARD_WRITE) && isPaste(e, facts.current.macKeyboard)) {
      e.preventDefault();
      e.stopPropagation();
      void queue.hold(() => sync.paste(), () => replay(e, target));
      return true;
    }
    if (e.type === "keydown" && !MODIFIERS.has(e.keyCode)) sync.userWorked();
    return false;
  };

  // ---- the files panel
  const filesOffered = can(FILES_READ) || can(FILES_WRITE);
  const [panelShown, setPanelShown] = useState(false);
  const panelRef = useRef<HTMLElement>(null);
  const [listing, setListing] = useState<Listing | null>(null);
  const [address, setAddress] = useState("");
  const [folderName, setFolderName] = useState<string | undefined>(undefined);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | undefined>(undefined);
  const [notice, setNotice] = useState<string | undefined>(undefined);
  const [progress, setProgress] = useState<Progress | undefined>(undefined);
  const [cancelling, setCancelling] = useState(false);
  const [dropped, setDropped] = useState<{ token: string; names: string[] } | undefined>(undefined);
  const browser = f.fileBrowser;
  const mac = (listing?.path ?? "").startsWith("/");
  const here = listing?.path;

  // A transfer's progress is taken only while one runs: the panel's own, or the clipboard's (which
  // moves its picture and files as file transfers too). An event that comes after its transfer
  // ended would bring back a row that nothing clears.
  const moving = useRef(false);
  const clipboardMoving = () => Boolean(sync.outgoing?.busy) || sync.incomingBusy;
  const settled = () => {
    if (moving.current || clipboardMoving()) return;
    setProgress(undefined);
    setCancelling(false);
  };
  clipboardMoved.current = settled;

  // One action at a time. Its failure stays shown until the next action; a listing keeps the
  // notice of the action it follows.
  const act = async (run: () => Promise<void>, kind: "list" | "transfer" | "change" = "change") => {
    if (busy) return;
    setBusy(true);
    setError(undefined);
    if (kind !== "list") setNotice(undefined);
    moving.current = kind === "transfer";
    try { await run(); } catch (e) { setError(fileFailureText(errorText(e))); } finally {
      moving.current = false;
      setBusy(false);
      settled();
    }
  };
  const load = async (path?: string, after?: string) => {
    const got = await invoke<Listing>("list_files", { id: f.id, path: path ?? null, after: after ?? null });
    const entries = Array.isArray(got?.entries) ? got.entries : [];
    setListing((old) => {
      if (!after || !old) return { ...got, entries };
      const known = new Set(old.entries.map((e) => e.name));
      return { ...got, entries: [...old.entries, ...entries.filter((e) => !known.has(e.name))] };
    });
    setAddress(got?.path ?? "");
  };
  const list = (path?: string, after?: string) => act(() => load(path, after), "list");
  // A send lists the folder again once it succeeded, within its own action, so that its failure
  // is not cleared by a listing.
  const send = (command: string, args: Record<string, unknown>, done: string) => act(async () => {
    await invoke(command, { id: f.id, path: here ?? null, ...args });
    moving.current = false;
    settled();
    setNotice(done);
    await load(here);
  }, "transfer");
  useEffect(() => {
    if (!panelShown) return;
    setListing(null);
    if (can(FILES_READ)) void list();
  }, [panelShown, f.id, browser, can(FILES_READ)]);

  useEffect(() => listen<Progress & { sessionId?: string }>("file-progress", (p) => {
    if (p?.sessionId !== f.id || !(moving.current || clipboardMoving())) return;
    setProgress(p);
  }), [f.id]);
  useEffect(() => listen<DroppedFilesEvent>("files-dropped", (e) => {
    const rect = panelRef.current?.getBoundingClientRect() ?? null;
    if (!e || !dropOnPanel(e, windowLabel(f.id, f.popout), rect, window.devicePixelRatio || 1)) return;
    if (!can(FILES_WRITE) || facts.current.ended) return;
    if (e.error) setError(e.error);
    else if (e.token) setDropped({ token: e.token, names: Array.isArray(e.names) ? e.names : [] });
  }), [f.id, f.popout, f.permissions]);

  // Once the session has ended nothing moves: the panel's file actions are off.
  const closed = busy || f.ended;
  const join = (name: string) => `${(here ?? "").replace(/[\\/]+$/, "")}${mac ? "/" : "\\"}${name}`;

  const filesPanel = () => panelShown && filesOffered && (
    <aside class="files-panel" aria-label="Remote files" ref={panelRef}>
      <header>
        <h2>Files</h2>
        <button type="button" class="tool" title="Refresh remote files" aria-label="Refresh remote files" disabled={closed} onClick={() => void list(here)}>↻</button>
      </header>
      {browser && can(FILES_READ) ? (
        <>
          {/* The places as a menu of the page's own: WebKitGTK's native pop-up of a <select> does not
              open while the session holds the keyboard (its grab fails) and draws nothing without. */}
          <div class="files-location">
            <span>{mac ? "Remote folder" : "Remote drive"}</span>
            <MenuButton label={mac ? "Choose a folder" : "Choose a drive or transfer folder"} menuLabel={mac ? "Remote folders" : "Remote drives"}
              title={mac ? "The folders you can browse on the remote Mac" : "The drives and the transfer folder you can browse on the remote PC"}
              disabled={closed || !(listing?.roots ?? []).length}>
              {(close) => (listing?.roots ?? []).map((r) => (
                <MenuItem key={r.path} label={cleanText(r.name)} title={cleanText(r.path)} onChoose={() => void list(r.path)} close={close} />
              ))}
            </MenuButton>
          </div>
          <form onSubmit={(e) => { e.preventDefault(); void list(address); }}>
            <button type="button" class="tool" disabled={closed || !listing?.parent} onClick={() => void list(listing?.parent ?? undefined)}>Parent folder</button>
            <input aria-label="Remote folder path" value={address} disabled={closed} onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
            <button type="submit" class="tool" disabled={closed}>Go</button>
          </form>
        </>
      ) : <p>Remote folder <strong>Downloads / Velmora</strong></p>}
      <p class="muted">{(browser ? (mac
        ? "Browse the home folder of the person signed in to this Mac, with their access. Interrupted transfers resume when you choose the same file and destination."
        : "Browse local drives using the signed-in Windows user’s access. Interrupted transfers resume when you choose the same file and destination.")
        : "This Host runs an older Velmora app that only offers its transfer folder under Downloads. Ask the client to update it for folder browsing and download resume.") + " Existing files are preserved."}</p>
      {can(FILES_WRITE) && (
        <div class="files-actions">
          <button type="button" class="button primary small" disabled={closed || (browser && !here)}
            onClick={() => void send("upload_file", {}, "File sent and SHA-256 verified.")}>Send a file</button>
          {browser && can(FILES_READ) && folderName === undefined && (
            <button type="button" class="tool" disabled={closed} onClick={() => setFolderName("")}>New remote folder</button>
          )}
          <p class="muted">You can also drop local files onto this panel.</p>
        </div>
      )}
      {folderName !== undefined && (
        <form onSubmit={(e) => {
          e.preventDefault();
          void act(async () => {
            await invoke("create_remote_directory", { id: f.id, path: here ?? null, name: folderName });
            setFolderName(undefined);
            await load(here);
          });
        }}>
          <input aria-label="New folder name" value={folderName} onInput={(e) => setFolderName((e.target as HTMLInputElement).value)} />
          <button type="submit" class="tool" disabled={closed}>Create</button>
          <button type="button" class="tool" onClick={() => setFolderName(undefined)}>Cancel</button>
        </form>
      )}
      {dropped && (
        <div class="drop-review" role="region" aria-label="Dropped files">
          <p>{dropped.names.length} file(s) ready to send</p>
          <ul>{dropped.names.map((n) => <li key={n}>{n}</li>)}</ul>
          <button type="button" class="button primary small" disabled={closed} onClick={() => {
            const token = dropped.token;
            setDropped(undefined);
            void send("upload_dropped_files", { token }, "Dropped files sent and SHA-256 verified.");
          }}>Send dropped files</button>
          <button type="button" class="tool" onClick={() => setDropped(undefined)}>Dismiss</button>
        </div>
      )}
      {progress && (
        <div class="file-progress">
          <span>{progress.verifying ? (progress.direction === "upload" ? "Remote computer is verifying: " : "Verifying saved data: ") : ""}{cleanText(progress.name)}</span>
          <progress value={progress.offset} max={progress.total || 1} />
          <span>{sizeText(progress.offset)} / {sizeText(progress.total)}</span>
          <button type="button" class="tool" disabled={cancelling} onClick={() => {
            setCancelling(true);
            invoke("cancel_file_transfer", { id: f.id, transfer: progress.transfer }).catch(() => setCancelling(false));
          }}>{cancelling ? "Cancelling…" : "Cancel transfer"}</button>
        </div>
      )}
      {error && <p class="error" role="alert">{cleanText(error)}</p>}
      {notice && <p class="notice" role="status">{notice}</p>}
      {!can(FILES_READ) ? <p class="muted">Reading remote files was not granted for this session.</p>
        : listing && listing.entries.length === 0 ? <p class="muted">This folder is empty.</p>
          : (
            <ul class="file-list">
              {(listing?.entries ?? []).map((e) => (
                <li key={e.name}>
                  {e.directory ? <Folder size={16} aria-hidden="true" /> : <File size={16} aria-hidden="true" />}
                  <span>{cleanText(e.name)}</span>
                  <span class="muted">{e.directory ? "Folder" : sizeText(e.size ?? 0)}</span>
                  {e.directory && browser && <button type="button" class="tool" disabled={closed} aria-label={`Open ${e.name}`} onClick={() => void list(join(e.name))}>Open</button>}
                  {!e.directory && <button type="button" class="tool" disabled={closed} aria-label={`Download ${e.name}`} onClick={() => void act(async () => {
                    await invoke("download_file", { id: f.id, name: e.name, path: here ?? null });
                    setNotice("File saved and SHA-256 verified.");
                  }, "transfer")}>Download</button>}
                </li>
              ))}
            </ul>
          )}
      {listing?.next && browser && <button type="button" class="tool" disabled={closed} onClick={() => void list(here, listing.next ?? undefined)}>Load more files</button>}
    </aside>
  );

  // ---- the strips
  const strips = () => {
    const out = sync.outgoing;
    // This PC's folder names end with a backslash.
    const sentFolders = (out?.transfer.names ?? []).filter((n) => n.endsWith("\\")).map((n) => n.slice(0, -1));
    const sentFiles = (out?.transfer.names ?? []).filter((n) => !n.endsWith("\\"));
    const offer = sync.incoming;
    const text = sync.incomingText;
    return (
      <>
        {out && (
          <div class="clipboard-strip" role="region" aria-label={out.transfer.paste ? "Pasting from your clipboard" : "Sending your clipboard"}>
            <span>{out.transfer.paste ? "Pasting " : "Sending "}
              {out.transfer.kind === "image" ? "the picture on your clipboard" : listText(sentFiles, sentFolders)}
              {out.transfer.paste ? " on the remote PC" : " to the remote clipboard"}</span>
            <span>{out.error ? `Not sent: ${out.error}` : out.waiting ? "Waiting for the remote PC to put it on its clipboard…"
              : out.busy ? (out.transfer.kind === "image" ? "Sending the picture…" : sentFolders.length ? "Sending the files and folders…" : "Sending the files…") : ""}</span>
            {out.error && <button type="button" class="button primary small" disabled={out.busy || out.waiting || !f.ready} onClick={() => sync.retryTransfer()}>Try again</button>}
            <button type="button" class="tool" onClick={() => sync.cancelTransfer()}>{out.error ? "Close" : "Cancel"}</button>
          </div>
        )}
        {offer && (
          <div class="clipboard-strip">
            <span>Remote clipboard: {offer.image ? `a picture (${pictureSizeText(offer.image.bytes ?? 0)})`
              : offer.bundle ? (offer.bundle.kinds || "text and formatting")
                : listText((offer.files ?? []).map((x) => x.name), (offer.folders ?? []).map((x) => x.name))}</span>
            <button type="button" class="button primary small" disabled={sync.incomingBusy} onClick={() => void sync.fetchOffer()}>{sync.incomingBusy ? "Copying…" : "Copy to this PC"}</button>
            <button type="button" class="tool" onClick={() => sync.closeOffer()}>Close</button>
          </div>
        )}
        {text && (
          <div class="clipboard-strip" role="region" aria-label="Remote clipboard">
            <span>{text.text.length} characters{text.shown ? "" : " · hidden in case it is a password"}</span>
            {text.shown ? <textarea readOnly aria-label="Remote clipboard text" value={text.text} /> : <code>{maskedText(text.text)}</code>}
            <button type="button" class="tool" onClick={() => { text.shown = !text.shown; setTick((n) => n + 1); }}>{text.shown ? "Hide" : "Show"}</button>
            <button type="button" class="tool" onClick={() => {
              navigator.clipboard.writeText(text.text).then(() => { sync.incomingText = null; setTick((n) => n + 1); }, (e) => status(errorText(e)));
            }}>Copy locally</button>
            <button type="button" class="tool" onClick={() => { sync.incomingText = null; setTick((n) => n + 1); }}>Close</button>
          </div>
        )}
      </>
    );
  };

  const clipboardOffered = can(CLIPBOARD_READ) || can(CLIPBOARD_WRITE);
  const menuItems = (close: () => void) => [
    can(CLIPBOARD_WRITE) && <MenuItem key="send" label="Send clipboard" title="Send local clipboard text" disabled={!f.ready} onChoose={() => void sync.sendClipboard()} close={close} />,
    can(CLIPBOARD_READ) && <MenuItem key="get" label="Get clipboard" title="Read the remote text clipboard" disabled={!f.ready} onChoose={() => sync.getClipboard()} close={close} />,
  ];
  const syncToggle = (close?: () => void) => {
    const label = sync.sync ? "Ctrl+C/V synced" : "Ctrl+C/V remote only";
    const title = sync.sync
      ? "Clipboard follows the keyboard: Ctrl+C or Ctrl+X on the remote PC copies the text to this PC too, and Ctrl+V pastes this PC's text there. Click to use only the buttons."
      : "Make the clipboard follow the keyboard: Ctrl+C on the remote PC copies here too, Ctrl+V pastes this PC's text there.";
    const toggle = () => { sync.setSync(!sync.sync); store(SYNC_KEY, sync.sync ? "on" : "off"); setTick((n) => n + 1); };
    return close ? <MenuItem key="sync" label={label} title={title} onChoose={toggle} close={close} />
      : <button type="button" class="tool" aria-pressed={sync.sync} title={title} onClick={toggle}>{label}</button>;
  };
  const filesButton = (close?: () => void) => {
    const title = "Transfer files between this PC and the remote PC";
    const toggle = () => setPanelShown((s) => !s);
    return close ? <MenuItem key="files" label="Files" title={title} onChoose={toggle} close={close} />
      : <button type="button" class="tool" aria-pressed={panelShown} title={title} onClick={toggle}>Files</button>;
  };

  return { onKey, onMessage: (m: Record<string, unknown>) => sync.onMessage(m), dropLayout: () => queue.drop(), worked: () => sync.userWorked(), strips, filesPanel, menuItems, syncToggle, filesButton, clipboardOffered, filesOffered };
}
