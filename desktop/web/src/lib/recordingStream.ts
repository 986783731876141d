// The opened copy of a recording fed to the player through Media Source
// Extensions: WebKitGTK's media element loads no custom scheme, so the page
// fetches the copy from its `recording:` address in the ranges the scheme
// serves and appends them to a source buffer of the video's WebM type. Only a
// stretch around the play position is kept; a seek elsewhere starts again at
// the cluster that holds the new position, found through the file's cues or
// else by stepping through its clusters' times. A file whose frames carry no
// durations (a MediaRecorder's) is appended with durations from their times.
// WebKitGTK's media source at times stops playing at the last frame's own time, short of the end
// that frame lasts to, and the video then never ends: a video still short of the end once the
// rest of its last frame should have played is taken to its end.

import { FrameTimer, framesUntimed, lastClusterTime, lastFrameTime, readCluster, readCues, readWebmHead, type ClusterPlace, type WebmHead } from "./webm";

// The most one answer of the scheme carries.
const RANGE_BYTES = 2 * 1024 * 1024;
// Seconds of video kept ahead of the play position, and how far behind it what was played goes.
const AHEAD_SECONDS = 30;
const BEHIND_SECONDS = 15;
// A small read, enough for a cluster's head and time.
const CLUSTER_HEAD_BYTES = 4096;
// How long past the end of its last frame a video that is still playing may take to end by itself.
const END_GRACE_MS = 500;
// A position this close before the last frame's time counts as on it (times come back rounded).
const FRAME_SLACK = 0.01;

interface Piece { bytes: Uint8Array; start: number; total: number }

// What the check for an end that playing does not reach follows.
const END_EVENTS = ["timeupdate", "playing", "waiting", "stalled", "pause", "seeking", "ratechange"];

export interface StreamOptions {
  // The length from the recording's own start and end, for a file that does not give its duration.
  fallbackDuration?: number;
  onDuration: (seconds: number) => void;
  onError: (error: unknown) => void;
}

export class RecordingStream {
  private head: WebmHead | undefined;
  private init: Uint8Array | undefined;
  private total = 0;
  private pos = 0;                    // the next byte to append
  private carried: Uint8Array | undefined;  // fetched bytes from `pos` not appended yet
  private timer: FrameTimer | undefined;    // gives frames their durations, for a file that has none
  private clusters: ClusterPlace[] = [];    // known clusters in file order, times rising
  private indexed: number | undefined;      // the next cluster to step to; undefined at the end
  private indexedTime: number | undefined;  // the time of a cluster of unknown size being walked
  private complete = false;           // the cues list every cluster that a seek needs
  private source: MediaSource | undefined;
  private buffer: SourceBuffer | undefined;
  private address: string | undefined;
  private jumpTo: number | undefined;
  private wantedDuration: number | undefined;
  private indexing: Promise<void> = Promise.resolve();
  private indexCache: Piece | undefined;    // the last piece read for stepping through clusters
  private ended = false;
  private lastFrame: number | undefined;    // the time of the file's last frame, once its end was read
  private endCheck: { at: number; rate: number; timer: ReturnType<typeof setTimeout> } | undefined;
  private closed = false;
  private aborts = new AbortController();
  private wakeUp: (() => void) | undefined;

  constructor(private video: HTMLVideoElement, private url: string, private options: StreamOptions) {}

  // Opens the copy and plays its first stretch once the element asks; failures go to onError.
  start(): void {
    this.video.addEventListener("seeking", this.onSeeking);
    for (const e of ["timeupdate", "play", "ratechange", "waiting"]) this.video.addEventListener(e, this.wake);
    for (const e of END_EVENTS) this.video.addEventListener(e, this.watchEnd);
    this.run().catch((e) => { if (!this.closed) this.options.onError(e); });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.aborts.abort();
    this.video.removeEventListener("seeking", this.onSeeking);
    for (const e of ["timeupdate", "play", "ratechange", "waiting"]) this.video.removeEventListener(e, this.wake);
    for (const e of END_EVENTS) this.video.removeEventListener(e, this.watchEnd);
    this.stopEndCheck();
    this.wake();
    this.video.pause();
    this.video.removeAttribute("src");
    this.video.load();
    if (this.address) URL.revokeObjectURL(this.address);
  }

  private wake = () => { const w = this.wakeUp; this.wakeUp = undefined; w?.(); };
  private sleep = () => new Promise<void>((resolve) => { this.wakeUp = resolve; });

