// I420 pictures and a canvas's pixels for the picture drawer's tests, and the compiled module.
import { expect } from "vitest";
import { compilePicture, type PictureBuild } from "../../../../../desktop/web/pictureModules";
import type { PictureExports, PlanarFrame } from "../../../../../desktop/web/src/lib/session/picture";

// Node has no ImageData: the drawer only needs its data, width and height.
class TestImageData {
  constructor(readonly data: Uint8ClampedArray, readonly width: number, readonly height: number) {}
}
(globalThis as { ImageData?: unknown }).ImageData ??= TestImageData;

// An I420 picture in tightly packed planes, as a decoded VideoFrame gives it with copyTo.
export class Picture implements PlanarFrame {
  readonly format: string = "I420";
  readonly y: Uint8Array;
  readonly u: Uint8Array;
  readonly v: Uint8Array;
  constructor(readonly displayWidth: number, readonly displayHeight: number,
    readonly colorSpace: { matrix: string; fullRange: boolean } = { matrix: "smpte170m", fullRange: false }) {
    this.y = new Uint8Array(displayWidth * displayHeight);
    this.u = new Uint8Array(this.cw * this.ch);
    this.v = new Uint8Array(this.cw * this.ch);
  }
  get cw() { return (this.displayWidth + 1) >> 1; }
  get ch() { return (this.displayHeight + 1) >> 1; }
  clone(): Picture {
    const p = new Picture(this.displayWidth, this.displayHeight, this.colorSpace);
    p.y.set(this.y); p.u.set(this.u); p.v.set(this.v);
    return p;
  }
  // Paints the rectangle in one colour (Y, U, V), its chroma samples those the rectangle touches.
  fill(x: number, y: number, w: number, h: number, colour: [number, number, number]): this {
    for (let j = y; j < y + h; j++) for (let i = x; i < x + w; i++) this.y[j * this.displayWidth + i] = colour[0];
    for (let j = y >> 1; j <= (y + h - 1) >> 1; j++) {
      for (let i = x >> 1; i <= (x + w - 1) >> 1; i++) { this.u[j * this.cw + i] = colour[1]; this.v[j * this.cw + i] = colour[2]; }
    }
    return this;
  }
  noise(random: () => number): this {
    for (const plane of [this.y, this.u, this.v]) for (let i = 0; i < plane.length; i++) plane[i] = Math.floor(random() * 256);
    return this;
  }
  async copyTo(destination: Uint8Array, options: { layout: { offset: number; stride: number }[] }) {
    const planes = [[this.y, this.displayWidth, this.displayHeight], [this.u, this.cw, this.ch], [this.v, this.cw, this.ch]] as const;
    planes.forEach(([plane, width, rows], n) => {
      const { offset, stride } = options.layout[n];
      for (let r = 0; r < rows; r++) destination.set(plane.subarray(r * width, (r + 1) * width), offset + r * stride);
    });
    return [];
  }
}

// A canvas's pixels: what putImageData's dirty rectangles leave on it.
export class Screen {
  readonly pixels: Uint8ClampedArray;
  puts: { x: number; y: number; w: number; h: number }[] = [];
  constructor(readonly width: number, readonly height: number) { this.pixels = new Uint8ClampedArray(width * height * 4); }
  putImageData(image: ImageData, dx: number, dy: number, x: number, y: number, w: number, h: number) {
    expect([dx, dy]).toEqual([0, 0]);
    expect(x >= 0 && y >= 0 && w > 0 && h > 0 && x + w <= this.width && y + h <= this.height).toBe(true);
    this.puts.push({ x, y, w, h });
    for (let j = y; j < y + h; j++) {
      this.pixels.set(image.data.subarray((j * this.width + x) * 4, (j * this.width + x + w) * 4), (j * this.width + x) * 4);
    }
  }
}


const compiled = new Map<PictureBuild, WebAssembly.Module>();
export function pictureModule(build: PictureBuild): WebAssembly.Module {
  if (!compiled.has(build)) compiled.set(build, new WebAssembly.Module(compilePicture(build)));
  return compiled.get(build)!;
}
export async function pictureExports(build: PictureBuild): Promise<PictureExports> {
  return (await WebAssembly.instantiate(pictureModule(build), {})).exports as unknown as PictureExports;
}
