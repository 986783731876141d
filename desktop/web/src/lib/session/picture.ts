// Puts decoded I420 pictures on a 2D canvas converting only what changed: the
// picture's planes are copied into the memory of the program's WebAssembly
// module (picture/picture.c), compared band by band with the picture before,
// and only the changed rows and columns are converted to RGBA and put. A webview
// without a GPU spends 5 to 10 ms converting a whole 1080p picture in drawImage;
// a 200 × 200 change costs about a millisecond here.

export interface PictureExports {
  memory: WebAssembly.Memory;
  heap_base(): number;
  set_matrix(...coefficients: number[]): void;
  convert(y: number, yStride: number, u: number, v: number, uvStride: number, rgba: number, rgbaStride: number,
    x0: number, y0: number, x1: number, y1: number): void;
  compare(yNew: number, yOld: number, yStride: number, uNew: number, uOld: number, vNew: number, vOld: number,
    uvStride: number, width: number, height: number, band: number, out: number): number;
}

// The part of a decoded VideoFrame this reads.
export interface PlanarFrame {
  readonly format?: string | null;
  readonly displayWidth?: number;
  readonly displayHeight?: number;
  readonly codedWidth?: number;
  readonly codedHeight?: number;
  readonly visibleRect?: { x: number; y: number; width: number; height: number } | null;
  readonly colorSpace?: { matrix?: string | null; fullRange?: boolean | null } | null;
  copyTo(destination: Uint8Array, options: { rect?: unknown; layout: { offset: number; stride: number }[] }): Promise<unknown>;
}

export interface PutContext {
  putImageData(data: ImageData, dx: number, dy: number, x: number, y: number, w: number, h: number): void;
}

export interface Rect { x: number; y: number; w: number; h: number }

// Rows compared together: a band that changed is converted across its changed columns.
export const BAND_ROWS = 16;

// The colour matrices of the H.264 streams a webview describes: BT.709, else BT.601.
export interface Matrix { kr: number; kb: number; full: boolean }
export function matrixOf(colorSpace: PlanarFrame["colorSpace"]): Matrix {
  const full = colorSpace?.fullRange === true;
  return colorSpace?.matrix === "bt709" ? { kr: 0.2126, kb: 0.0722, full } : { kr: 0.299, kb: 0.114, full };
}

// The exact coefficients of a matrix: R = cy(Y - y0) + crv(V - 128) and so on.
export function coefficients(m: Matrix): { y0: number; cy: number; crv: number; cgu: number; cgv: number; cbu: number } {
  const kg = 1 - m.kr - m.kb;
  const ys = m.full ? 1 : 255 / 219, cs = m.full ? 1 : 255 / 224;
  return {
    y0: m.full ? 0 : 16,
    cy: ys,
    crv: cs * 2 * (1 - m.kr),
    cgu: (-cs * 2 * (1 - m.kb) * m.kb) / kg,
    cgv: (-cs * 2 * (1 - m.kr) * m.kr) / kg,
    cbu: cs * 2 * (1 - m.kb),
  };
}

// A coefficient as the module takes it: a whole part and a Q15 fraction.
function split(c: number): [number, number] {
  const whole = c >= 0 ? Math.floor(c) : 0;
  return [whole, Math.min(32767, Math.round((c - whole) * 32768))];
}

const align16 = (n: number) => (n + 15) & ~15;
const PAGE = 65536;

// Bands that changed, as rectangles: consecutive bands are joined, across the union of their columns.
export function changedRects(bands: Int32Array, count: number, band: number, height: number): Rect[] {
  const rects: Rect[] = [];
  let open: { top: number; first: number; last: number } | null = null;
  const close = (bottom: number) => {
    if (!open) return;
    rects.push({ x: open.first, y: open.top, w: open.last + 1 - open.first, h: Math.min(bottom, height) - open.top });
    open = null;
  };
  for (let i = 0; i < count; i++) {
    const first = bands[2 * i], last = bands[2 * i + 1];
    if (first < 0) {
      close(i * band);
      continue;
    }
    if (open) {
      open.first = Math.min(open.first, first);
      open.last = Math.max(open.last, last);
    } else {
      open = { top: i * band, first, last };
    }
  }
  close(count * band);
  return rects;
}

export class PictureDrawer {
  private width = 0;
  private height = 0;
  private yStride = 0;
  private uvStride = 0;
  private planeBytes = 0;
  private planes: [number, number] = [0, 0];  // offsets of the two picture buffers
  private current = 0;  // which of the two holds the newest picture
  private rgba = 0;
  private bands = 0;
  private image: ImageData | null = null;
  private matrixKey = "";
  private whole = true;  // the next picture is put whole
  // The last draw's work, for the benches.
  lastRects: Rect[] = [];

