import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { X } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { byName, cleanText } from "../../lib/format";
import {
  CLEANUP_TARGETS, ManageClient, REGISTRY_START, REGISTRY_TYPES, UNINSTALL_HINTS, cleanupResultText, commandEndText, deleteKeyBlocked,
  editableKind, isRecord, listSize, moreRowsText, parseRegistryData, readApp, readCleanupScan, readCommandOutput, readEvent, readPrinter,
  readProcess, readRegistryListing, readService, registryParent, registryPath, searchRows, shownRows, sortProcesses, timeLimit,
  uninstallResultText, valueName, readScripts, SCRIPT_GROUPS, type ConsoleScript, type AppRow, type CleanupDrive, type CleanupTarget, type EventRow, type PrinterRow, type ProcessRow,
  type ProcessSort, type RegistryListing, type RegistryValue, type ServiceRow,
} from "../../lib/session/manage";
import { BUILT_IN_SCRIPT } from "../../lib/scripts";
import { Modal } from "../console/common";

const TABS = [
  ["processes", "Processes"], ["services", "Services"], ["apps", "Apps"], ["printers", "Printers"],
  ["registry", "Registry"], ["cleanup", "Disk cleanup"], ["events", "Event log"], ["console", "Console"],
] as const;
type TabId = (typeof TABS)[number][0];

interface Toast { text: string; failed: boolean }
interface Confirm { title: string; body: ComponentChildren; action: string; danger?: boolean; run: () => Promise<string> }

interface Tools {
  client: ManageClient;
  report: (text: string, failed?: boolean) => void;
  confirm: (c: Confirm) => void;
}

export function ManagePanel({ sessionId, onClose }: { sessionId: string; onClose: () => void }) {
  const clientRef = useRef<ManageClient | null>(null);
  clientRef.current ??= new ManageClient(
    (command) => invoke("send_command", { id: sessionId, command, screen: null }).then(() => {}),
    (handler) => listen<{ sessionId?: string; event?: unknown }>("session-event", (p) => {
      if (p?.sessionId === sessionId && isRecord(p.event)) handler(p.event);
    }),
  );
  const client = clientRef.current;
  useEffect(() => () => client.close(), []);
  const [tab, setTab] = useState<TabId>("processes");
  const [visited, setVisited] = useState<TabId[]>(["processes"]);
  const [toast, setToast] = useState<Toast | undefined>(undefined);
  const [confirm, setConfirm] = useState<Confirm | undefined>(undefined);
  const [working, setWorking] = useState(false);
  const tabRefs = useRef<(HTMLButtonElement | null)[]>([]);
  useEffect(() => {
    if (!toast) return;
    const t = setTimeout(() => setToast(undefined), 8000);
    return () => clearTimeout(t);
  }, [toast]);

  const choose = (i: number) => {
    const id = TABS[i][0];
    setTab(id);
    setVisited((v) => (v.includes(id) ? v : [...v, id]));
    tabRefs.current[i]?.focus();
  };
  const onTabKey = (e: KeyboardEvent, i: number) => {
    const n = TABS.length;
    const to = e.key === "ArrowRight" ? (i + 1) % n : e.key === "ArrowLeft" ? (i + n - 1) % n : e.key === "Home" ? 0 : e.key === "End" ? n - 1 : -1;
    if (to < 0) return;
    e.preventDefault();
    choose(to);
  };
  const tools: Tools = {
    client,
    report: (text, failed = false) => setToast({ text, failed }),
    confirm: setConfirm,
  };
  const runConfirmed = async () => {
    if (!confirm) return;
    setWorking(true);
    try {
      tools.report(await confirm.run());
    } catch (e) {
      tools.report(errorText(e), true);
    } finally {
      setWorking(false);
      setConfirm(undefined);
    }
  };

  const section = (id: TabId) => {
    switch (id) {
      case "processes": return <ProcessesTab tools={tools} />;
      case "services": return <ServicesTab tools={tools} />;
      case "apps": return <AppsTab tools={tools} />;
      case "printers": return <PrintersTab tools={tools} />;
      case "registry": return <RegistryTab tools={tools} />;
      case "cleanup": return <CleanupTab tools={tools} />;
      case "events": return <EventsTab tools={tools} />;
      default: return <ConsoleTab tools={tools} />;
    }
  };

  return (
    <aside class="manage-panel" aria-label="Manage this PC">
      <header class="manage-head">
        <div>
          <h2>Manage</h2>
          <p class="muted">Runs on the remote PC in the background; the signed-in user is not interrupted.</p>
        </div>
        <button type="button" class="icon-button" aria-label="Close Manage" title="Close Manage" onClick={onClose}><X size={16} aria-hidden="true" /></button>
      </header>
      <div class="manage-tabs" role="tablist" aria-label="Manage sections">
        {TABS.map(([id, label], i) => (
          <button key={id} ref={(el) => { tabRefs.current[i] = el; }} type="button" role="tab" id={`manage-tab-${id}`}
            aria-selected={tab === id} aria-controls={`manage-section-${id}`} tabIndex={tab === id ? 0 : -1}
            onClick={() => choose(i)} onKeyDown={(e) => onTabKey(e, i)}>{label}</button>
        ))}
      </div>
      {visited.map((id) => (
        <section key={id} id={`manage-section-${id}`} role="tabpanel" aria-labelledby={`manage-tab-${id}`} hidden={tab !== id} class="manage-section">
          {section(id)}
        </section>
      ))}
      {toast && (
        <div class={`manage-toast${toast.failed ? " failed" : ""}`} role={toast.failed ? "alert" : "status"}>
          <span>{toast.text}</span>
          <button type="button" class="button small" onClick={() => setToast(undefined)}>Dismiss</button>
        </div>
      )}
      {confirm && (
        <Modal title={confirm.title} onClose={() => { if (!working) setConfirm(undefined); }} keepOpen={working}>
          <p>{confirm.body}</p>
          <div class="modal-actions">
            <button type="button" class="button" disabled={working} onClick={() => setConfirm(undefined)}>Cancel</button>
            <button type="button" class={`button ${confirm.danger ? "danger" : "primary"}`} disabled={working} data-autofocus
              onClick={() => void runConfirmed()}>{working ? "Working…" : confirm.action}</button>
          </div>
        </Modal>
      )}
    </aside>
  );
}

