// Shapes shared by the live session view's media and input modules.
import type { ComponentChildren } from "preact";

export interface FeatureFlags {
  video2: boolean;
  cursor: boolean;
  keyScan: boolean;
  text: boolean;
  hwheel: boolean;
  xbutton: boolean;
  screens2: boolean;
  clipboardFiles: boolean;
  audio: boolean;
  control: boolean;
  annotate: boolean;
  resolution: boolean;
  clipboardFormats: boolean;
}

// The last "videoStats" values of the Host.
export interface HostVideoStats {
  rttMs?: number;
  hostFps: number;
  targetMbps?: number;
  scale: number;
  width?: number;
  height?: number;
  encoder?: string;
}

// What the statistics overlay and the session report read: this page's figures
// of the last second and the Host's last ones.
export interface StreamStats extends HostVideoStats {
  fps: number;
  mbps: number;
  dropped: number;
}

export interface CursorShape {
  image: string | null;
  hotspotX: number;
  hotspotY: number;
}

export interface CursorState {
  x: number;
  y: number;
  visible: boolean;
  image: string | null;
  hotspotX: number;
  hotspotY: number;
}

export type Quality = "auto" | "smooth" | "sharp";
export type MaxFps = 60 | 30 | 15;
export type Sizing = "fit" | "actual" | "stretch";

// A command for the Host, as the session view sends it.
export type SessionMessage = { type: string } & Record<string, unknown>;

// One tile of the picture as the screens layout places it. `index` is the
// remote screen (null in single-screen mode); `label` only in multi-screen layouts.
export interface CanvasScreen {
  index: number | null;
  label?: string;
  style?: { left: number; top: number; width: number; height: number };
}

// The layout state the canvas needs: the sizing mode, the stream keys whose
// layout is not acknowledged yet (input for them is dropped), and an epoch
// that a layout change advances (a pointer move scheduled before it is dropped).
export interface CanvasLayout {
  sizing: Sizing;
  blocked: readonly string[];
  epoch: number;
  // The size of the tiles' box in CSS pixels, which the tiles' styles are placed in;
  // without it the box takes its content's size.
  size?: { width: number; height: number };
}

// The canvas's input, for the view's own controls: input sent as the canvas sends it (to the
// input screen, dropped while that screen's layout is not acknowledged), and the release of
// every key and button pressed.
export interface CanvasInput {
  send(message: SessionMessage): void;
  releaseAll(): void;
}

export interface SessionCanvasProps {
  sessionId: string;
  // Filled with the canvas's input while it is mounted.
  input?: { current: CanvasInput | null };
  // The stage element, for a view that measures it, focuses it or shows it full screen.
  stage?: { current: HTMLDivElement | null };
  // More classes of the stage ("annotating").
  stageClass?: string;
  // Drawn over the tiles, inside their box (the annotation layer).
  overlay?: ComponentChildren;
  // Drawn inside the stage, over everything (the waiting panel).
  children?: ComponentChildren;
  // Keys reach this before the canvas forwards them (capture phase).
  onKeyCapture?: (e: KeyboardEvent) => void;
  // The session's name, as the canvas's accessible label names it.
  label: string;
  screens: readonly CanvasScreen[];
  layout: CanvasLayout;
  // False in a screen window: the main view alone offers H.264 and sets the video's configuration.
  mainView?: boolean;
  // The technician controls the remote PC.
  inputEnabled: boolean;
  soundOn: boolean;
  // The picture the Host is asked for; the stored settings when absent.
  quality?: Quality;
  maxFps?: MaxFps;
  // Whether Ctrl acts as Command on a Mac Host; the stored setting when absent.
  ctrlAsCommand?: boolean;
  // Whether Windows shortcuts are locked to the session; the stored setting when absent.
  keyboardLock?: boolean;
  // Ctrl+Alt+Home released the keyboard (true) or a press on a tile took it again (false).
  onKeyboardReleased?: (released: boolean) => void;
  // Statistics of the first tile, every second, with the label of the last frame drawn
  // in any tile ("H.264 (software encoder)", "JPEG (software)"; empty before the first).
  onStats?: (stats: StreamStats, frameLabel: string) => void;
  // A layout marker's first frame was drawn on the tile of `screen` (null in single-screen mode).
  onLayoutAcknowledged?: (layout: number, screen: number | null) => void;
  // Every frame drawn on the tile of `screen`, with its label and the canvas's size.
  onFrame?: (screen: number | null, label: string, size: { width: number; height: number }) => void;
  // The Host refused sound: the view turns its toggle off, keeping the stored choice.
  onSoundRefused?: () => void;
  // A status text for the view's status line (sound, keyboard lock and command failures).
  onNotice?: (text: string) => void;
}
