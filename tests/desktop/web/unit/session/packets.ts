// Video packets as the Host writes them.

export const SPS = [0, 0, 0, 1, 0x67, 0x42, 0x00, 0x2a, 0x95, 0xa8];

export function framePacket(o: { flags?: number; width?: number; height?: number; stream?: bigint; timestamp?: bigint; version?: number; magic?: string; data?: number[] } = {}): Uint8Array {
  const data = o.data ?? SPS;
  const b = new Uint8Array(26 + data.length);
  const view = new DataView(b.buffer);
  b.set(Array.from(o.magic ?? "KZ4H", (c) => c.charCodeAt(0)), 0);
  b[4] = o.version ?? 1;
  b[5] = o.flags ?? 1;
  view.setUint16(6, o.width ?? 1920, true);
  view.setUint16(8, o.height ?? 1080, true);
  view.setBigUint64(10, o.stream ?? 7n, true);
  view.setBigUint64(18, o.timestamp ?? 1000n, true);
  b.set(data, 26);
  return b;
}

export function marker(layout: number): Uint8Array {
  const b = new Uint8Array(39);
  b.set(Array.from("KZ4H", (c) => c.charCodeAt(0)), 0);
  b[4] = 1;
  b.set(Array.from("KZ4LAYOU", (c) => c.charCodeAt(0)), 10);
  b.set(Array.from("KZ4LAYOUT", (c) => c.charCodeAt(0)), 26);
  new DataView(b.buffer).setUint32(35, layout, true);
  return b;
}