// One list of a tab: only the newest load's answer is taken.
function useList<T>(load: () => Promise<T[]>, auto = true) {
  const [items, setItems] = useState<T[] | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const loads = useRef(0);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);
  const reload = async () => {
    const n = ++loads.current;
    setLoading(true);
    try {
      const got = await load();
      if (alive.current && n === loads.current) { setItems(got); setError(undefined); }
    } catch (e) {
      if (alive.current && n === loads.current) setError(errorText(e));
    } finally {
      if (alive.current && n === loads.current) setLoading(false);
    }
  };
  useEffect(() => { if (auto) void reload(); }, []);
  return { items, error, loading, reload };
}

const readAll = <T,>(rows: unknown[], read: (v: unknown) => T | undefined) =>
  rows.map(read).filter((r): r is T => r !== undefined);

function ListHead({ label, search, setSearch, loading, reload, children }:
  { label: string; search?: string; setSearch?: (s: string) => void; loading: boolean; reload: () => void; children?: ComponentChildren }) {
  return (
    <div class="manage-list-head">
      {setSearch && (
        <input type="search" aria-label={`Search ${label}`} placeholder={`Search ${label}`} value={search}
          onInput={(e) => setSearch((e.currentTarget as HTMLInputElement).value)} />
      )}
      {children}
      <button type="button" class="button small" aria-label={`Refresh ${label}`} disabled={loading} onClick={reload}>{loading ? "Loading…" : "Refresh"}</button>
    </div>
  );
}

function ListState({ items, error, loading }: { items: unknown[] | undefined; error?: string; loading: boolean }) {
  return (
    <>
      {error && <p class="alert danger" role="alert">{error}</p>}
      {items === undefined && loading && <p class="muted">Reading from the remote PC…</p>}
    </>
  );
}

function Rows<T>({ rows, children }: { rows: T[]; children: (shown: T[]) => ComponentChildren }) {
  const more = moreRowsText(rows.length);
  return <>{children(shownRows(rows))}{more && <p class="muted">{more}</p>}</>;
}

function ProcessesTab({ tools }: { tools: Tools }) {
  const list = useList(async () => readAll(await tools.client.list("processList"), readProcess));
  const [search, setSearch] = useState("");
  const [sort, setSort] = useState<ProcessSort>("cpu");
  const rows = sortProcesses(searchRows(list.items ?? [], search, (p) => [p.name, String(p.pid), p.user]), sort);
  const end = (p: ProcessRow) => tools.confirm({
    title: "End this process?", danger: true, action: "End process",
    body: `${p.name} (PID ${p.pid}, ${p.user || "unknown user"}) is closed at once. Unsaved work in it is lost.`,
    run: async () => {
      await tools.client.call("processEnd", { pid: p.pid, name: p.name });
      void list.reload();
      return `${p.name} (PID ${p.pid}) ended`;
    },
  });
  return (
    <>
      <ListHead label="processes" search={search} setSearch={setSearch} loading={list.loading} reload={() => void list.reload()}>
        <select aria-label="Sort processes" value={sort} onChange={(e) => setSort((e.currentTarget as HTMLSelectElement).value as ProcessSort)}>
          <option value="cpu">Sort by CPU</option><option value="memory">Sort by memory</option><option value="name">Sort by name</option>
        </select>
      </ListHead>
      <ListState {...list} />
      {list.items && (
        <Rows rows={rows}>{(shown) => (
          <table class="manage-table">
            <thead><tr><th>Name</th><th>PID</th><th>User</th><th>Session</th><th>Memory</th><th>CPU</th><th /></tr></thead>
            <tbody>{shown.map((p) => (
              <tr key={p.pid}>
                <td>{p.name}</td><td>{p.pid}</td><td>{p.user}</td><td>{p.session ?? ""}</td><td>{listSize(p.memory)}</td><td>{p.cpu.toFixed(1)} %</td>
                <td>{p.pid > 4 && <button type="button" class="button small danger" aria-label={`End ${p.name}`} onClick={() => end(p)}>End</button>}</td>
              </tr>
            ))}</tbody>
          </table>
        )}</Rows>
      )}
    </>
  );
}