  // While the video plays within its last frame, a check once the rest of that frame should have
  // played: a video still playing there, short of its end, is taken to the end. A position that
  // has not moved keeps the check already made; a pause or a seek ends it.
  private watchEnd = () => {
    const v = this.video, last = this.lastFrame, end = v.duration, now = v.currentTime;
    const within = this.ended && last !== undefined && Number.isFinite(end) && now >= last - FRAME_SLACK && now < end;
    if (!within || v.paused || v.seeking || v.ended) { this.stopEndCheck(); return; }
    const rate = v.playbackRate > 0 ? v.playbackRate : 1;
    if (this.endCheck?.at === now && this.endCheck.rate === rate) return;
    this.stopEndCheck();
    const timer = setTimeout(() => {
      this.endCheck = undefined;
      if (this.closed || v.paused || v.seeking || v.ended || v.currentTime < last! - FRAME_SLACK || v.currentTime >= v.duration) return;
      v.currentTime = v.duration;
    }, ((end - now) / rate) * 1000 + END_GRACE_MS);
    this.endCheck = { at: now, rate, timer };
  };

  private stopEndCheck() {
    if (this.endCheck) clearTimeout(this.endCheck.timer);
    this.endCheck = undefined;
  }

  private onSeeking = () => {
    const t = this.video.currentTime;
    if (!this.holds(t)) { this.jumpTo = t; this.wake(); }
  };

  // Seconds buffered from the play position on (a stretch that begins just after it counts).
  private ahead(): number {
    const b = this.buffer?.buffered, now = this.video.currentTime;
    for (let i = 0; b && i < b.length; i++) {
      if (b.end(i) >= now && b.start(i) <= now + 1) return b.end(i) - now;
    }
    return 0;
  }

  // Whether a buffered stretch holds `t`.
  private holds(t: number): boolean {
    const b = this.buffer?.buffered;
    for (let i = 0; b && i < b.length; i++) {
      if (t >= b.start(i) - 0.01 && t <= b.end(i) + 0.01) return true;
    }
    return false;
  }

  private async piece(start: number, length = RANGE_BYTES): Promise<Piece> {
    const r = await fetch(this.url, { headers: { Range: `bytes=${start}-${start + length - 1}` }, signal: this.aborts.signal, cache: "no-store" });
    if (r.status === 416) return { bytes: new Uint8Array(0), start, total: this.total };
    if (r.status !== 200 && r.status !== 206) throw new Error(`The recording is no longer open (${r.status})`);
    const bytes = new Uint8Array(await r.arrayBuffer());
    const range = /^bytes (\d+)-(\d+)\/(\d+)$/.exec(r.headers.get("content-range") ?? "");
    if (r.status === 206 && !range) throw new Error("The recording's answer does not say which bytes it holds");
    return range ? { bytes, start: Number(range[1]), total: Number(range[3]) } : { bytes, start: 0, total: bytes.length };
  }

  private async run(): Promise<void> {
    const first = await this.piece(0);
    this.total = first.total;
    const head = readWebmHead(first.bytes);
    if (!head) throw new Error("The recording's header is longer than its first piece");
    this.head = head;
    const type = `video/webm; codecs="${head.codec}"`;
    if (!MediaSource.isTypeSupported(type)) throw new Error(`This webview does not play ${type}`);
    this.init = first.bytes.slice(0, head.firstCluster);
    // The frames' end is the file's, else the recording's start to end.
    if (framesUntimed(first.bytes, head)) this.timer = new FrameTimer(head.scale, head.duration ?? this.options.fallbackDuration);
    this.pos = head.firstCluster;
    this.carried = first.bytes.subarray(head.firstCluster);
    this.indexed = head.firstCluster;
    if (head.cues !== undefined) await this.readCues(head.cues);

    const source = new MediaSource();
    this.source = source;
    this.address = URL.createObjectURL(source);
    const opened = new Promise((resolve) => source.addEventListener("sourceopen", resolve, { once: true }));
    this.video.src = this.address;
    await opened;
    if (this.closed) return;
    this.buffer = source.addSourceBuffer(type);
    // The file's own duration; else the recording's start to end until its clusters tell.
    if (head.duration !== undefined) this.setDuration(head.duration);
    else {
      const fallback = this.options.fallbackDuration;
      if (fallback !== undefined && fallback > 0) this.setDuration(fallback);
      void this.lengthFromClusters();
    }
    await this.append(this.init);
    await this.pump();
  }

