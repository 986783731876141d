import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke, invokeBytes, listen } from "../../lib/bridge";
import { errorText } from "../../lib/errors";
import { CursorShapes, forScreen, hiddenCursor, noFeatures, noHostStats, readCursor, readFeatures, readVideoStats } from "../../lib/session/events";
import { EdgeScroll } from "../../lib/session/edgeScroll";
import { FrameRenderer } from "../../lib/session/frameRenderer";
import { streamKey } from "../../lib/session/layout";
import { KeyboardInput, WheelSteps, pointerPosition, protocolButton, textMessages, type KeyEventLike } from "../../lib/session/input";
import { ScreenStream, videoConfig } from "../../lib/session/screenStream";
import { readKeyboardLock, readMaxFps, readQuality, stored } from "../../lib/session/settings";
import { SoundPlayer, SoundStream, openAudioContext } from "../../lib/session/sound";
import type {
  CanvasScreen, CursorState, FeatureFlags, HostVideoStats, MaxFps, Quality, SessionCanvasProps, SessionMessage, StreamStats,
} from "../../lib/session/types";

export type { SessionCanvasProps } from "../../lib/session/types";

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Visible: the stage meets the viewport and the document is shown.
function useStageVisible(stage: { current: HTMLDivElement | null }): boolean {
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    const element = stage.current;
    let intersecting = true;
    const update = () => setVisible(intersecting && !document.hidden);
    const observer = typeof IntersectionObserver === "undefined" || !element ? null
      : new IntersectionObserver((entries) => { intersecting = entries.some((e) => e.isIntersecting); update(); });
    if (observer && element) observer.observe(element);
    document.addEventListener("visibilitychange", update);
    return () => { observer?.disconnect(); document.removeEventListener("visibilitychange", update); };
  }, []);
  return visible;
}

// The keyboard platform is asked once per page; a failed call is asked again next time.
let platformAnswer: Promise<boolean> | undefined;
export function keyboardPlatform(): Promise<boolean> {
  platformAnswer ??= invoke<{ macKeyboard?: unknown }>("keyboard_platform", {}).then(
    (r) => r?.macKeyboard === true,
    (error) => { platformAnswer = undefined; throw error; },
  );
  return platformAnswer;
}

interface HostState {
  ready: boolean;
  ended: boolean;
  features: FeatureFlags;
  h264: boolean;
  macHost: boolean;
  audioOn: boolean;
}

type SessionEvent = Record<string, unknown> & { type?: unknown };

const INPUT: ReadonlySet<string> = new Set(["pointer", "key", "wheel", "text"]);

const LOCK_LOST = "Windows shortcuts cannot be locked to the session on this PC: the Windows key and Alt+Tab also act here. Restart the Velmora Viewer and try again.";