function ServicesTab({ tools }: { tools: Tools }) {
  const list = useList(async () => readAll(await tools.client.list("serviceList"), readService));
  const [search, setSearch] = useState("");
  const rows = searchRows(list.items ?? [], search, (s) => [s.displayName, s.name, s.state]);
  const control = async (s: ServiceRow, action: "start" | "stop" | "restart") => {
    const answer = await tools.client.call("serviceControl", { name: s.name, action });
    await list.reload();
    const state = isRecord(answer) && typeof answer.state === "string" ? cleanText(answer.state) : action;
    return `${s.displayName}: ${state}`;
  };
  const start = (s: ServiceRow) => { control(s, "start").then((t) => tools.report(t), (e) => tools.report(errorText(e), true)); };
  return (
    <>
      <ListHead label="services" search={search} setSearch={setSearch} loading={list.loading} reload={() => void list.reload()} />
      <ListState {...list} />
      {list.items && (
        <Rows rows={rows}>{(shown) => (
          <table class="manage-table">
            <thead><tr><th>Service</th><th>State</th><th>Start type</th><th /></tr></thead>
            <tbody>{shown.map((s) => (
              <tr key={s.name}>
                <td>{s.displayName}<div class="muted">{s.name}</div></td>
                <td><span class={`pill${s.state === "running" ? " success" : ""}`}>{s.state}</span></td>
                <td>{s.startType}</td>
                <td>
                  {s.state === "stopped"
                    ? <button type="button" class="button small" onClick={() => start(s)}>Start</button>
                    : (
                      <>
                        <button type="button" class="button small" onClick={() => tools.confirm({
                          title: "Restart this service?", action: "Restart service",
                          body: `${s.displayName} stops and starts again. Programs using it may be interrupted.`, run: () => control(s, "restart"),
                        })}>Restart</button>
                        <button type="button" class="button small danger" onClick={() => tools.confirm({
                          title: "Stop this service?", action: "Stop service", danger: true,
                          body: `${s.displayName} stops until it is started again or Windows restarts. Programs using it may stop working.`, run: () => control(s, "stop"),
                        })}>Stop</button>
                      </>
                    )}
                </td>
              </tr>
            ))}</tbody>
          </table>
        )}</Rows>
      )}
    </>
  );
}

function AppsTab({ tools }: { tools: Tools }) {
  const list = useList(async () => readAll(await tools.client.list("appList"), readApp));
  const [search, setSearch] = useState("");
  const rows = searchRows(list.items ?? [], search, (a) => [a.name, a.version, a.publisher]);
  const uninstall = (a: AppRow) => tools.confirm({
    title: "Uninstall this app?", action: "Uninstall", danger: true,
    body: <>{`${a.name} ${a.version} is removed ${a.perUser ? "as the signed-in user (time limit 100 seconds)" : "as SYSTEM (time limit 15 minutes)"}, without a window on the user's screen.`} {UNINSTALL_HINTS[a.kind]}</>,
    run: async () => {
      const answer = await tools.client.call("appUninstall", { id: a.id });
      void list.reload();
      return uninstallResultText(a.name, answer);
    },
  });
  return (
    <>
      <ListHead label="apps" search={search} setSearch={setSearch} loading={list.loading} reload={() => void list.reload()} />
      <ListState {...list} />
      {list.items && (
        <Rows rows={rows}>{(shown) => (
          <table class="manage-table">
            <thead><tr><th>App</th><th>Version</th><th>Publisher</th><th>Installed</th><th>Size</th><th /></tr></thead>
            <tbody>{shown.map((a) => (
              <tr key={a.id}>
                <td>{a.name} {a.perUser && <span class="pill">This user</span>}</td><td>{a.version}</td><td>{a.publisher}</td><td>{a.installed}</td>
                <td>{listSize(a.size)}</td>
                <td><button type="button" class="button small danger" disabled={a.kind === "none"} title={a.kind === "none" ? UNINSTALL_HINTS.none : undefined}
                  onClick={() => uninstall(a)}>Uninstall</button></td>
              </tr>
            ))}</tbody>
          </table>
        )}</Rows>
      )}
    </>
  );
}