  // The duration is the media source's once no append is running (it cannot change during one).
  private setDuration(seconds: number) {
    this.wantedDuration = seconds;
    this.applyDuration();
    this.options.onDuration(seconds);
  }

  private applyDuration() {
    const d = this.wantedDuration;
    if (d === undefined || this.source?.readyState !== "open" || this.buffer?.updating) return;
    this.wantedDuration = undefined;
    try { this.source.duration = d; } catch { /* a duration below what is buffered is not taken */ }
  }

  // A file that says nothing of its length: the time of its last cluster (found in its last
  // piece, else by stepping through them all), when the video goes on beyond the recording's
  // start to end (its very end then comes with its last frames).
  private async lengthFromClusters(): Promise<void> {
    try {
      const tail = await this.piece(Math.max(0, this.total - RANGE_BYTES));
      let last = lastClusterTime(tail.bytes, tail.start, this.total, this.head!.scale);
      if (last === undefined) {
        await this.indexUntil(Infinity);
        last = this.clusters.at(-1)?.time;
      }
      if (last === undefined || this.closed || this.ended) return;
      const b = this.buffer!.buffered;
      const end = Math.max(last, b.length > 0 ? b.end(b.length - 1) : 0);
      if (end > (this.options.fallbackDuration ?? 0)) this.setDuration(end);
    } catch { /* the duration then grows as the video is appended */ }
  }

  private async pump(): Promise<void> {
    while (!this.closed) {
      if (this.jumpTo !== undefined) {
        const t = this.jumpTo;
        this.jumpTo = undefined;
        await this.jump(t);
        continue;
      }
      this.applyDuration();
      await this.trim();
      if (this.pos < this.total && this.ahead() < AHEAD_SECONDS) {
        const bytes = this.carried ?? (await this.piece(this.pos)).bytes;
        this.carried = undefined;
        if (this.jumpTo !== undefined || this.closed) continue;  // a seek came while it was read
        const last = bytes.length === 0 || this.pos + bytes.length >= this.total;
        if (last && this.lastFrame === undefined) this.lastFrame = lastFrameTime(bytes, this.pos, this.total, this.head!.scale);
        const appended = this.timer ? this.timer.push(bytes, last) : bytes;
        if (appended.length > 0) await this.append(appended);
        this.pos = bytes.length === 0 ? this.total : this.pos + bytes.length;
        continue;
      }
      if (this.pos >= this.total && !this.ended && this.source?.readyState === "open") {
        this.ended = true;
        this.source.endOfStream();
        this.watchEnd();
      }
      await this.sleep();
    }
  }

  // Appends, making room behind the play position when the buffer is full.
  private async append(bytes: Uint8Array): Promise<void> {
    for (;;) {
      try {
        await this.update((b) => b.appendBuffer(bytes as Uint8Array<ArrayBuffer>));
        return;
      } catch (e) {
        if (!(e instanceof DOMException && e.name === "QuotaExceededError") || this.closed) throw e;
        const behind = this.video.currentTime - 1;
        if (!(await this.removeBefore(behind))) await this.sleep();
      }
    }
  }

  private update(act: (b: SourceBuffer) => void): Promise<void> {
    const b = this.buffer!;
    return new Promise<void>((resolve, reject) => {
      const done = () => { b.removeEventListener("updateend", done); b.removeEventListener("error", failed); resolve(); };
      const failed = () => { b.removeEventListener("updateend", done); b.removeEventListener("error", failed); reject(new Error("The video could not take the recording's bytes")); };
      b.addEventListener("updateend", done);
      b.addEventListener("error", failed);
      try { act(b); } catch (e) { b.removeEventListener("updateend", done); b.removeEventListener("error", failed); reject(e); }
    });
  }

  // Removes what lies before `t`; whether anything was there.
  private async removeBefore(t: number): Promise<boolean> {
    const b = this.buffer!;
    if (b.buffered.length === 0 || b.buffered.start(0) >= t) return false;
    await this.update((x) => x.remove(0, t));
    return true;
  }

