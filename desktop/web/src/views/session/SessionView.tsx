import { useEffect, useLayoutEffect, useMemo, useRef, useState } from "preact/hooks";
import { Lock, LogOut, Monitor, Shield } from "lucide-preact";
import { apiRequest } from "../../lib/api";
import { invoke, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { cleanText } from "../../lib/format";
import { LayoutGate } from "../../lib/session/acknowledgement";
import { requestCtrlAltDelete } from "../../lib/session/actions";
import { AnnotationBatcher, type AnnotationMode } from "../../lib/session/annotation";
import { CLOCK_TITLE, TwoHourWarnings, clockText } from "../../lib/session/clock";
import {
  MAX_SHOWN, allScreens, canTick, canUntick, canvasScreens, normalShown, screensChangedText, screensLabel, streamKey, streamsOf, switchTarget,
  toggled, viewLayout, type RemoteScreen, type Size,
} from "../../lib/session/layout";
import { rememberLaunched } from "../../lib/session/launched";
import { OVERFLOW_ORDER, STEPS_PER_FRAME, inMenu, overflowStep, type OverflowState, type ToolbarGroup } from "../../lib/session/overflow";
import { placementKey, popoutPlacement } from "../../lib/session/placement";
import { resumingEnds, type OpenSession } from "../../lib/session/record";
import { readKeyboardLock, readMaxFps, readQuality, store } from "../../lib/session/settings";
import { QUALITY_LABELS, overlayLines } from "../../lib/session/statsOverlay";
import { TOOL_GROUPS, offeredTools, type Tool } from "../../lib/session/tools";
import type { CanvasInput, MaxFps, Quality, Sizing, StreamStats } from "../../lib/session/types";
import { isPhoneHost } from "../../lib/session/keys";
import type { Client } from "../../lib/devices";
import { QualityRecord } from "../../lib/session/quality";
import { SessionReport } from "./SessionReport";
import { SessionNotes } from "../console/SessionNotes";
import { PsaTicketChip, PsaTicketSection } from "../console/Psa";
import {
  ELEVATE, INPUT, MAC_CONTROL_REASONS, applyMessage, controls, effectivePermissions, hasFeature, initialView, managementAvailable, waitingPanel, type HostMessage,
  type ViewState,
} from "../../lib/session/view";
import SessionCanvas, { keyboardPlatform } from "./SessionCanvas";
import { keyboardHint } from "../../lib/session/input";
import { useChatPanel } from "./ChatSide";
import { useClipboardAndFiles } from "./ClipboardFiles";
import { MenuButton, MenuGroup, MenuItem } from "./Menu";
import { ResolutionMenu } from "./Resolution";
import { readDisplayModes, resolutionResultText, type DisplayModes } from "../../lib/session/resolution";
import { RestartDialogs, type RestartDialog, type RestartProps } from "./Restarts";
import { ManagePanel } from "./ManagePanel";
import { SystemPanel } from "./SystemPanel";
import { InviteColleague, JoinRequests } from "../console/Colleagues";
import { useSessionRecording } from "./Recording";
import { useSessionKeys } from "./SessionKeys";
import { ENROL_TITLE, EnrolDialog } from "./EnrolPc";
import "../../styles/session.css";

export interface PopoutActions {
  dock: () => Promise<void>;
  fullScreen: () => Promise<void>;
}

export interface SessionViewProps {
  session: OpenSession;
  onRestart?: () => void;
  onReboot?: () => void;
  onUserRestart?: () => void;
  onReconnectElevated?: () => void;
  // Main window: pop the session out with the selected screen's descriptor.
  onPopOut?: (screen: RemoteScreen | undefined) => void;
  // Session and screen windows: dock back and fill the screen.
  popout?: PopoutActions;
  onlyScreen?: number;
  hidden?: boolean;
  // The organisation's clients, and whether this console may ask the PC to join one.
  clients?: readonly Client[];
  mayEnrol?: boolean;
}

const REASON_ICON = { lock: Lock, shield: Shield, logout: LogOut, monitor: Monitor };
const RESTART_ALLOWED = 256;
const TILED_TITLE = "Several screens are shown fitted; show one screen for 1:1 or Stretch";

const screenName = (screens: RemoteScreen[], i: number) => screens[i]?.name || `Screen ${i + 1}`;

function storage(): Storage | undefined {
  try { return window.localStorage; } catch { return undefined; }
}

export default function SessionView(props: SessionViewProps) {
  const { session, onlyScreen, popout } = props;
  const id = session.id;
  const mainView = onlyScreen === undefined;
  const [view, setView] = useState<ViewState>(initialView);
  const viewRef = useRef(view);
  viewRef.current = view;
  const [firstFrame, setFirstFrame] = useState(false);
  // The size of the first tile's canvas: the picture that Fit and 1:1 size.
  const [picture, setPicture] = useState<Size | undefined>(undefined);
  const [, setGateTick] = useState(0);
  const [shown, setShown] = useState<number[]>([]);
  const [popped, setPopped] = useState<number[]>([]);
  const [sizing, setSizing] = useState<Sizing>("fit");
  const [stage, setStage] = useState({ width: 0, height: 0 });
  const [screensOpen, setScreensOpen] = useState(false);
  const [changing, setChanging] = useState(false);
  const [privacyBusy, setPrivacyBusy] = useState(false);
  const [sasBusy, setSasBusy] = useState(false);
  const [annotating, setAnnotating] = useState<AnnotationMode | undefined>(undefined);
  const [warning, setWarning] = useState<string | undefined>(undefined);
  const [now, setNow] = useState(Date.now());
  const [startedAt, setStartedAt] = useState(() => Date.now());
  const [resolution, setResolution] = useState<{ screen: number; modes?: DisplayModes; busy: boolean } | undefined>(undefined);
  const resolutionRef = useRef(resolution);
  resolutionRef.current = resolution;
  const [restartDialog, setRestartDialog] = useState<RestartDialog | undefined>(undefined);
  const [restartResult, setRestartResult] = useState<RestartProps["result"]>(undefined);
  const [overflow, setOverflow] = useState<OverflowState>({ moved: 0, wrapped: false });
  const [quality, setQuality] = useState<Quality>(readQuality);
  const [maxFps, setMaxFps] = useState<MaxFps>(readMaxFps);
  const [statsShown, setStatsShown] = useState(false);
  const [manageOpen, setManageOpen] = useState(false);
  const [systemOpen, setSystemOpen] = useState(false);
  const [inviteOpen, setInviteOpen] = useState(false);
  const recordingRef = useRef<{ result: (on: boolean, error?: string) => void } | null>(null);
  const [stats, setStats] = useState<{ stats: StreamStats; frameLabel: string } | undefined>(undefined);
  const [keyboardLock, setKeyboardLock] = useState(readKeyboardLock);
  // A screen window measures too, but only the main view keeps and reports the session's figures.
  const figures = useRef<QualityRecord | null>(null);
  figures.current ??= new QualityRecord(mainView ? id : undefined, storage());
  useEffect(() => () => figures.current?.save(), []);
  const [keyboardReleased, setKeyboardReleased] = useState(false);
  const [macKeyboard, setMacKeyboard] = useState(false);
  useEffect(() => { keyboardPlatform().then((mac) => { if (alive.current) setMacKeyboard(mac); }, () => {}); }, []);
  const stageRef = useRef<HTMLDivElement>(null);
  const canvasInput = useRef<CanvasInput | null>(null);
  const [enrolOpen, setEnrolOpen] = useState(false);
  const barRef = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  useEffect(() => () => { alive.current = false; }, []);

  const setStatus = (status: string) => setView((s) => ({ ...s, status }));

  const gate = useMemo(() => new LayoutGate(false, (m) => { void sendRaw(m, null); }), [id]);
  const refreshGate = () => setGateTick((n) => n + 1);

  // Commands of the view's own controls; input goes through the canvas, which drops
  // it for each stream whose layout is not acknowledged yet.
  function sendRaw(command: unknown, screen: number | null): Promise<void> {
    return invoke("send_command", { id, command, screen }).then(() => {}, (e) => { if (alive.current) setStatus(errorText(e)); });
  }

  const multi = hasFeature(view, "screens2");
  const count = view.screens.length;
  const shownNow = mainView ? normalShown(shown, view.selected, count) : [onlyScreen];
  const streams: (number | null)[] = !mainView ? [onlyScreen] : multi ? streamsOf(shownNow, popped, count) : [null];
  const streamKeys = streams.map(streamKey);
  useEffect(() => { gate.setStreams(streamKeys); refreshGate(); }, [streamKeys.join(",")]);
  const allBlocked = gate.allBlocked();
  const controlling = controls(view, allBlocked) && (!view.mac || !view.controlReason);
  const ended = view.ended || session.ended !== undefined;
  // Watchers and launched sessions bring no colleagues in.
  const inviteOffered = mainView && !session.watching && !session.launched;
  const endedRef = useRef(ended);
  endedRef.current = ended;
  // The figures are summed up once, when the session ends.
  const report = useMemo(() => (ended && mainView && view.everReady
    ? { summary: figures.current!.latest(), seconds: ((view.endedAt ?? Date.now()) - startedAt) / 1000 } : undefined), [ended]);
  const clip = useClipboardAndFiles({
    id, features: view.features, fileBrowser: view.fileBrowser, permissions: effectivePermissions(view), ready: view.ready, ended, controlling,
    popout: Boolean(popout), macKeyboard, foreignLaunch: Boolean(session.launched?.foreign), status: view.status, setStatus, stage: stageRef,
  });
  const clipRef = useRef(clip);
  clipRef.current = clip;
  const keys = useSessionKeys({ id, input: canvasInput, stage: stageRef, setStatus, worked: () => clipRef.current.worked() });

  // A Host message for this session.
  const handle = (m: HostMessage, replay: boolean) => {
    const before = viewRef.current;
    const after = applyMessage(before, m, Date.now());
    viewRef.current = after;
    setView(after);
    if (!replay) clipRef.current.onMessage(m);
    if (m.type === "ready") {
      gate.ready(after.features.includes("layoutAck"), replay);
      refreshGate();
    } else if (m.type === "screens") {
      clipRef.current.dropLayout();
      gate.screens(m.layout);
      refreshGate();
      const changed = screensChangedText(before.screens[before.selected], after.screens[after.selected]);
      if (changed && !replay) setView((s) => ({ ...s, status: changed }));
    } else if (m.type === "annotateResult" && typeof m.error === "string" && m.error) {
      setAnnotating(undefined);
      setStatus(`Annotation stopped: ${m.error}`);
    } else if (m.type === "displayModes") {
      const modes = readDisplayModes(m);
      setResolution((r) => (r && modes && modes.screen === r.screen ? { ...r, modes, busy: false } : r));
    } else if (m.type === "resolutionResult") {
      const r = resolutionRef.current;
      if (r && m.screen === r.screen) {
        setStatus(resolutionResultText(screenName(after.screens, r.screen), m));
        setResolution(typeof m.error === "string" && m.error ? { ...r, busy: false } : undefined);
      }
    } else if (m.type === "rebootResult" || m.type === "userRestartResult") {
      setRestartResult({ ...m, type: m.type });
    } else if (m.type === "ended") {
      setRestartDialog(undefined);
    } else if (m.type === "privacyResult") {
      setPrivacyBusy(false);
    } else if (m.type === "controlState") {
      setChanging(false);
    }
  };

  // The saved view first (a window that starts to show the session missed its messages), then live events.
  useEffect(() => {
    let stopped = false;
    invoke<{ events?: unknown[]; started?: unknown; screens?: unknown; popped?: unknown }>("session_view", { id }).then((saved) => {
      if (stopped || !saved || !Array.isArray(saved.events)) return;
      if (typeof saved.started === "number") setStartedAt((t) => Math.min(t, saved.started as number));
      const ints = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is number => Number.isInteger(x)) : []);
      if (mainView && ints(saved.screens).length) setShown(ints(saved.screens));
      setPopped(ints(saved.popped));
      for (const e of saved.events) if (e && typeof e === "object") handle(e as HostMessage, true);
    }, () => {});
    const stopEvent = listen<{ sessionId?: string; event?: HostMessage }>("session-event", (p) => {
      if (p?.sessionId !== id || !p.event || typeof p.event !== "object") return;
      if (p.event.type === "recordingResult") {
        const r = p.event as { on?: unknown; error?: unknown };
        recordingRef.current?.result(r.on === true, typeof r.error === "string" ? r.error : undefined);
      }
      handle(p.event, false);
    });
    const stopScreens = listen<{ sessionId?: string; popped?: unknown; shown?: unknown }>("session-screens", (p) => {
      if (p?.sessionId !== id) return;
      const ints = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is number => Number.isInteger(x)) : []);
      setPopped(ints(p.popped));
      if (mainView && Array.isArray(p.shown)) setShown(ints(p.shown));
    });
    return () => { stopped = true; stopEvent(); stopScreens(); };
  }, [id]);

  // Launch data for the session's own window.
  useEffect(() => {
    const s = storage();
    if (s && session.launched && !popout) rememberLaunched(s, id, session.launched, Date.now());
  }, [id]);

  // The stage's size follows the element and the window.
  useLayoutEffect(() => {
    const el = stageRef.current;
    if (!el) return;
    const measure = () => setStage({ width: el.clientWidth, height: el.clientHeight });
    measure();
    const observer = typeof ResizeObserver === "undefined" ? undefined : new ResizeObserver(measure);
    observer?.observe(el);
    window.addEventListener("resize", measure);
    return () => { observer?.disconnect(); window.removeEventListener("resize", measure); };
  }, []);

  // Which screens the native side streams to this window.
  const visible = !props.hidden;
  useEffect(() => {
    if (!view.ready || !multi) return;
    if (mainView) {
      invoke("view_screens", { id, screens: visible ? streams : [] }).catch((e) => setStatus(errorText(e)));
    } else {
      invoke("screen_window_visible", { id, screen: onlyScreen, visible }).catch(() => {});
    }
  }, [view.ready, multi, visible, streams.join(",")]);

  // The clock every second; the two-hour warnings every 5 s.
  useEffect(() => {
    const tick = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(tick);
  }, []);
  const warnings = useMemo(() => new TwoHourWarnings(startedAt), [startedAt]);
  useEffect(() => {
    if (!mainView || ended) return;
    const check = () => { const text = warnings.check(Date.now()); if (text) setWarning(text); };
    check();
    const t = setInterval(check, 5000);
    return () => clearInterval(t);
  }, [warnings, ended]);

  // Losing control ends annotation; the view going while annotating clears the marks.
  const batcher = useMemo(() => new AnnotationBatcher((m) => { void sendRaw(m, null); }), [id]);
  // A phone shows the marks without being controlled: pointing needs only the picture.
  const phone = isPhoneHost(view.screens);
  const annotateUsable = hasFeature(view, "annotate") && (phone ? view.ready && !ended : controlling);
  useEffect(() => { if (!annotateUsable && annotating) { batcher.dispose(); setAnnotating(undefined); } }, [annotateUsable]);
  useEffect(() => {
    if (annotating !== "laser") return;
    batcher.startKeepAlive();
    return () => batcher.stopKeepAlive();
  }, [annotating]);
  const annotatingRef = useRef(annotating);
  annotatingRef.current = annotating;
  useEffect(() => () => {
    if (annotatingRef.current) void sendRaw({ type: "annotate", mode: "off", screen: 0 }, null);
    batcher.dispose();
  }, [batcher]);

  const startAnnotating = (mode: AnnotationMode) => {
    batcher.flush();
    setAnnotating(mode);
    stageRef.current?.focus();
  };
  const stopAnnotating = () => {
    batcher.flush();
    batcher.dispose();
    setAnnotating(undefined);
    void sendRaw({ type: "annotate", mode: "off", screen: 0 }, null);
  };

  const layout = viewLayout({
    screens: view.screens, streams, stage, mode: streams.length > 1 ? "fit" : sizing,
    picture, dpr: typeof devicePixelRatio === "number" ? devicePixelRatio : 1,
  });

  const firstKey = streamKey(streams[0] ?? null);
  const onFrame = (screen: number | null, _label: string, size: Size) => {
    const key = streamKey(screen);
    if (gate.frameDrawn(key)) refreshGate();
    if (!firstFrame) setFirstFrame(true);
    if (key === firstKey && (picture?.width !== size.width || picture?.height !== size.height)) setPicture(size);
  };
  const onLayoutAcknowledged = (layoutNumber: number, screen: number | null) => {
    gate.layoutShown(streamKey(screen), layoutNumber);
    refreshGate();
  };

  // Annotation pointer handling over the tiles.
  const annotationPoint = (e: PointerEvent): [number, number, number] | undefined => {
    const box = (e.currentTarget as HTMLElement).getBoundingClientRect();
    const px = e.clientX - box.left, py = e.clientY - box.top;
    const tile = layout.tiles.find((t) => px >= t.left && px < t.left + t.width && py >= t.top && py < t.top + t.height);
    if (!tile) return undefined;
    const scale = (v: number, size: number) => Math.max(0, Math.min(65535, Math.round((v / size) * 65535)));
    return [tile.screen ?? view.selected, scale(px - tile.left, tile.width), scale(py - tile.top, tile.height)];
  };
  const onAnnotateDown = (e: PointerEvent) => {
    e.preventDefault();
    if (e.button !== 0 || !annotating) return;
    const p = annotationPoint(e);
    if (!p) return;
    if (annotating === "pen") (e.currentTarget as HTMLElement).setPointerCapture?.(e.pointerId);
    batcher.press(annotating, ...p);
  };
  const onAnnotateMove = (e: PointerEvent) => { const p = annotating && annotationPoint(e); if (p && annotating) batcher.move(annotating, ...p); };
  const onAnnotateUp = (e: PointerEvent) => { const p = e.button === 0 && annotationPoint(e); if (p) batcher.release(...p); };

  // Escape stops annotating and swallows its key up.
  const swallowUp = useRef(false);
  const onStageKey = (e: KeyboardEvent) => {
    if (e.type === "keydown" && e.key === "Escape" && annotating) { e.preventDefault(); e.stopPropagation(); swallowUp.current = true; stopAnnotating(); }
    else if (e.type === "keyup" && e.key === "Escape" && swallowUp.current) { e.preventDefault(); e.stopPropagation(); swallowUp.current = false; }
    else if (!annotating) clip.onKey(e);
  };

  // The resolution menu of the input screen (the first stream here), else the selected one.
  const toggleResolution = () => {
    if (resolution) { setResolution(undefined); return; }
    const screen = streams.find((x): x is number => x !== null) ?? view.selected;
    setResolution({ screen, busy: true });
    sendRaw({ type: "displayModes", screen }, null).catch(() => {});
  };
  const chooseResolution = (width: number, height: number) => {
    if (!resolution) return;
    setResolution({ ...resolution, busy: true });
    invoke("send_command", { id, command: { type: "resolution", screen: resolution.screen, width, height }, screen: null })
      .catch((e) => { setResolution((r) => (r ? { ...r, busy: false } : r)); setStatus(errorText(e)); });
  };
  const closeResolution = (refocus: boolean) => {
    setResolution(undefined);
    if (refocus) barRef.current?.querySelector<HTMLElement>(".more-menu > button")?.focus();
  };
  useEffect(() => { if (!controlling || !view.ready) setResolution(undefined); }, [controlling, view.ready]);

  const toggleControl = () => {
    setChanging(true);
    sendRaw({ type: "control", on: !view.controlling }, null).catch(() => setChanging(false));
  };

  const togglePrivacy = () => {
    setPrivacyBusy(true);
    invoke("send_command", { id, command: { type: "privacy", on: !view.privacy }, screen: null })
      .catch((e) => { setPrivacyBusy(false); setStatus(`Privacy screen: ${errorText(e)}`); });
  };

  const ctrlAltDelete = async () => {
    setSasBusy(true);
    await requestCtrlAltDelete(apiRequest, id, () => alive.current, setStatus);
    if (alive.current) setSasBusy(false);
  };
  useEffect(() => listen<{ sessionId?: string }>("session-secure-attention", (p) => {
    if (p?.sessionId === id && !sasBusy) void ctrlAltDelete();
  }), [id, sasBusy]);

  const selectScreen = (index: number) => {
    gate.selectScreen();
    refreshGate();
    setView((s) => ({ ...s, selected: index }));
    void sendRaw({ type: "selectScreen", index }, null);
  };
  const showOnly = (index: number) => (multi ? setShown([index]) : selectScreen(index));
  const target = switchTarget({ count, selected: view.selected, multi, shown: shownNow, popped });

  const openScreenWindow = (index: number) => {
    const key = placementKey(session.hostId, session.name, index);
    invoke("pop_out_screen", {
      id, screen: index, details: { name: session.name, reason: session.reason ?? "", hostId: session.hostId ?? null },
      placement: popoutPlacement(storage(), key, view.screens[index]),
    }).catch((e) => setStatus(`Screen ${index + 1} could not open in its own window: ${errorText(e)}`));
  };
  const dockScreen = (index: number) => { invoke("dock_screen", { id, screen: index }).catch((e) => setStatus(errorText(e))); };

  // Input stops before the session moves to another window.
  const [released, setReleased] = useState(false);
  const releaseInput = () => setReleased(true);
  // The session window closing docks the session back.
  useEffect(() => {
    if (!popout) return;
    return listen<{ sessionId?: string }>("popout-close-requested", (p) => {
      if (p?.sessionId !== id) return;
      releaseInput();
      popout.dock().catch((e) => setStatus(errorText(e)));
    });
  }, [id, popout]);

  const fullScreen = () => {
    const run = popout ? popout.fullScreen()
      : document.fullscreenElement ? document.exitFullscreen() : (stageRef.current?.requestFullscreen() ?? Promise.resolve());
    run.catch((e: unknown) => setStatus(`Full screen is unavailable: ${errorText(e)}`));
  };

  // The picture asked of the Host: stored, and sent as the next "videoConfig".
  const video2 = hasFeature(view, "video2");
  const chooseQuality = (q: Quality) => { setQuality(q); store("tarnis.quality", q); };
  const chooseMaxFps = (f: MaxFps) => { setMaxFps(f); store("tarnis.maxFps", String(f)); };

  // Sound, offered in the main view of a Host that shares it; the canvas asks the Host for it.
  const soundOffered = mainView && hasFeature(view, "audio");
  const [soundOn, setSoundOn] = useState(() => { try { return storage()?.getItem("tarnis.sound") === "on"; } catch { return false; } });
  const toggleSound = () => {
    const next = !soundOn;
    setSoundOn(next);
    store("tarnis.sound", next ? "on" : "off");
  };

  // Windows shortcuts locked to the session; turning the lock on takes the keyboard at once.
  const toggleKeyboardLock = () => {
    const next = !keyboardLock;
    setKeyboardLock(next);
    setKeyboardReleased(false);
    store("tarnis.keyboardLock", next ? "on" : "off");
    if (next) stageRef.current?.focus();
  };

  // The technician's tools on the remote desktop.
  const tools = offeredTools(view.features, view.tools, view.ceiling);
  const runTool = (tool: Tool) => {
    setStatus(tool.elevated ? `Starting ${tool.label}; approve the Windows administrator prompt on the remote screen` : `Starting ${tool.label}…`);
    void sendRaw({ type: "runTool", tool: tool.id }, null);
  };
  const toolGroups = TOOL_GROUPS.map((g) => [g, tools.filter((t) => t.group === g)] as const).filter(([, ts]) => ts.length > 0);
  const toolItems = (ts: readonly Tool[], close: () => void) => ts.map((t) => (
    <MenuItem key={t.id} label={<>{t.label}{t.elevated && <span class="pill">Admin</span>}</>} onChoose={() => runTool(t)} close={close}
      disabled={!controlling} />
  ));

  const endSession = () => {
    invoke("end_session", { id }).catch((e) => setStatus(`The session may still be open: ${errorText(e)}`));
  };

  // Toolbar groups that may move into "More" when the bar is narrow.
  const sasOffered = view.hostActions.includes("sas") && (view.ceiling & ELEVATE) !== 0 && (view.ceiling & INPUT) !== 0;
  const windowOffered = mainView && (Boolean(props.onPopOut) || Boolean(popout));
  // Typing the clipboard needs only the Host's text input, not its clipboard.
  const typeOffered = hasFeature(view, "text") && (view.ceiling & INPUT) !== 0;
  const clipboardOffered = clip.clipboardOffered || typeOffered;
  const clipboardItems = (close: () => void) => [...clip.menuItems(close), typeOffered && keys.typeItem(close, !controlling)];
  const chatPanel = useChatPanel(id, mainView, ended, setStatus);
  const present: ToolbarGroup[] = OVERFLOW_ORDER.filter((g) => (g === "sas" ? sasOffered : g === "window" ? windowOffered
    : g === "tools" ? tools.length > 0 : g === "clipboard" ? clipboardOffered : g === "files" ? clip.filesOffered : g === "chat"));
  const menuGroups = inMenu(overflow, present);
  const widths = useRef<Partial<Record<ToolbarGroup, number>>>({});
  const steps = useRef(0);
  useLayoutEffect(() => {
    const bar = barRef.current;
    if (!bar) return;
    bar.removeAttribute("data-wrapped");
    for (const el of bar.querySelectorAll<HTMLElement>("[data-group]")) widths.current[el.dataset.group as ToolbarGroup] = el.offsetWidth;
    const last = bar.lastElementChild as HTMLElement | null;
    const spacer = bar.querySelector<HTMLElement>(".bar-spacer");
    const inner = bar.getBoundingClientRect().right - parseFloat(getComputedStyle(bar).paddingRight || "0");
    const next = overflowStep(overflow, {
      overflow: last ? last.getBoundingClientRect().right - inner : 0, spacer: spacer?.offsetWidth ?? 0, widths: widths.current,
    }, present);
    if (overflow.wrapped) bar.setAttribute("data-wrapped", "");
    if (!next || steps.current >= STEPS_PER_FRAME) return;
    // At most 8 steps a frame; the next frame measures again.
    if (steps.current++ === 0) requestAnimationFrame(() => { steps.current = 0; setOverflow((o) => ({ ...o })); });
    setOverflow(next);
  });
  useEffect(() => {
    const bar = barRef.current;
    if (!bar || typeof ResizeObserver === "undefined") return;
    const o = new ResizeObserver(() => setOverflow((s) => ({ ...s })));
    o.observe(bar);
    return () => o.disconnect();
  }, []);

  const sasDisabled = !view.ready || sasBusy || Boolean(session.restarting || session.rebooting);
  const sasTitle = session.restarting || session.rebooting ? "Unavailable while the PC restarts"
    : sasBusy ? "Waiting for Windows to accept the last request"
      : view.ready ? "Send Ctrl+Alt+Delete to the remote PC (or press Ctrl+Alt+End)" : "Available once the PC's screen is shown";
  const windowItems = (close?: () => void) => {
    const item = (label: string, title: string, run: () => void, disabled = false) => close
      ? <MenuItem key={label} label={label} title={title} onChoose={run} close={close} disabled={disabled} />
      : <button key={label} type="button" class="tool" title={title} disabled={disabled} onClick={run}>{label}</button>;
    if (popout) return item("Return to tab", "Put this session back in its tab in the main window", () => { releaseInput(); popout.dock().catch((e) => setStatus(errorText(e))); });
    return item("Pop out", "Move this session to its own window, for example on another screen", () => {
      releaseInput(); props.onPopOut?.(view.screens[view.selected]);
    }, ended);
  };
  const groupBar = (g: ToolbarGroup) => {
    if (g === "sas") {
      return <div data-group="sas" key="sas" class="bar-group"><button type="button" class="tool" title={sasTitle} disabled={sasDisabled} onClick={() => void ctrlAltDelete()}>{sasBusy ? "Sending…" : "Ctrl+Alt+Delete"}</button></div>;
    }
    if (g === "tools") {
      return (
        <div data-group="tools" key="tools" class="bar-group">
          <MenuButton label="Tools" title="Open a Windows tool on the remote desktop" menuLabel="Remote tools" disabled={!controlling}>
            {(close) => toolGroups.map(([group, ts]) => <MenuGroup key={group} label={group}>{toolItems(ts, close)}</MenuGroup>)}
          </MenuButton>
        </div>
      );
    }
    if (g === "chat") return <div data-group="chat" key="chat" class="bar-group">{chatPanel.button()}</div>;
    if (g === "clipboard") {
      return (
        <div data-group="clipboard" key="clipboard" class="bar-group">
          <MenuButton label="Clipboard" title="Send your clipboard to the remote PC, read the remote one, or type it in as key presses" menuLabel="Clipboard">
            {(close) => clipboardItems(close)}
          </MenuButton>
        </div>
      );
    }
    if (g === "files") return <div data-group="files" key="files" class="bar-group">{clip.filesButton()}</div>;
    return <div data-group="window" key="window" class="bar-group">{windowItems()}</div>;
  };
  const groupMenu = (g: ToolbarGroup, close: () => void) => (g === "sas"
    ? <MenuGroup key="sas" label="Remote PC"><MenuItem label={sasBusy ? "Sending…" : "Ctrl+Alt+Delete"} title={sasTitle} disabled={sasDisabled} onChoose={() => void ctrlAltDelete()} close={close} /></MenuGroup>
    : g === "tools" ? toolGroups.map(([group, ts]) => <MenuGroup key={group} label={group}>{toolItems(ts, close)}</MenuGroup>)
    : g === "chat" ? <MenuGroup key="chat" label="Chat">{chatPanel.button(close)}</MenuGroup>
    : g === "clipboard" ? <MenuGroup key="clipboard" label="Clipboard">{clipboardItems(close)}</MenuGroup>
    : g === "files" ? <MenuGroup key="files" label="Files">{clip.filesButton(close)}</MenuGroup>
      : <MenuGroup key="window" label="Window">{windowItems(close)}</MenuGroup>);

  const annotateTitle = !hasFeature(view, "annotate")
    ? "Annotation is not available in this session: Hosts before 0.26 cannot show it, and a colleague who joined cannot annotate"
    : phone ? (annotating ? "Stop pointing (Esc). The red dot goes from the phone."
      : "Point at the phone's screen: a red dot shows the person where your pointer is, without tapping anything. On an iPhone or iPad they see it in a small floating window they open in the app.")
    : !controlling ? "Take control to point and draw on the remote PC's screen"
      : annotating ? "Stop annotating (Esc). Your marks are removed from the remote PC's screen."
        : "Point and draw on the remote PC's screen to show the person where to click. They see your marks, and so do you; the remote pointer does not move. Esc stops.";

  // "Restart and enroll": restarts follow the Host's features and the permission ceiling.
  const power = (view.ceiling & INPUT) !== 0 && (view.ceiling & (ELEVATE | RESTART_ALLOWED)) !== 0;
  const rebootOffered = hasFeature(view, "reboot") && power;
  const restartBusy = Boolean(session.restarting || session.rebooting);
  const restartItems: [string, string | undefined, () => void, boolean, string?][] = [];
  if (hasFeature(view, "userRestart")) {
    restartItems.push(["Restart PC", "Ask the person at the PC to restart it and sign back in; Pellwin reopens on its own and shows a new code to reconnect with. This never reaches the Windows sign-in screen.",
      () => setRestartDialog("user"), !view.ready || Boolean(session.userRestarting)]);
  }
  if (rebootOffered) {
    restartItems.push([view.safeMode ? "Restart normally" : "Reboot & reconnect",
      view.safeMode ? "Restart this PC into normal Windows and reconnect" : hasFeature(view, "safeMode") ? "Restart this PC and reconnect, normally or once in Safe Mode with Networking" : undefined,
      () => setRestartDialog("reboot"), !view.ready || restartBusy]);
    if (hasFeature(view, "safeMode") && !view.safeMode) {
      restartItems.push(["Restart in Safe Mode…", "Restart this PC once in Safe Mode with Networking and reconnect", () => setRestartDialog("safeMode"), !view.ready || restartBusy]);
    }
  } else if (power) {
    restartItems.push(["Restart PC", undefined, () => setRestartDialog("server"), !view.ready || Boolean(session.restarting)]);
  }
  if (props.mayEnrol && mainView) restartItems.push(["Enroll this PC", ENROL_TITLE, () => setEnrolOpen(true), !view.ready, "primary"]);
  if (view.hostActions.includes("installHost")) {
    restartItems.push(["Upgrade to Host", undefined, () => {
      void sendRaw({ type: "installHost" }, null);
      setStatus("Host installation requested. The client must choose Install Host and approve Windows UAC.");
    }, !controlling]);
  }

  const manageOffered = mainView && managementAvailable(view) && controlling;
  // An open Manage panel outlasts what holds input back for a moment (a new screen layout not
  // yet drawn, the remote desktop out of reach): its requests run beside the desktop, and its
  // tabs, lists and running commands would go with it. It closes when control goes.
  const manageKept = mainView && managementAvailable(view) && !ended && (effectivePermissions(view) & INPUT) !== 0
    && (!view.mac || !view.controlReason);
  const recording = useSessionRecording({
    sessionId: id, name: session.name, mainView, offered: hasFeature(view, "recording") && !session.watching, showing: firstFrame,
    ready: view.ready, ended, stage: stageRef, send: (c) => { void sendRaw(c, null); }, setStatus,
  });
  recordingRef.current = recording;
  const resumeEnds = resumingEnds(session);
  const resuming = resumeEnds !== undefined;
  const panel = waitingPanel(view, {
    name: session.name, rebooting: Boolean(session.rebooting), resumingLeftMs: resuming ? resumeEnds - now : undefined,
    endedText: session.ended, askFirst: Boolean(session.askFirst), watching: Boolean(session.watching),
    mayElevate: Boolean(props.onReconnectElevated), now,
  });
  const showPanel = !firstFrame || ended || view.unavailable !== undefined;
  const PanelIcon = REASON_ICON[panel.icon];
  const macReason = view.mac && view.controlReason ? MAC_CONTROL_REASONS[view.controlReason] : undefined;
  const people = view.participants.length > 1
    ? view.participants.map((p) => `${cleanText(p.name)} (${p.controlling ? "control" : "view only"})`).join(" · ") : "";
  const noStreamHere = mainView && multi && streams.length === 0 && popped.length > 0;

  return (
    <div class="session-view" data-session={id}>
      <div class="session-toolbar" ref={barRef} role="toolbar" aria-label="Session controls">
        {mainView ? (
          multi ? (
            <div class="bar-group screens-area"
              onFocusOut={(e) => { if (!(e.currentTarget as HTMLElement).contains(e.relatedTarget as Node)) setScreensOpen(false); }}>
              <button type="button" class="tool" aria-expanded={screensOpen} onClick={() => setScreensOpen((o) => !o)}>{screensLabel(shownNow, count)}</button>
              {screensOpen && (
                <div class="screens-panel" role="group" aria-label="Screens to show"
                  onKeyDown={(e) => { if (e.key === "Escape") setScreensOpen(false); }}>
                  <strong>Screens to show</strong>
                  {count > 1 && (
                    <label><input type="checkbox" checked={shownNow.length === count} disabled={count > MAX_SHOWN}
                      onChange={(e) => setShown(allScreens(shownNow, count, (e.currentTarget as HTMLInputElement).checked))} />
                      All screens{count > MAX_SHOWN ? " (up to 4 at once)" : ""}</label>
                  )}
                  {view.screens.map((s, i) => {
                    const on = shownNow.includes(i), isPopped = popped.includes(i);
                    return (
                      <div key={i} class="screen-choice">
                        <label>
                          <input type="checkbox" checked={on} disabled={on ? !canUntick(shownNow, i) : !canTick(shownNow, popped, i)}
                            onChange={(e) => setShown(toggled(shownNow, i, (e.currentTarget as HTMLInputElement).checked))} />
                          Screen {i + 1} <span class="muted">{s.width} × {s.height}{isPopped ? " · in its own window" : ""}</span>
                        </label>
                        {isPopped
                          ? <button type="button" class="button small" onClick={() => dockScreen(i)}>Bring back</button>
                          : <button type="button" class="button small" onClick={() => openScreenWindow(i)}>Open Screen {i + 1} in its own window</button>}
                      </div>
                    );
                  })}
                </div>
              )}
            </div>
          ) : (
            <label class="bar-group">
              <span class="sr-only">Remote screen</span>
              <select aria-label="Remote screen" value={String(view.selected)} disabled={!view.ready || (Boolean(session.watching) && !controlling)}
                onChange={(e) => selectScreen(Number((e.currentTarget as HTMLSelectElement).value))}>
                {(view.screens.length ? view.screens : [{ name: "Screen 1" } as RemoteScreen]).map((s, i) => <option key={i} value={String(i)}>{s.name}</option>)}
              </select>
            </label>
          )
        ) : <span class="bar-group tool-label">Screen {onlyScreen + 1}</span>}
        {mainView && count > 1 && (
          <button type="button" class="tool" disabled={target === undefined || !view.ready || (Boolean(session.watching) && !controlling)}
            title={target === undefined ? "The other screens are in their own windows" : undefined}
            onClick={() => { if (target !== undefined) showOnly(target); }}>Switch</button>
        )}
        <div class="segmented bar-group" role="group" aria-label="Picture size">
          {(["fit", "actual", "stretch"] as const).map((m) => (
            <button key={m} type="button" aria-pressed={(streams.length > 1 ? "fit" : sizing) === m}
              disabled={streams.length > 1 && m !== "fit"} title={streams.length > 1 && m !== "fit" ? TILED_TITLE : undefined}
              onClick={() => setSizing(m)}>{m === "fit" ? "Fit" : m === "actual" ? "1:1" : "Stretch"}</button>
          ))}
        </div>
        <div class="bar-group control-area">
          <span class={`pill ${controlling ? "success" : ""}`}>{controlling ? "Control enabled" : "View only"}</span>
          {hasFeature(view, "control") && (view.ceiling & INPUT) !== 0 && !ended && (
            <button type="button" class="tool" aria-pressed={!view.controlling} disabled={!view.ready || changing || ended}
              title={view.controlling ? "View only: release your keyboard, mouse, clipboard and files and just watch. The other technicians keep their control." : "Take control: work on the PC as well, alongside anyone else in control"}
              onClick={toggleControl}>{changing ? "…" : view.controlling ? "View only" : "Take control"}</button>
          )}
        </div>
        {mainView && !ended && <PsaTicketChip sessionId={id} />}
        {people && <span class="pill" title="Everyone connected to this PC, and who has control" aria-label="Technicians connected">{people}</span>}
        {view.safeMode && <span class="pill warning" title="Windows on this PC is running in Safe Mode with Networking: most programs and some drivers are not running. The next restart is normal.">Safe mode</span>}
        {view.mac && !macKeyboard && controlling && keys.ctrlButton()}
        {annotating && phone && <span class="pill bar-group">Pointing: the person sees a red dot, nothing is tapped — Esc to stop</span>}
        {annotating && !phone && (
          <div class="bar-group" role="group" aria-label="Annotation tools">
            <button type="button" class="tool" aria-pressed={annotating === "laser"} title="Laser pointer: a bright dot with a short trail follows your pointer on the remote PC's screen" onClick={() => startAnnotating("laser")}>Laser</button>
            <button type="button" class="tool" aria-pressed={annotating === "pen"} title="Pen: hold the left button and draw. Marks fade 8 seconds after you stop drawing." onClick={() => startAnnotating("pen")}>Pen</button>
            <button type="button" class="tool" title="Clear every mark from the remote PC's screen" onClick={() => { batcher.flush(); void sendRaw({ type: "annotate", mode: "clear", screen: 0 }, null); }}>Clear</button>
            <span class="pill">{annotating === "pen" ? "Annotating with the pen — Esc to stop" : "Annotating — Esc to stop"}</span>
          </div>
        )}
        {present.filter((g) => !menuGroups.includes(g)).map(groupBar)}
        <MenuButton label="More" title="More session controls" menuLabel="More session controls" class="more-menu"
          badge={menuGroups.includes("chat") ? chatPanel.hiddenUnread : 0}>
          {(close) => (
            <>
              {menuGroups.map((g) => groupMenu(g, close))}
              <MenuGroup label="Quality and frame rate">
                <select aria-label="Stream quality" value={quality} disabled={!video2}
                  title={video2 ? "Auto balances; Smooth keeps the frame rate; Sharp keeps text crisp" : "Adaptive quality needs Host 0.7 or later"}
                  onChange={(e) => chooseQuality((e.currentTarget as HTMLSelectElement).value as Quality)}>
                  {(Object.keys(QUALITY_LABELS) as Quality[]).map((q) => <option key={q} value={q}>{QUALITY_LABELS[q]}</option>)}
                </select>
                <select aria-label="Maximum frame rate" value={String(maxFps)} disabled={!video2}
                  title={video2 ? "15 fps uses the least bandwidth, for slow connections" : "A frame rate limit needs Host 0.7 or later"}
                  onChange={(e) => chooseMaxFps(Number((e.currentTarget as HTMLSelectElement).value) as MaxFps)}>
                  {[60, 30, 15].map((f) => <option key={f} value={String(f)}>{f} fps</option>)}
                </select>
              </MenuGroup>
              {(controlling || soundOffered || manageOffered || recording.offered || inviteOffered) && (
                <MenuGroup label="Session">
                  {controlling && (
                    <MenuItem label={keyboardLock ? (keyboardReleased ? "Keyboard released" : "Keyboard locked") : "Lock keyboard"}
                      checked={keyboardLock} close={close} onChoose={toggleKeyboardLock}
                      title={keyboardLock
                        ? "Keyboard locked: the Windows key, Alt+Tab, Alt+F4, Ctrl+Esc and Print Screen go only to the remote PC while this window is in front. Ctrl+Alt+Home releases it until you click the picture. (Win+L and Ctrl+Alt+Delete always stay on this PC; Ctrl+Alt+End sends Ctrl+Alt+Delete.)"
                        : "Lock the keyboard to this session: the Windows key and other Windows shortcuts go only to the remote PC while this window is in front."} />
                  )}
                  {soundOffered && (
                    <MenuItem label="Sound" checked={soundOn} disabled={ended} close={close} onChoose={toggleSound}
                      title={soundOn ? "You hear the remote PC's sound. The person at the PC is told. Click to turn it off."
                        : "Hear the remote PC's sound (system sounds, videos, calls). The person at the PC is told."} />
                  )}
                  {recording.menuItem(close)}
                  {inviteOffered && (
                    <MenuItem label="Invite" checked={inviteOpen} disabled={!view.ready || ended} close={close} onChoose={() => setInviteOpen((o) => !o)}
                      title="Invite a colleague to watch this session, or hand it over to them" />
                  )}
                  {manageOffered && (
                    <MenuItem label="Manage" checked={manageOpen} disabled={ended} close={close} onChoose={() => setManageOpen((o) => !o)}
                      title="Processes, services, apps, printers, registry, cleanup, event log and a SYSTEM console, without disturbing the user" />
                  )}
                  <MenuItem label="System" checked={systemOpen} close={close} onChoose={() => setSystemOpen((o) => !o)}
                    title="What the PC last reported: Windows, hardware, disks, updates, antivirus and firewall" />
                </MenuGroup>
              )}
              {(hasFeature(view, "annotate") || (mainView && hasFeature(view, "resolution")) || hasFeature(view, "privacy")) && (
              <MenuGroup label="Remote screen">
                {hasFeature(view, "annotate") && (
                  <MenuItem label={phone ? "Point" : "Annotate"} title={annotateTitle} checked={annotating !== undefined} disabled={!annotateUsable} close={close}
                    onChoose={() => (annotating ? stopAnnotating() : startAnnotating("laser"))} />
                )}
                {mainView && hasFeature(view, "resolution") && (
                  <MenuItem label="Resolution" checked={resolution !== undefined} disabled={!controlling || !view.ready || ended} close={close}
                    title="Show the remote screen at another resolution for this session. It goes back when the session ends."
                    onChoose={toggleResolution} />
                )}
                {hasFeature(view, "privacy") && (
                  <MenuItem label={view.privacy ? "Privacy on" : "Privacy screen"} checked={view.privacy} disabled={!view.ready || privacyBusy || ended} close={close}
                    title="Black out the PC's own monitors and block its keyboard and mouse while you work. The person at the PC can end it with Ctrl+Alt+Delete; it also ends when the desktop switches (sign-in, UAC)."
                    onChoose={togglePrivacy} />
                )}
              </MenuGroup>
              )}
              {(view.ceiling & INPUT) !== 0 && (phone ? keys.phoneButtons(close, !controlling) : keys.windowsKeys(close, !controlling))}
              <MenuGroup label="View">
                <MenuItem label="Full screen" title={popout ? "Fill the screen this window is on" : undefined} onChoose={fullScreen} close={close} />
                <MenuItem label="Stream statistics" checked={statsShown} onChoose={() => setStatsShown((on) => !on)} close={close} />
                {clip.clipboardOffered && clip.syncToggle(close)}
              </MenuGroup>
              {restartItems.length > 0 && (
                <>
                  <hr />
                  <MenuGroup label="Restart and enroll">
                    {restartItems.map(([label, title, run, disabled, cls]) => (
                      <MenuItem key={label} label={label} title={title} onChoose={run} close={close} disabled={disabled} class={cls} />
                    ))}
                  </MenuGroup>
                </>
              )}
            </>
          )}
        </MenuButton>
        {resolution && (
          <div class="menu-wrap resolution-wrap">
            <ResolutionMenu name={screenName(view.screens, resolution.screen)} modes={resolution.modes} busy={resolution.busy}
              onChoose={chooseResolution} onClose={closeResolution} />
          </div>
        )}
        <span class="bar-spacer" />
        {recording.badge()}
        {view.privacy && <span class="pill warning" title="The PC's own screen is blacked out and its keyboard and mouse are blocked. The person at the PC can end it with Ctrl+Alt+Delete.">Privacy on</span>}
        <button type="button" class="button danger small" onClick={endSession} disabled={ended}>End session</button>
      </div>
      {warning && <p class="notice" role="status">{warning}</p>}
      {recording.alert()}
      {macReason && <p class="control-reason" role="status"><strong>{macReason[0]}</strong> {macReason[1]}</p>}
      {noStreamHere && <p class="notice">The screens shown here are in their own windows.</p>}
      {clip.strips()}
      {inviteOpen && !ended && <InviteColleague sessionId={id} onClose={() => setInviteOpen(false)} onSent={setStatus} />}
      {inviteOffered && !ended && <JoinRequests sessionId={id} />}
      <div class="session-body">
        <SessionCanvas sessionId={id} label={session.name} screens={canvasScreens(layout)} mainView={mainView}
          layout={{ sizing: streams.length > 1 ? "fit" : sizing, blocked: gate.blockedKeys(), epoch: gate.epoch, size: { width: layout.width, height: layout.height } }}
          inputEnabled={controlling && !annotating && !released && !ended && !props.hidden} soundOn={soundOffered && soundOn && !props.hidden && !ended}
          stage={stageRef} input={canvasInput} ctrlAsCommand={keys.ctrlAsCommand} stageClass={annotating ? "annotating" : undefined} onKeyCapture={onStageKey}
          onFrame={onFrame} onLayoutAcknowledged={onLayoutAcknowledged} onNotice={setStatus}
          onSoundRefused={() => setSoundOn(false)}
          quality={quality} maxFps={maxFps} keyboardLock={keyboardLock} onKeyboardReleased={setKeyboardReleased}
          onStats={(s, frameLabel) => {
            if (!alive.current) return;
            setStats({ stats: s, frameLabel });
            const v = viewRef.current;
            if (v.ready && !v.ended && !endedRef.current && v.unavailable === undefined) figures.current?.add(s);
          }}
          overlay={annotating && (
            <div class="annotation-layer" onPointerDown={onAnnotateDown} onPointerMove={onAnnotateMove} onPointerUp={onAnnotateUp}
              onPointerCancel={() => batcher.cancel()} onContextMenu={(e) => e.preventDefault()} />
          )}>
          {statsShown && (
            <div class="stream-stats" role="status" aria-label="Stream statistics">
              {overlayLines({
                stats: stats?.stats, maxFps, quality, frameLabel: stats?.frameLabel ?? "", ready: view.ready || view.everReady,
                hostEncoder: view.encoder, transport: view.transport, video2,
                screens: streams.map((x) => x ?? view.selected),
              }).map((line, i) => <div key={i}>{line}</div>)}
            </div>
          )}
          {showPanel && (
            <div class={`session-wait${firstFrame && resuming ? " over-frame" : ""}`}>
              <PanelIcon size={32} aria-hidden="true" />
              <h2>{panel.heading}</h2>
              <p>{panel.text}</p>
              {panel.detail && <p class="muted">{panel.detail}</p>}
              {panel.elevate && <button type="button" class="button primary" onClick={() => props.onReconnectElevated?.()}>Reconnect with elevation</button>}
              <span class="pill">{panel.pill}</span>
              {report && <SessionReport sessionId={id} seconds={report.seconds} summary={report.summary} save={!session.watching} record={figures.current!} />}
              {report && <div class="ended-record"><SessionNotes sessionId={id} /><PsaTicketSection sessionId={id} /></div>}
            </div>
          )}
        </SessionCanvas>
        {clip.filesPanel()}
        {manageOpen && manageKept && <ManagePanel sessionId={id} onClose={() => setManageOpen(false)} />}
        {systemOpen && <SystemPanel hostId={session.hostId} onClose={() => setSystemOpen(false)} />}
        {chatPanel.pane(view.ready || view.unavailable !== undefined)}
      </div>
      {controlling && !ended && !props.hidden && (
        <p class="keyboard-hint muted">{keyboardHint({
          lockInForce: keyboardLock && !keyboardReleased, sasOffered, macKeyboard, macHost: view.mac,
          ctrlAsCommand: keys.ctrlAsCommand,
        })}</p>
      )}
      {enrolOpen && <EnrolDialog sessionId={id} clients={props.clients ?? []} onClose={() => setEnrolOpen(false)} setStatus={setStatus} />}
      {restartDialog && (
        <RestartDialogs dialog={restartDialog} sessionId={id} safeModeNow={view.safeMode} safeModeOffered={hasFeature(view, "safeMode")}
          autoReconnect={session.autoReconnect} consoleHandlesReboots={Boolean(props.onReboot)} result={restartResult}
          send={(c) => invoke("send_command", { id, command: c, screen: null }).then(() => {})} setStatus={setStatus}
          switchTo={setRestartDialog} close={() => setRestartDialog(undefined)}
          onReboot={props.onReboot} onRestart={props.onRestart} onUserRestart={props.onUserRestart} />
      )}
      <footer class="live-status">
        {ended ? view.everReady && <span>End-to-end encrypted</span>
          : <span>{view.ready ? "End-to-end encrypted" : "Connecting securely"}</span>}
        <span>{session.name}</span>
        {session.reason && <span class="muted">{session.reason}</span>}
        <span aria-live="polite">{ended ? "Ended" : view.status}</span>
        <span class="session-clock" title={CLOCK_TITLE}>{clockText((view.endedAt ?? now) - startedAt)}</span>
      </footer>
    </div>
  );
}