function PrintersTab({ tools }: { tools: Tools }) {
  const list = useList(async () => {
    const answer = await tools.client.call("printerList");
    return readAll(isRecord(answer) && Array.isArray(answer.items) ? answer.items : [], readPrinter);
  });
  const act = (op: string, p: PrinterRow | undefined, done: string) => async () => {
    await tools.client.call(op, p ? { name: p.name } : {});
    void list.reload();
    return done;
  };
  const quick = (run: () => Promise<string>) => { run().then((t) => tools.report(t), (e) => tools.report(errorText(e), true)); };
  return (
    <>
      <ListHead label="printers" loading={list.loading} reload={() => void list.reload()}>
        <button type="button" class="button small" onClick={() => tools.confirm({
          title: "Restart the Print Spooler?", action: "Restart spooler",
          body: "Printing stops for a few seconds on this PC. Jobs already queued are kept.", run: act("spoolerRestart", undefined, "Print Spooler restarted"),
        })}>Restart Print Spooler</button>
      </ListHead>
      <ListState {...list} />
      {list.items?.length === 0 && <p class="muted">No printers are installed.</p>}
      {list.items && list.items.length > 0 && (
        <table class="manage-table">
          <thead><tr><th>Printer</th><th>Driver</th><th>Port</th><th>Status</th><th>Jobs</th><th /></tr></thead>
          <tbody>{list.items.map((p) => (
            <tr key={p.name}>
              <td>{p.name} {p.isDefault && <span class="pill">Default</span>}</td><td>{p.driver}</td><td>{p.port}</td><td>{p.status}</td><td>{p.jobs}</td>
              <td>
                <button type="button" class="button small" onClick={() => quick(act("printerTestPage", p, `Test page sent to ${p.name}`))}>Test page</button>
                {!p.isDefault && <button type="button" class="button small" onClick={() => quick(act("printerSetDefault", p, `${p.name} is now the signed-in user's default printer`))}>Make default</button>}
                {!p.connection && <button type="button" class="button small danger" onClick={() => tools.confirm({
                  title: "Clear this print queue?", action: "Clear queue", danger: true,
                  body: `Every waiting job on ${p.name} is deleted, including other people's.`, run: act("printerClearQueue", p, `Queue of ${p.name} cleared`),
                })}>Clear queue</button>}
              </td>
            </tr>
          ))}</tbody>
        </table>
      )}
    </>
  );
}

interface Editor { path: string; name: string; kind: string; data: string; isNew: boolean }