  // Once a seek is over: what lies far behind the play position goes, and so do stretches after
  // the one played (left by a seek back). Nothing is removed while a seek waits for its data.
  private async trim(): Promise<void> {
    const b = this.buffer!;
    const now = this.video.currentTime;
    if (this.video.seeking || b.buffered.length === 0) return;
    if (now - b.buffered.start(0) > 2 * BEHIND_SECONDS) await this.removeBefore(now - BEHIND_SECONDS);
    for (let i = b.buffered.length - 1; i >= 0; i--) {
      if (b.buffered.start(i) > now + 1) await this.update((x) => x.remove(x.buffered.start(i), x.buffered.end(i)));
    }
  }

  // Starts over at the cluster that holds `t`: the parser reset, the stream's initialisation
  // appended again, the bytes read on from that cluster. What the buffer held goes once the seek
  // is over.
  private async jump(t: number): Promise<void> {
    const place = await this.clusterFor(t);
    if (this.closed || this.jumpTo !== undefined) return;
    this.carried = undefined;
    this.timer?.reset();
    if (this.source?.readyState === "open") this.buffer!.abort();
    this.ended = false;
    await this.append(this.init!);
    this.pos = place;
  }

  // The place of the last cluster that starts at or before `t` with a key frame.
  private async clusterFor(t: number): Promise<number> {
    if (!this.complete) await this.indexUntil(t);
    // A cluster that begins with a key frame: frames before the first key frame appended are dropped.
    let best = this.head!.firstCluster;
    for (const c of this.clusters) {
      if (c.time > t + 0.001) break;
      if (c.key) best = c.offset;
    }
    return best;
  }

  private async readCues(at: number): Promise<void> {
    try {
      const p = await this.piece(at);
      const cues = readCues(p.bytes, this.head!);
      if (cues && cues.length > 0) { this.clusters = cues; this.complete = true; }
    } catch { /* cues that cannot be read leave the clusters to be stepped through */ }
  }

  // Steps through the clusters' heads from the last one known until one starts after `t` or
  // they end; one walk at a time.
  private indexUntil(t: number): Promise<void> {
    const next = this.indexing.then(() => this.stepUntil(t));
    this.indexing = next.catch(() => {});
    return next;
  }

  // A piece that holds `at`: the last one read when it does, else one read from there.
  private async indexPiece(at: number, length: number): Promise<{ piece: Piece; fresh: boolean }> {
    const c = this.indexCache;
    if (c && at >= c.start && at < c.start + c.bytes.length) return { piece: c, fresh: false };
    const piece = await this.piece(at, length);
    this.indexCache = piece;
    return { piece, fresh: true };
  }

  private async stepUntil(t: number): Promise<void> {
    const scale = this.head!.scale;
    // Large clusters are stepped through by their heads alone; small ones a whole piece at a time.
    let length = CLUSTER_HEAD_BYTES;
    let wide = false;
    while (this.indexed !== undefined && this.indexed < this.total && !this.closed) {
      const last = this.clusters.at(-1);
      if (last && last.time > t) return;
      const at = this.indexed, walking = this.indexedTime !== undefined;
      // A cluster of unknown size is walked a whole piece at a time.
      const { piece, fresh } = await this.indexPiece(at, walking || wide ? RANGE_BYTES : length);
      const r = readCluster(piece.bytes, piece.start, at, scale, this.indexedTime);
      if (r.kind === "end" || piece.bytes.length === 0) break;
      if (r.kind === "more" && r.time === undefined) {
        // The head runs past the piece: read it again from its start (a whole piece when a
        // small read did not hold it), unless the file ends there.
        this.indexCache = undefined;
        if (!fresh) continue;
        if (wide || at + piece.bytes.length >= this.total) break;
        wide = true;
        continue;
      }
      if (r.kind === "more" && r.from <= at) {
        // A walk that stopped at once, within an element's head: read on from there, unless the
        // piece just read from there ends within it (the file does).
        this.indexCache = undefined;
        if (!fresh) continue;
        break;
      }
      wide = false;
      if (!walking) this.clusters.push({ offset: at, time: r.time!, key: r.key! });
      if (r.kind === "more") {
        this.indexedTime = r.time;
        this.indexed = r.from;
      } else {
        this.indexedTime = undefined;
        this.indexed = r.next;
        if (r.next !== undefined) length = r.next - at > RANGE_BYTES / 8 ? CLUSTER_HEAD_BYTES : RANGE_BYTES;
      }
    }
    this.indexed = undefined;
    this.indexCache = undefined;
  }
}