// The live picture of one session: a canvas per shown screen fed by its own
// pull loop, the remote cursor, the sound, and the technician's input.
export default function SessionCanvas(props: SessionCanvasProps) {
  const { sessionId, screens, layout, inputEnabled, soundOn } = props;
  const quality = props.quality ?? readQuality();
  const maxFps = props.maxFps ?? readMaxFps();
  const [host, setHost] = useState<HostState>({ ready: false, ended: false, features: noFeatures(), h264: false, macHost: false, audioOn: false });
  const ownStage = useRef<HTMLDivElement>(null);
  const stage = props.stage ?? ownStage;
  const stageVisible = useStageVisible(stage);
  const textField = useRef<HTMLTextAreaElement>(null);
  const shapes = useMemo(() => new CursorShapes(), [sessionId]);
  const [cursors, setCursors] = useState<Record<string, CursorState>>({});
  const hostStats = useRef<Record<string, HostVideoStats>>({});
  const [soundRefused, setSoundRefused] = useState(false);
  const live = useRef({ host, layout, inputEnabled, props });
  live.current = { host, layout, inputEnabled, props };
  const setNotice = (text: string) => live.current.props.onNotice?.(text);
  // The tile an event is for: in multi-screen mode an event names its screen.
  const eventKey = (event: SessionEvent): string | null => {
    const shown = live.current.props.screens;
    if (shown.length === 0 || shown[0].index === null) return "one";
    return shown.some((s) => forScreen(event, s.index)) ? String(event.screen) : null;
  };

  // Input goes to the screen it is aimed at, and a screen whose layout is not acknowledged
  // takes none; other commands name no screen.
  const send = (message: SessionMessage, screen: number | null = null) => {
    const input = INPUT.has(message.type);
    if (input && live.current.layout.blocked.includes(streamKey(screen))) return;
    invoke("send_command", { id: sessionId, command: message, screen: input ? screen : null })
      .catch((error) => setNotice(errorText(error)));
  };

  // Session events, replaying the saved view first so a new window knows the cursor shapes.
  useEffect(() => {
    const take = (event: SessionEvent) => {
      if (!event || typeof event !== "object") return;
      if (event.type === "ready" || event.type === "controlState") {
        setHost((h) => ({
          ...h,
          ready: h.ready || event.type === "ready",
          ended: event.type === "ready" ? false : h.ended,
          features: Array.isArray(event.features) ? readFeatures(event.features) : h.features,
          h264: event.type === "ready" ? Array.isArray(event.videoCodecs) && event.videoCodecs.includes("h264") : h.h264,
          macHost: event.type === "ready" ? event.commandKey === true : h.macHost,
          audioOn: event.type === "ready" ? false : h.audioOn,
        }));
      } else if (event.type === "ended") {
        setHost((h) => ({ ...h, ready: false, ended: true }));
      } else if (event.type === "videoStats") {
        const key = eventKey(event);
        if (key !== null) hostStats.current[key] = readVideoStats(event);
      } else if (event.type === "cursorShape") {
        shapes.take(event);
      } else if (event.type === "cursor") {
        const state = readCursor(event, shapes);
        if (!state) return;
        const key = eventKey(event);
        if (key !== null) setCursors((c) => ({ ...c, [key]: state }));
      } else if (event.type === "audioResult") {
        setHost((h) => ({ ...h, audioOn: event.on === true }));
        if (typeof event.error === "string" && event.error) {
          setSoundRefused(true);
          live.current.props.onSoundRefused?.();
          setNotice(`Sound: ${event.error}`);
        }
      } else if (event.type === "audioStatus") {
        setNotice(event.available === false
          ? `Sound: ${typeof event.message === "string" && event.message ? event.message : "the remote PC has no sound to share"}`
          : "Sound: the remote PC's sound is back");
      }
    };
    const stop = listen<{ sessionId?: unknown; event?: unknown }>("session-event", (p) => {
      if (p && p.sessionId === sessionId) take(p.event as SessionEvent);
    });
    invoke<{ events?: unknown }>("session_view", { id: sessionId }).then(
      (view) => { if (Array.isArray(view?.events)) for (const e of view.events) take(e as SessionEvent); },
      () => {},
    );
    return stop;
  }, [sessionId]);

  // Sound: the Host is told the wanted state once per value, and the pulls run while it confirmed on.
  const asked = useRef<boolean | null>(null);
  const wantSound = soundOn && host.features.audio && !soundRefused;
  // Switched off by hand, sound may be asked for again.
  useEffect(() => { if (!soundOn) setSoundRefused(false); }, [soundOn]);
  useEffect(() => {
    if (!host.ready) { asked.current = null; return; }
    if (!host.features.audio || wantSound === host.audioOn || asked.current === wantSound) return;
    asked.current = wantSound;
    send({ type: "audio", on: wantSound });
  }, [host.ready, host.features.audio, host.audioOn, wantSound]);
  // The pulls stop while the stage is out of sight, as the picture's do.
  const hearing = wantSound && host.audioOn && host.ready && stageVisible;
  useEffect(() => {
    if (!hearing) return;
    const stream = new SoundStream(sessionId, new SoundPlayer(openAudioContext()), { invokeBytes, sleep, target: document });
    void stream.start();
    return () => stream.stop();
  }, [sessionId, hearing]);

  // The keyboard.
  const keyboard = useMemo(() => new KeyboardInput({
    send: (m) => send(m, inputScreen.current),
    keyScan: () => live.current.host.features.keyScan,
    macHost: () => live.current.host.macHost,
    ctrlAsCommand: () => live.current.props.ctrlAsCommand ?? stored("tarnis.ctrlAsCommand") !== "off",
    onPacketKey: () => { packetKey.current = true; },
  }), [sessionId]);
  const packetKey = useRef(false);
  const frameLabel = useRef("");
  const inputScreen = useRef<number | null>(screens[0]?.index ?? null);
  // Input goes to a shown screen: the first one when its screen is no longer shown.
  if (!screens.some((s) => s.index === inputScreen.current)) inputScreen.current = screens[0]?.index ?? null;
  const buttons = useRef(new Set<number>());
  const lastPosition = useRef({ x: 0, y: 0 });
  const released = useRef(false);
  const setReleased = (on: boolean) => {
    if (released.current === on) return;
    released.current = on;
    live.current.props.onKeyboardReleased?.(on);
  };
  const lockWarned = useRef(false);
  const lockOn = props.keyboardLock ?? readKeyboardLock();
  // Turning the lock on or off ends a release.
  const lockSeen = useRef(lockOn);
  if (lockSeen.current !== lockOn) { lockSeen.current = lockOn; released.current = false; }

  const claim = (args: Record<string, unknown>) => {
    invoke<boolean>("capture_keys", args).then((ok) => {
      if (ok === false && !lockWarned.current) { lockWarned.current = true; setNotice(LOCK_LOST); }
    }, () => {});
  };

  const releaseAll = () => {
    keyboard.releaseAll(!live.current.host.ready);
    for (const button of buttons.current) {
      send({ type: "pointer", ...lastPosition.current, button, down: false }, inputScreen.current);
    }
    buttons.current.clear();
  };

  const input = props.input;
  useEffect(() => {
    if (!input) return;
    input.current = { send: (m) => send(m, inputScreen.current), releaseAll };
    return () => { input.current = null; };
  }, [input, sessionId]);

  useEffect(() => {
    let answered = false;
    const timer = setTimeout(() => { if (!answered) keyboard.settle(null); }, 1000);
    keyboardPlatform().then((mac) => { answered = true; keyboard.settle(mac); }, () => keyboard.settle(null));
    return () => clearTimeout(timer);
  }, [keyboard]);

  useEffect(() => {
    if (!inputEnabled) { releaseAll(); return; }
    const inForce = lockOn && !released.current;
    if (inForce) claim({ session: sessionId, stage: stage.current?.contains(document.activeElement) ?? false });
    const blur = () => releaseAll();
    // The lock is claimed again whenever this window comes to the front.
    const focus = () => {
      if (lockOn && !released.current && document.hasFocus()) {
        claim({ session: sessionId, stage: stage.current?.contains(document.activeElement) ?? false });
      }
    };
    window.addEventListener("focus", focus);
    // A key the capture missed reached this PC: take the keyboard again and say what happened.
    const missed = listen<unknown>("keyboard-missed", (name) => {
      if (!lockOn || released.current || document.hidden || !stage.current?.contains(document.activeElement)) return;
      invoke<boolean>("capture_keys", { session: sessionId, stage: true }).then(
        (ok) => setNotice(ok === false
          ? "The Windows key opened this PC's Start menu: Windows shortcuts cannot be locked to the session on this PC. Restart the Velmora Viewer and try again."
          : `The Windows key reached this PC (${typeof name === "string" ? name : ""}). It is locked to this session again: press it once more.`),
        (error) => setNotice(`The Windows key reached this PC, and the keyboard could not be locked to this session: ${errorText(error)}`),
      );
    });
    const hidden = () => { if (document.hidden) releaseAll(); };
    window.addEventListener("blur", blur);
    document.addEventListener("visibilitychange", hidden);
    return () => {
      window.removeEventListener("blur", blur);
      window.removeEventListener("focus", focus);
      missed();
      document.removeEventListener("visibilitychange", hidden);
      releaseAll();
      claim({ session: null, release: sessionId });
    };
  }, [inputEnabled, sessionId, lockOn]);

  const onKey = (e: KeyboardEvent) => {
    if (!live.current.inputEnabled) return;
    if (e.type === "keydown" && e.ctrlKey && e.altKey && e.code === "Home") {
      e.preventDefault();
      setReleased(true);
      claim({ session: null, release: sessionId });
      releaseAll();
      // The focus goes to the first control of this session's toolbar that can take it: the
      // nearest toolbar around the stage, as other sessions' hidden panes have their own.
      const wanted = '[role="toolbar"] :is(button, select, input, [tabindex]):not(:disabled):not([tabindex="-1"])';
      let scope = stage.current?.parentElement ?? null;
      while (scope && !scope.querySelector('[role="toolbar"]')) scope = scope.parentElement;
      const control = scope?.querySelector<HTMLElement>(wanted);
      if (control) control.focus();
      else if (document.activeElement instanceof HTMLElement && stage.current?.contains(document.activeElement)) document.activeElement.blur();
      return;
    }
    const event: KeyEventLike = {
      type: e.type === "keyup" ? "keyup" : "keydown", code: e.code, key: e.key, keyCode: e.keyCode, repeat: e.repeat,
      isComposing: e.isComposing, ctrlKey: e.ctrlKey, altKey: e.altKey, metaKey: e.metaKey,
      altGraph: e.getModifierState?.("AltGraph") ?? false, preventDefault: () => e.preventDefault(),
    };
    keyboard.handle(event);
  };

  const onText = (text: string) => {
    if (!text || !live.current.host.features.text || !live.current.inputEnabled) return;
    for (const m of textMessages(text)) send(m, inputScreen.current);
  };

  const wheel = useMemo(() => new WheelSteps(), [sessionId]);
  useEffect(() => {
    const element = stage.current;
    if (!element) return;
    const onWheel = (e: WheelEvent) => {
      if (!live.current.inputEnabled) return;
      e.preventDefault();
      const screen = screenOf(e.target);
      if (screen !== undefined) inputScreen.current = screen;
      for (const m of wheel.take(e.deltaX, e.deltaY, e.deltaMode, live.current.host.features.hwheel)) send(m, inputScreen.current);
    };
    element.addEventListener("wheel", onWheel, { passive: false });
    return () => element.removeEventListener("wheel", onWheel);
  }, [wheel]);

  const pointer = {
    down: (e: PointerEvent, screen: number | null) => {
      (textField.current ?? stage.current)?.focus({ preventScroll: true });
      if (!live.current.inputEnabled) return;
      setReleased(false);
      claim({ session: sessionId, stage: true });
      const button = protocolButton(e.button, live.current.host.features.xbutton);
      e.preventDefault();
      if (button === null) return;
      (e.currentTarget as Element).setPointerCapture?.(e.pointerId);
      inputScreen.current = screen;
      lastPosition.current = pointerPosition(e.clientX, e.clientY, (e.currentTarget as Element).getBoundingClientRect());
      buttons.current.add(button);
      send({ type: "pointer", ...lastPosition.current, button, down: true }, screen);
    },
    up: (e: PointerEvent, screen: number | null) => {
      const button = protocolButton(e.button, live.current.host.features.xbutton);
      if (button === null || !buttons.current.delete(button)) return;
      lastPosition.current = pointerPosition(e.clientX, e.clientY, (e.currentTarget as Element).getBoundingClientRect());
      send({ type: "pointer", ...lastPosition.current, button, down: false }, screen);
    },
    cancel: () => {
      for (const button of buttons.current) send({ type: "pointer", ...lastPosition.current, button, down: false }, inputScreen.current);
      buttons.current.clear();
    },
  };

  // Pointer moves: at most one each 16 ms or animation frame; one scheduled before a layout change is dropped.
  const move = useRef<{ at: number; pending: { x: number; y: number; screen: number | null; epoch: number } | null; frame: number | null }>({ at: 0, pending: null, frame: null });
  const flushMove = () => {
    const m = move.current;
    m.frame = null;
    const p = m.pending;
    m.pending = null;
    if (!p || p.epoch !== live.current.layout.epoch || !live.current.inputEnabled) return;
    m.at = performance.now();
    inputScreen.current = p.screen;
    lastPosition.current = { x: p.x, y: p.y };
    send({ type: "pointer", x: p.x, y: p.y, button: 0, down: false }, p.screen);
  };
  const onMove = (e: PointerEvent, screen: number | null) => {
    if (!live.current.inputEnabled) return;
    const m = move.current;
    m.pending = { ...pointerPosition(e.clientX, e.clientY, (e.currentTarget as Element).getBoundingClientRect()), screen, epoch: live.current.layout.epoch };
    if (performance.now() - m.at >= 16) flushMove();
    else if (m.frame === null) m.frame = requestAnimationFrame(flushMove);
  };
  useEffect(() => () => { if (move.current.frame !== null) cancelAnimationFrame(move.current.frame); }, []);

  // Edge scrolling of one screen at its actual size; the remote pointer follows the local one.
  const single = screens.length <= 1;
  useEffect(() => {
    const element = stage.current;
    if (!element || layout.sizing !== "actual" || !single) return;
    const scroller = new EdgeScroll();
    let pointer: { x: number; y: number; buttons: number } | null = null;
    let inside = false;
    let frame = 0;
    const tick = (now: number) => {
      frame = 0;
      const r = element.getBoundingClientRect();
      const at = pointer && (inside || scroller.active) ? { x: pointer.x - r.left, y: pointer.y - r.top } : null;
      const dragging = (pointer?.buttons ?? 0) !== 0 && buttons.current.size === 0;
      const next = scroller.step(now, at, {
        width: element.clientWidth, height: element.clientHeight, left: element.scrollLeft, top: element.scrollTop,
        maxLeft: element.scrollWidth - element.clientWidth, maxTop: element.scrollHeight - element.clientHeight,
      }, dragging);
      if (next) {
        element.scrollLeft = next.left;
        element.scrollTop = next.top;
        const canvas = element.querySelector("canvas[data-screen]");
        const c = canvas?.getBoundingClientRect();
        if (pointer && c && live.current.inputEnabled &&
            pointer.x >= c.left && pointer.x <= c.right && pointer.y >= c.top && pointer.y <= c.bottom) {
          lastPosition.current = pointerPosition(pointer.x, pointer.y, c);
          send({ type: "pointer", ...lastPosition.current, button: 0, down: false }, inputScreen.current);
        }
      }
      if (inside || scroller.active) frame = requestAnimationFrame(tick);
    };
    const track = (e: PointerEvent) => {
      pointer = { x: e.clientX, y: e.clientY, buttons: e.buttons };
      inside = element.contains(e.target as Node | null);
      if (!frame && (inside || scroller.active)) frame = requestAnimationFrame(tick);
    };
    window.addEventListener("pointermove", track);
    return () => {
      window.removeEventListener("pointermove", track);
      if (frame) cancelAnimationFrame(frame);
    };
  }, [layout.sizing, single]);

  const onFocusOut = (e: FocusEvent) => {
    if (stage.current?.contains(e.relatedTarget as Node | null)) return;
    releaseAll();
    if (!live.current.inputEnabled) return;
    if (lockOn && !released.current) claim({ session: sessionId, stage: false });
    else claim({ session: null, release: sessionId });
  };
  const onFocusIn = () => {
    if (live.current.inputEnabled && !released.current) claim({ session: sessionId, stage: true });
  };

  return (
    <div
      ref={stage}
      class={`live-stage ${single ? layout.sizing : "fit"}${props.stageClass ? ` ${props.stageClass}` : ""}`}
      style={{ overflow: single && layout.sizing === "actual" ? "auto" : "hidden" }}
      tabIndex={0}
      aria-label="Remote desktop. Keyboard input is forwarded when control is enabled."
      onKeyDownCapture={props.onKeyCapture}
      onKeyUpCapture={props.onKeyCapture}
      onKeyDown={onKey}
      onKeyUp={onKey}
      onFocusOut={onFocusOut}
      onFocusIn={onFocusIn}
      onContextMenu={(e) => e.preventDefault()}
    >
      <div class={single ? "screen-one" : "screen-grid"}
        style={layout.size ? { width: `${layout.size.width}px`, height: `${layout.size.height}px` } : undefined}>
        {screens.map((screen, i) => (
          <LiveTile
            key={streamKey(screen.index)}
            sessionId={sessionId}
            name={props.label}
            screen={screen}
            primary={i === 0 && props.mainView !== false}
            host={host}
            visible={stageVisible}
            quality={quality}
            maxFps={maxFps}
            controls={inputEnabled && !layout.blocked.includes(streamKey(screen.index))}
            cursor={cursors[screen.index === null ? "one" : String(screen.index)]}
            hostStats={() => hostStats.current[streamKey(screen.index)] ?? noHostStats()}
            send={(m) => send(m)}
            onStats={i === 0 ? (stats) => props.onStats?.(stats, frameLabel.current) : undefined}
            onFrame={(label, size) => { frameLabel.current = label; props.onFrame?.(screen.index, label, size); }}
            onLayoutShown={(n) => props.onLayoutAcknowledged?.(n, screen.index)}
            pointer={pointer}
            onMove={onMove}
          />
        ))}
        {props.overlay}
      </div>
      {inputEnabled && host.features.text && (
        <textarea
          ref={textField}
          class="session-text-input"
          tabIndex={-1}
          aria-hidden="true"
          style={{ position: "absolute", width: "1px", height: "1px", opacity: 0, left: 0, top: 0 }}
          onCompositionEnd={(e) => { onText((e as CompositionEvent).data); (e.currentTarget as HTMLTextAreaElement).value = ""; }}
          onInput={(e) => {
            const input = e as InputEvent;
            if (input.isComposing) return;
            // Only a packet key's character arrives this way; other keys went as keys.
            if (packetKey.current && input.data) onText(input.data);
            packetKey.current = false;
            (e.currentTarget as HTMLTextAreaElement).value = "";
          }}
        />
      )}
      {props.children}
    </div>
  );
}