function RegistryTab({ tools }: { tools: Tools }) {
  const [path, setPath] = useState(REGISTRY_START);
  const [typed, setTyped] = useState(REGISTRY_START);
  const [listing, setListing] = useState<RegistryListing | undefined>(undefined);
  const [error, setError] = useState<string | undefined>(undefined);
  const [loading, setLoading] = useState(false);
  const [editor, setEditor] = useState<Editor | undefined>(undefined);
  const [editError, setEditError] = useState<string | undefined>(undefined);
  const [writing, setWriting] = useState(false);
  const [newKey, setNewKey] = useState<string | undefined>(undefined);
  const loads = useRef(0);
  const go = async (to: string) => {
    const n = ++loads.current;
    setPath(to); setTyped(to); setLoading(true);
    try {
      const rows = await tools.client.list("registryList", { path: to });
      if (n === loads.current) { setListing(readRegistryListing(rows)); setError(undefined); }
    } catch (e) {
      if (n === loads.current) { setListing(undefined); setError(errorText(e)); }
    } finally {
      if (n === loads.current) setLoading(false);
    }
  };
  useEffect(() => { void go(REGISTRY_START); }, []);
  const blocked = deleteKeyBlocked(path, listing?.subkeys.length ?? 0);

  const edit = async (v: RegistryValue) => {
    try {
      const answer = await tools.client.call("registryRead", { path, name: v.name });
      const rec = isRecord(answer) ? answer : {};
      const type = typeof rec.type === "string" ? rec.type : v.type;
      const kind = editableKind(type);
      if (!kind) throw `${type} values are shown but not edited here`;
      if (rec.truncated === true) throw "This value is too large to edit here";
      const data = Array.isArray(rec.data) ? rec.data.map(String).join("\n") : rec.data == null ? "" : String(rec.data);
      setEditError(undefined);
      setEditor({ path, name: v.name, kind, data, isNew: false });
    } catch (e) {
      tools.report(errorText(e), true);
    }
  };
  const write = async () => {
    if (!editor) return;
    const parsed = parseRegistryData(editor.kind, editor.data);
    if ("error" in parsed) { setEditError(parsed.error); return; }
    setWriting(true);
    try {
      await tools.client.call("registrySet", { path: editor.path, name: editor.name, value: parsed.value });
      tools.report(`Wrote ${editor.path} [${valueName(editor.name)}]`);
      setEditor(undefined);
      void go(path);
    } catch (e) {
      setEditError(errorText(e));
    } finally {
      setWriting(false);
    }
  };
  const createKey = async () => {
    const name = (newKey ?? "").trim();
    if (!name || name.includes("\\")) { setEditError("Enter a key name without a backslash"); return; }
    const full = `${path}\\${name}`;
    setWriting(true);
    try {
      const answer = await tools.client.call("registryCreateKey", { path: full });
      tools.report(isRecord(answer) && answer.created === false ? `${full} already exists` : `Created ${full}`);
      setNewKey(undefined);
      void go(path);
    } catch (e) {
      setEditError(errorText(e));
    } finally {
      setWriting(false);
    }
  };

  return (
    <>
      <form class="manage-list-head" onSubmit={(e) => { e.preventDefault(); void go(registryPath(typed) || path); }}>
        <button type="button" class="button small" onClick={() => void go(registryParent(path))}>Up</button>
        <input aria-label="Registry key" value={typed} onInput={(e) => setTyped((e.currentTarget as HTMLInputElement).value)} />
        <button type="submit" class="button small">Go</button>
        <button type="button" class="button small" disabled={loading} onClick={() => void go(path)}>{loading ? "Loading…" : "Refresh"}</button>
      </form>
      <div class="manage-list-head">
        <button type="button" class="button small" onClick={() => { setEditError(undefined); setEditor({ path, name: "", kind: "sz", data: "", isNew: true }); }}>New value</button>
        <button type="button" class="button small" onClick={() => { setEditError(undefined); setNewKey(""); }}>New key</button>
        <button type="button" class="button small danger" disabled={blocked !== undefined} title={blocked || undefined}
          onClick={() => tools.confirm({
            title: "Delete this key?", action: "Delete key", danger: true,
            body: `${path} and its values are deleted. Keys with subkeys are never deleted.`,
            run: async () => {
              await tools.client.call("registryDeleteKey", { path });
              const deleted = path;
              void go(registryParent(path));
              return `Deleted ${deleted}`;
            },
          })}>Delete this key</button>
      </div>
      {error && <p class="alert danger" role="alert">{error}</p>}
      {!listing && loading && <p class="muted">Reading from the remote PC…</p>}
      {listing && listing.subkeys.length + listing.values.length === 0 && <p class="muted">This key is empty.</p>}
      {listing && listing.subkeys.length + listing.values.length > 0 && (
        <table class="manage-table">
          <thead><tr><th>Name</th><th>Type</th><th>Data</th><th /></tr></thead>
          <tbody>
            {listing.subkeys.map((k) => (
              <tr key={`k:${k}`}><td colSpan={4}><button type="button" class="text-button" onClick={() => void go(`${path}\\${k}`)}>{k}</button></td></tr>
            ))}
            {listing.values.map((v) => (
              <tr key={`v:${v.name}`}>
                <td>{valueName(v.name)}</td><td>{v.type}</td>
                <td>{v.error ?? `${v.data}${v.truncated ? "…" : ""}`}</td>
                <td>
                  {editableKind(v.type) && <button type="button" class="button small" onClick={() => void edit(v)}>Edit</button>}
                  <button type="button" class="button small danger" onClick={() => tools.confirm({
                    title: "Delete this value?", action: "Delete value", danger: true, body: `${valueName(v.name)} in ${path} is deleted.`,
                    run: async () => {
                      await tools.client.call("registryDeleteValue", { path, name: v.name });
                      void go(path);
                      return `Deleted ${path} [${valueName(v.name)}]`;
                    },
                  })}>Delete</button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {editor && (
        <Modal title={editor.isNew ? "New registry value" : "Edit registry value"} onClose={() => { if (!writing) setEditor(undefined); }} keepOpen={writing}>
          <form class="manage-form" onSubmit={(e) => { e.preventDefault(); void write(); }}>
            <p>Writes to {editor.path} on the remote PC as SYSTEM. Check the value before writing; the change takes effect at once.</p>
            <label>Value name (empty for the default value)
              <input value={editor.name} readOnly={!editor.isNew} onInput={(e) => setEditor({ ...editor, name: (e.currentTarget as HTMLInputElement).value })} />
            </label>
            <label>Type
              <select value={editor.kind} disabled={!editor.isNew} onChange={(e) => setEditor({ ...editor, kind: (e.currentTarget as HTMLSelectElement).value })}>
                {Object.entries(REGISTRY_TYPES).map(([k, t]) => <option key={k} value={k}>{t}</option>)}
              </select>
            </label>
            <label>{editor.kind === "multiSz" ? "Data (one string per line)" : editor.kind === "dword" || editor.kind === "qword" ? "Data (decimal, or hexadecimal with 0x)" : "Data"}
              {editor.kind === "multiSz"
                ? <textarea value={editor.data} onInput={(e) => setEditor({ ...editor, data: (e.currentTarget as HTMLTextAreaElement).value })} />
                : <input value={editor.data} onInput={(e) => setEditor({ ...editor, data: (e.currentTarget as HTMLInputElement).value })} />}
            </label>
            {editError && <p class="alert danger" role="alert">{editError}</p>}
            <div class="modal-actions">
              <button type="button" class="button" disabled={writing} onClick={() => setEditor(undefined)}>Cancel</button>
              <button type="submit" class="button primary" disabled={writing}>{writing ? "Writing…" : "Write value"}</button>
            </div>
          </form>
        </Modal>
      )}
      {newKey !== undefined && (
        <Modal title="New registry key" onClose={() => { if (!writing) setNewKey(undefined); }} keepOpen={writing}>
          <form class="manage-form" onSubmit={(e) => { e.preventDefault(); void createKey(); }}>
            <p>Creates a key under {path} on the remote PC.</p>
            <label>Key name <input required data-autofocus value={newKey} onInput={(e) => setNewKey((e.currentTarget as HTMLInputElement).value)} /></label>
            {editError && <p class="alert danger" role="alert">{editError}</p>}
            <div class="modal-actions">
              <button type="button" class="button" disabled={writing} onClick={() => setNewKey(undefined)}>Cancel</button>
              <button type="submit" class="button primary" disabled={writing}>Create key</button>
            </div>
          </form>
        </Modal>
      )}
    </>
  );
}

function CleanupTab({ tools }: { tools: Tools }) {
  const [scan, setScan] = useState<{ targets: CleanupTarget[]; drives: CleanupDrive[] } | undefined>(undefined);
  const list = useList(async () => {
    const got = readCleanupScan(await tools.client.call("cleanupScan"));
    setScan(got);
    return got.targets;
  });
  const clean = (t: CleanupTarget) => tools.confirm({
    title: "Remove these files?", action: "Remove files", danger: true,
    body: `Files older than one day in ${CLEANUP_TARGETS[t.id]} are deleted for good.${t.id === "updateCache" ? " Windows Update is stopped while this runs and started again afterwards." : ""}`,
    run: async () => {
      const answer = await tools.client.call("cleanupRun", { target: t.id });
      void list.reload();
      return cleanupResultText(t.id, answer);
    },
  });
  return (
    <>
      <ListHead label="cleanup report" loading={list.loading} reload={() => void list.reload()} />
      <p class="muted">Only files older than one day are removed. Links and junctions are never followed, and files in use are skipped.</p>
      <ListState {...list} />
      {scan && (
        <>
          <table class="manage-table">
            <thead><tr><th>Location</th><th>Old files</th><th>Size</th><th /></tr></thead>
            <tbody>{scan.targets.map((t) => (
              <tr key={t.id}>
                <td>{CLEANUP_TARGETS[t.id]}</td>
                <td>{t.available ? `${t.files}${t.partial ? "+" : ""}` : "—"}</td>
                <td>{t.error ?? (t.available ? listSize(t.bytes) : "Unavailable")}</td>
                <td><button type="button" class="button small danger" disabled={!t.available} onClick={() => clean(t)}>Clean</button></td>
              </tr>
            ))}</tbody>
          </table>
          {scan.drives.length > 0 && (
            <div class="manage-drives">
              <h3>Free space</h3>
              {scan.drives.map((d) => (
                <div key={d.drive}>
                  <span>{`${d.drive} ${d.label} ${listSize(d.freeBytes)} free of ${listSize(d.totalBytes)}`}</span>
                  <meter min={0} max={d.totalBytes || 1} value={d.totalBytes - d.freeBytes} aria-label={`Used space on ${d.drive}`} />
                </div>
              ))}
            </div>
          )}
        </>
      )}
    </>
  );
}

function EventsTab({ tools }: { tools: Tools }) {
  const [log, setLog] = useState("System");
  const [count, setCount] = useState(50);
  const choice = useRef({ log, count });
  choice.current = { log, count };
  const list = useList(async () => readAll(await tools.client.list("eventList", { ...choice.current }), readEvent));
  useEffect(() => { void list.reload(); }, [log, count]);
  return (
    <>
      <ListHead label="event log" loading={list.loading} reload={() => void list.reload()}>
        <select aria-label="Log" value={log} onChange={(e) => setLog((e.currentTarget as HTMLSelectElement).value)}>
          <option value="System">System</option><option value="Application">Application</option>
        </select>
        <select aria-label="Number of events" value={String(count)} onChange={(e) => setCount(Number((e.currentTarget as HTMLSelectElement).value))}>
          {[25, 50, 100, 200].map((n) => <option key={n} value={String(n)}>Last {n}</option>)}
        </select>
      </ListHead>
      <p class="muted">Critical and Error events only, newest first.</p>
      <ListState {...list} />
      {list.items?.length === 0 && <p class="muted">No errors in this log.</p>}
      {list.items && list.items.length > 0 && (
        <table class="manage-table">
          <thead><tr><th>Time</th><th>Level</th><th>Source</th><th>ID</th><th>Message</th></tr></thead>
          <tbody>{list.items.map((e: EventRow, i) => (
            <tr key={i}>
              <td>{e.time === undefined ? "" : new Date(e.time * 1000).toLocaleString()}</td>
              <td><span class="pill danger">{e.level}</span></td><td>{e.source}</td><td>{e.id}</td><td>{e.message}</td>
            </tr>
          ))}</tbody>
        </table>
      )}
    </>
  );
}

type Script = ConsoleScript;

// The script the console carries itself: typed in as a command, so it needs no signed statement.
const BUILT_IN: Script = { id: BUILT_IN_SCRIPT.id, name: BUILT_IN_SCRIPT.name, shell: BUILT_IN_SCRIPT.shell, text: BUILT_IN_SCRIPT.text, own: false, builtIn: true };
const scriptKey = (s: Script) => `${s.builtIn ? "built" : s.own ? "my" : "lib"}:${s.id}`;

function ConsoleTab({ tools }: { tools: Tools }) {
  const [shell, setShell] = useState<"powerShell" | "cmd">("powerShell");
  const [limit, setLimit] = useState("60");
  const [text, setText] = useState("");
  const [output, setOutput] = useState("");
  const [status, setStatus] = useState("");
  const [running, setRunning] = useState<string | undefined>(undefined);
  const [mine, setMine] = useState<Script[] | undefined>(undefined);
  const [library, setLibrary] = useState<Script[]>([]);
  const [chosen, setChosen] = useState<Script | undefined>(undefined);
  const [naming, setNaming] = useState<string | undefined>(undefined);
  const [removed, setRemoved] = useState<Script | undefined>(undefined);
  const runRef = useRef<string | undefined>(undefined);
  const alive = useRef(true);
  useEffect(() => {
    apiRequest("/v1/remote/my-scripts").then((v) => { if (alive.current) setMine(readScripts(v, true)); }, () => {});
    apiRequest("/v1/remote/scripts").then((v) => { if (alive.current) setLibrary(readScripts(v, false)); }, () => {});
    return () => {
      alive.current = false;
      // Closing the panel cancels a running command.
      if (runRef.current) tools.client.call("commandCancel", { runId: runRef.current }).catch(() => {});
    };
  }, []);

  const choose = (key: string) => {
    const s = [...(mine ?? []), ...library, BUILT_IN].find((x) => scriptKey(x) === key);
    setChosen(s);
    setRemoved(undefined);
    if (s) { setShell(s.shell); setText(s.text); }
  };
  const timeout = timeLimit(limit);
  const run = async () => {
    if (!text.trim() || running) return;
    const own = mine?.find((m) => m.text === text);
    const name = chosen?.name ?? own?.name;
    setOutput("");
    setStatus(name ? `Starting “${name}”…` : "Starting…");
    setLimit(String(timeout));
    try {
      const started = await tools.client.call("commandStart", {
        shell, text, timeout, ...(chosen && !chosen.own && chosen.statement !== undefined ? { script: chosen.statement } : {}),
      });
      const runId = isRecord(started) && typeof started.runId === "string" ? started.runId : undefined;
      if (!runId) throw "The remote PC did not start the command";
      runRef.current = runId;
      setRunning(runId);
      setStatus("Running as SYSTEM…");
      let offset = 0;
      for (;;) {
        const o = readCommandOutput(await tools.client.call("commandOutput", { runId, offset }), offset);
        if (!alive.current) return;
        if (o.text) setOutput((t) => t + o.text);
        offset = o.next;
        if (o.done && !o.more) { setStatus(commandEndText(o, timeout)); break; }
        if (!o.more) await new Promise((r) => setTimeout(r, 500));
      }
    } catch (e) {
      if (alive.current) setStatus(errorText(e));
    } finally {
      runRef.current = undefined;
      if (alive.current) setRunning(undefined);
    }
  };
  const cancel = () => {
    if (running) tools.client.call("commandCancel", { runId: running }).catch((e) => setStatus(errorText(e)));
  };
  const save = async (script: { id?: string; name: string; shell: string; text: string }, said: (n: string) => string) => {
    try {
      const answer = await apiRequest("/v1/remote/my-scripts", "POST", script);
      const saved = readScripts([isRecord(answer) && typeof answer.id === "string" ? { ...script, ...answer } : { ...script, id: script.id ?? script.name }], true)[0];
      setMine((list) => [...(list ?? []).filter((m) => m.id !== saved.id), saved].sort((a, b) => byName(a.name, b.name)));
      setChosen(saved);
      tools.report(said(saved.name));
    } catch (e) {
      tools.report(errorText(e), true);
    }
  };
  const remove = async (s: Script) => {
    try {
      await apiRequest(`/v1/remote/my-scripts/${encodeURIComponent(s.id)}`, "DELETE");
      setMine((list) => (list ?? []).filter((m) => m.id !== s.id));
      setChosen(undefined);
      setRemoved(s);
      tools.report(`Removed “${s.name}” from your scripts`);
    } catch (e) {
      tools.report(errorText(e), true);
    }
  };
  const locked = chosen !== undefined && !chosen.own;
  const changed = chosen?.own && (chosen.text !== text || chosen.shell !== shell);

  return (
    <div class="manage-console">
      <p class="muted">Runs on the remote PC as SYSTEM, without a window, and is recorded in the audit trail. Nothing can be typed into it while it runs.</p>
      <div class="manage-list-head">
        <label>Script
          <select value={chosen ? scriptKey(chosen) : ""} onChange={(e) => choose((e.currentTarget as HTMLSelectElement).value)}>
            <option value="">Type a command</option>
            {mine && mine.length > 0 && <optgroup label={SCRIPT_GROUPS[0]}>{mine.map((s) => <option key={s.id} value={scriptKey(s)}>{s.name}</option>)}</optgroup>}
            <optgroup label={SCRIPT_GROUPS[1]}><option value={scriptKey(BUILT_IN)} title={BUILT_IN_SCRIPT.description}>{BUILT_IN.name}</option></optgroup>
            {library.length > 0 && <optgroup label={SCRIPT_GROUPS[2]}>{library.map((s) => <option key={s.id} value={scriptKey(s)}>{s.name}</option>)}</optgroup>}
          </select>
        </label>
        <label>Shell
          <select value={shell} disabled={locked || Boolean(running)} onChange={(e) => setShell((e.currentTarget as HTMLSelectElement).value as "powerShell" | "cmd")}>
            <option value="powerShell">PowerShell</option><option value="cmd">Command Prompt</option>
          </select>
        </label>
        <label>Time limit (s)
          <input type="number" min={1} max={600} value={limit} onInput={(e) => setLimit((e.currentTarget as HTMLInputElement).value)}
            onBlur={() => setLimit(String(timeLimit(limit)))} />
        </label>
      </div>
      {chosen?.builtIn && <p class="muted">{BUILT_IN_SCRIPT.description}</p>}
      <textarea aria-label="Command" value={text} placeholder={shell === "cmd" ? "ipconfig /all" : "Get-Service | Where Status -eq Stopped"}
        onInput={(e) => { setText((e.currentTarget as HTMLTextAreaElement).value); if (locked) setChosen(undefined); }}
        onKeyDown={(e) => { if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) { e.preventDefault(); void run(); } }} />
      <div class="manage-list-head">
        {running
          ? <button type="button" class="button" onClick={cancel}>Cancel</button>
          : <button type="button" class="button primary" disabled={!text.trim()} onClick={() => void run()}>Run</button>}
        {mine && naming === undefined && (
          <>
            <button type="button" class="button small" title="Keep this command in your own list, on any PC you sign in from" disabled={!text.trim()}
              onClick={() => setNaming("")}>Save as my script…</button>
            {chosen?.own && changed && <button type="button" class="button small" onClick={() => void save({ id: chosen.id, name: chosen.name, shell, text }, (n) => `Saved “${n}” to your scripts`)}>Save changes</button>}
            {chosen?.own && <button type="button" class="button small" onClick={() => void remove(chosen)}>Remove from my scripts</button>}
            {removed && <button type="button" class="button small" onClick={() => { const r = removed; setRemoved(undefined); void save({ name: r.name, shell: r.shell, text: r.text }, (n) => `Put “${n}” back in your scripts`); }}>Undo</button>}
          </>
        )}
        {naming !== undefined && (
          <>
            <input aria-label="Name this script" maxLength={120} data-autofocus value={naming} onInput={(e) => setNaming((e.currentTarget as HTMLInputElement).value)}
              onKeyDown={(e) => {
                if (e.key === "Escape") setNaming(undefined);
                if (e.key === "Enter" && naming.trim()) { const n = naming.trim(); setNaming(undefined); void save({ name: n, shell, text }, (x) => `Saved “${x}” to your scripts`); }
              }} />
            <button type="button" class="button small" disabled={!naming.trim()} onClick={() => { const n = naming.trim(); setNaming(undefined); void save({ name: n, shell, text }, (x) => `Saved “${x}” to your scripts`); }}>Save</button>
            <button type="button" class="button small" onClick={() => setNaming(undefined)}>Cancel</button>
          </>
        )}
      </div>
      {status && <p role="status">{status}</p>}
      <pre class="manage-output" role="log" aria-label="Command output">{output}</pre>
    </div>
  );
}