  constructor(private readonly module: PictureExports) {}

  // Whether this drawer can put the frame (an I420 picture).
  accepts(frame: unknown): frame is PlanarFrame {
    const f = frame as PlanarFrame;
    return typeof f?.copyTo === "function" && f.format === "I420";
  }

  // The next picture is put whole (the canvas was cleared or resized).
  forget(): void {
    this.whole = true;
  }

  private layout(width: number, height: number): void {
    if (width === this.width && height === this.height && this.image) return;
    this.width = width;
    this.height = height;
    this.yStride = align16(width);
    this.uvStride = align16((width + 1) >> 1);
    const chromaRows = (height + 1) >> 1;
    this.planeBytes = align16(this.yStride * height + 2 * this.uvStride * chromaRows);
    const base = align16(this.module.heap_base());
    this.planes = [base, base + this.planeBytes];
    this.rgba = base + 2 * this.planeBytes;
    this.bands = this.rgba + width * height * 4;
    const end = this.bands + 8 * Math.ceil(height / BAND_ROWS);
    const memory = this.module.memory;
    if (end > memory.buffer.byteLength) memory.grow(Math.ceil((end - memory.buffer.byteLength) / PAGE));
    this.image = new ImageData(new Uint8ClampedArray(memory.buffer, this.rgba, width * height * 4), width, height);
    this.whole = true;
  }

  private offsets(which: number): { y: number; u: number; v: number } {
    const y = this.planes[which];
    const u = y + this.yStride * this.height;
    return { y, u, v: u + this.uvStride * ((this.height + 1) >> 1) };
  }

  // Copies the frame's planes in and puts what changed; answers the rectangles put.
  async draw(frame: PlanarFrame, context: PutContext): Promise<Rect[]> {
    const width = frame.visibleRect?.width ?? frame.displayWidth ?? 0;
    const height = frame.visibleRect?.height ?? frame.displayHeight ?? 0;
    this.layout(width, height);
    const next = 1 - this.current;
    const at = this.offsets(next);
    const base = this.planes[next];
    await frame.copyTo(new Uint8Array(this.module.memory.buffer, base, this.planeBytes), {
      layout: [
        { offset: 0, stride: this.yStride },
        { offset: at.u - base, stride: this.uvStride },
        { offset: at.v - base, stride: this.uvStride },
      ],
    });
    const m = matrixOf(frame.colorSpace);
    const key = `${m.kr}/${m.full}`;
    if (key !== this.matrixKey) {
      const c = coefficients(m);
      this.module.set_matrix(c.y0, ...split(c.cy), ...split(c.crv), ...split(c.cgu), ...split(c.cgv), ...split(c.cbu));
      this.matrixKey = key;
      this.whole = true;
    }
    let rects: Rect[];
    if (this.whole) {
      rects = [{ x: 0, y: 0, w: width, h: height }];
    } else {
      const old = this.offsets(this.current);
      const count = Math.ceil(height / BAND_ROWS);
      this.module.compare(at.y, old.y, this.yStride, at.u, old.u, at.v, old.v, this.uvStride, width, height, BAND_ROWS,
        this.bands);
      rects = changedRects(new Int32Array(this.module.memory.buffer, this.bands, 2 * count), count, BAND_ROWS, height);
    }
    this.current = next;
    this.whole = false;
    // The ImageData's view is lost when the memory grows; layout() made it after the last growth.
    const image = this.image!;
    for (const r of rects) {
      // Chroma samples cover two columns: start on an even one.
      const x0 = r.x & ~1;
      this.module.convert(at.y, this.yStride, at.u, at.v, this.uvStride, this.rgba, width * 4, x0, r.y, r.x + r.w, r.y + r.h);
      context.putImageData(image, 0, 0, x0, r.y, r.x + r.w - x0, r.h);
    }
    this.lastRects = rects;
    return rects;
  }
}

// Compiles the module from the program's own files: the SIMD build where the
// webview takes it, else the plain one; undefined when neither compiles. Each
// renderer makes an instance of its own (its own memory).
export async function loadPicture(
  fetchModule: (build: "simd" | "plain") => Promise<BufferSource | Response>,
): Promise<WebAssembly.Module | undefined> {
  for (const build of ["simd", "plain"] as const) {
    try {
      const source = await fetchModule(build);
      if (source instanceof Response && !source.ok) continue;
      return await WebAssembly.compile(source instanceof Response ? await source.arrayBuffer() : source);
    } catch { /* the next build, or none */ }
  }
  return undefined;
}