function screenOf(target: EventTarget | null): number | null | undefined {
  const canvas = (target as Element | null)?.closest?.("canvas[data-screen]");
  if (!canvas) return undefined;
  const v = canvas.getAttribute("data-screen");
  return v === "" || v === null ? null : Number(v);
}

interface TileProps {
  sessionId: string;
  name: string;
  screen: CanvasScreen;
  primary: boolean;
  host: HostState;
  visible: boolean;
  quality: Quality;
  maxFps: MaxFps;
  controls: boolean;
  cursor?: CursorState;
  hostStats(): HostVideoStats;
  send(message: SessionMessage): void;
  onStats?: (stats: StreamStats) => void;
  onFrame(label: string, size: { width: number; height: number }): void;
  onLayoutShown(layout: number): void;
  pointer: {
    down(e: PointerEvent, screen: number | null): void;
    up(e: PointerEvent, screen: number | null): void;
    cancel(): void;
  };
  onMove(e: PointerEvent, screen: number | null): void;
}

function LiveTile(p: TileProps) {
  const canvas = useRef<HTMLCanvasElement>(null);
  const [shown, setShown] = useState(false);
  const [pointerInside, setPointerInside] = useState(false);
  const live = useRef(p);
  live.current = p;
  const index = p.screen.index;
  const { visible, quality, maxFps } = p;
  const visibleRef = useRef(visible);
  visibleRef.current = visible;

  useEffect(() => {
    const element = canvas.current;
    if (!element) return;
    const stream = new ScreenStream({
      sessionId: p.sessionId,
      screen: index,
      features: () => live.current.host.features,
      hostStats: () => live.current.hostStats(),
      onFrame: (label) => { setShown(true); live.current.onFrame(label, { width: element.width, height: element.height }); },
      onLayoutShown: (n) => live.current.onLayoutShown(n),
      onStats: (s) => live.current.onStats?.(s),
      renderer: (callbacks) => new FrameRenderer(element, callbacks),
    }, {
      invoke: (c, a) => invoke(c, a),
      invokeBytes,
      send: (m) => live.current.send(m),
      visible: () => visibleRef.current,
      sleep,
    });
    void stream.start();
    return () => stream.stop();
  }, [p.sessionId, index]);

  // The primary tile offers H.264 at each "ready" and tells the Host the picture it wants.
  useEffect(() => {
    if (!p.primary || !p.host.ready || !p.host.h264) return;
    void FrameRenderer.supported().then((yes) => { if (yes) p.send({ type: "videoFormat", h264: true }); });
  }, [p.primary, p.host.ready, p.host.h264]);
  useEffect(() => {
    if (!p.primary || !p.host.ready || !p.host.features.video2) return;
    p.send(videoConfig(p.host.features, quality, maxFps, visible));
  }, [p.primary, p.host.ready, p.host.features.video2, p.host.features.cursor, quality, maxFps, visible]);

  const cursor = p.cursor ?? hiddenCursor();
  const drawCursor = shown && !p.host.ended && cursor.visible && cursor.image !== null && (!p.controls || !pointerInside);
  const pointerStyle = p.controls && cursor.visible && cursor.image
    ? `url(${cursor.image}) ${cursor.hotspotX} ${cursor.hotspotY}, default` : undefined;
  const style = p.screen.style;
  return (
    <div
      class={`live-frame${p.screen.label ? " screen-tile" : ""}`}
      data-screen={index ?? ""}
      style={{
        ...(style ? { position: "absolute", left: `${style.left}px`, top: `${style.top}px`, width: `${style.width}px`, height: `${style.height}px` } : {}),
        // Hidden until its first frame, and once the session ended.
        visibility: shown && !p.host.ended ? "visible" : "hidden",
      }}
    >
      <canvas
        ref={canvas}
        data-screen={index ?? ""}
        aria-label={p.screen.label ? `Live desktop of ${p.name}, ${p.screen.label}` : `Live desktop of ${p.name}`}
        draggable={false}
        style={{ width: "100%", height: "100%", cursor: pointerStyle }}
        onPointerDown={(e) => p.pointer.down(e, index)}
        onPointerUp={(e) => p.pointer.up(e, index)}
        onPointerCancel={() => p.pointer.cancel()}
        onLostPointerCapture={() => p.pointer.cancel()}
        onPointerMove={(e) => p.onMove(e, index)}
        onPointerEnter={() => setPointerInside(true)}
        onPointerLeave={() => setPointerInside(false)}
        onAuxClick={(e) => e.preventDefault()}
        onMouseDown={(e) => { if (e.button === 3 || e.button === 4) e.preventDefault(); }}
      />
      {drawCursor && (
        <img
          class="remote-cursor"
          alt=""
          src={cursor.image ?? undefined}
          style={{
            position: "absolute", pointerEvents: "none",
            left: `calc(${(cursor.x / 65535) * 100}% - ${cursor.hotspotX}px)`,
            top: `calc(${(cursor.y / 65535) * 100}% - ${cursor.hotspotY}px)`,
          }}
        />
      )}
    </div>
  );
}
