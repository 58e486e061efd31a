// Reads a zip archive's entries from its central directory and inflates the
// chosen ones in small steps, so limits hold on the bytes actually produced:
// an entry whose header understates its size cannot make us hold more than
// the header promised, nor inflate past a limit. The platform's own inflater
// is used where there is one (several times faster than script), else fflate.

import { Inflate } from "fflate";

export interface ZipEntryInfo {
  /** Full name inside the archive. */
  name: string;
  /** Uncompressed size as the central directory declares it. */
  declaredSize: number;
}

export interface ZipLimits {
  /** Refuses an entry (declared or inflated) larger than this. */
  entryLimit: number;
  /** Refuses once the accepted entries together pass this. */
  totalLimit: number;
  entryTooLarge(entry: ZipEntryInfo, size: number): string;
  totalTooLarge(): string;
}

export interface ZipReadOptions {
  /** Only entries this accepts are inflated and counted. */
  accept(entry: ZipEntryInfo): boolean;
  limits: ZipLimits;
  /** Defaults to the platform's where it has one. */
  inflater?: Inflater;
}

/**
 * Inflates a raw deflate body step by step, handing each piece of output to
 * `take` as it comes; `take` throws to stop it.
 */
export type Inflater = (body: Uint8Array, take: (piece: Uint8Array) => void) => Promise<void>;

export interface ZipEntry extends ZipEntryInfo {
  data: Uint8Array;
}

const INPUT_STEP = 16 * 1024;

/** Every accepted entry in central-directory order; throws with a plain message on any fault. */
export async function readZip(data: Uint8Array, options: ZipReadOptions): Promise<ZipEntry[]> {
  const view = new DataView(data.buffer, data.byteOffset, data.byteLength);
  const { count, offset } = findDirectory(view);
  const { limits } = options;

  // Declared sizes first: nothing is inflated from an archive that admits to being too large.
  const chosen: CentralEntry[] = [];
  let declared = 0;
  let at = offset;
  for (let k = 0; k < count; k++) {
    const e = readCentralEntry(view, data, at);
    at = e.next;
    if (!options.accept(e)) continue;
    if (e.declaredSize > limits.entryLimit) throw new Error(limits.entryTooLarge(e, e.declaredSize));
    declared += e.declaredSize;
    if (declared > limits.totalLimit) throw new Error(limits.totalTooLarge());
    chosen.push(e);
  }

  const out: ZipEntry[] = [];
  let inflated = 0;
  const inflater = options.inflater ?? (platformInflates() ? platformInflater : scriptInflater);
  for (const e of chosen) {
    const body = entryBody(view, data, e.localOffset, e.compressedSize);
    const bytes = await expand(body, e, limits, inflated, inflater);
    inflated += bytes.length;
    out.push({ name: e.name, declaredSize: e.declaredSize, data: bytes });
  }
  return out;
}

interface CentralEntry extends ZipEntryInfo {
  method: number;
  compressedSize: number;
  localOffset: number;
  next: number;
}

const fail = (message = "invalid zip data"): never => {
  throw new Error(message);
};

function u16(view: DataView, at: number): number {
  if (at < 0 || at + 2 > view.byteLength) fail();
  return view.getUint16(at, true);
}

function u32(view: DataView, at: number): number {
  if (at < 0 || at + 4 > view.byteLength) fail();
  return view.getUint32(at, true);
}

function u64(view: DataView, at: number): number {
  const n = u32(view, at) + u32(view, at + 4) * 0x1_0000_0000;
  return Number.isSafeInteger(n) ? n : fail();
}

function findDirectory(view: DataView): { count: number; offset: number } {
  // The end record sits in the last 22 bytes plus at most a 65,535-byte comment.
  let end = view.byteLength - 22;
  const lowest = Math.max(0, end - 65_535);
  while (end >= lowest && !(end >= 0 && view.getUint32(end, true) === 0x06054b50)) end--;
  if (end < lowest) fail();
  let count = u16(view, end + 10);
  let offset = u32(view, end + 16);
  if ((count === 0xffff || offset === 0xffffffff) && end >= 20 && u32(view, end - 20) === 0x07064b50) {
    const zip64End = u64(view, end - 12);
    if (u32(view, zip64End) !== 0x06064b50) fail();
    count = u64(view, zip64End + 32);
    offset = u64(view, zip64End + 48);
  }
  return { count, offset };
}

function readCentralEntry(view: DataView, data: Uint8Array, at: number): CentralEntry {
  if (u32(view, at) !== 0x02014b50) fail();
  const flags = u16(view, at + 8);
  const method = u16(view, at + 10);
  let compressedSize = u32(view, at + 20);
  let size = u32(view, at + 24);
  const nameLength = u16(view, at + 28);
  const extraLength = u16(view, at + 30);
  const commentLength = u16(view, at + 32);
  let localOffset = u32(view, at + 42);
  const nameStart = at + 46;
  const extraStart = nameStart + nameLength;
  const next = extraStart + extraLength + commentLength;
  if (next > data.length) fail();
  const nameBytes = data.subarray(nameStart, extraStart);
  const name = flags & 0x0800 ? new TextDecoder().decode(nameBytes) : String.fromCharCode(...nameBytes);

  if (size === 0xffffffff || compressedSize === 0xffffffff || localOffset === 0xffffffff) {
    let x = extraStart;
    while (x + 4 <= extraStart + extraLength) {
      const id = u16(view, x);
      const length = u16(view, x + 2);
      if (id === 0x0001) {
        let p = x + 4;
        if (size === 0xffffffff) (size = u64(view, p)), (p += 8);
        if (compressedSize === 0xffffffff) (compressedSize = u64(view, p)), (p += 8);
        if (localOffset === 0xffffffff) localOffset = u64(view, p);
        break;
      }
      x += 4 + length;
    }
  }
  return { name, method, compressedSize, declaredSize: size, localOffset, next };
}

function entryBody(view: DataView, data: Uint8Array, localOffset: number, compressedSize: number): Uint8Array {
  if (u32(view, localOffset) !== 0x04034b50) fail();
  const start = localOffset + 30 + u16(view, localOffset + 26) + u16(view, localOffset + 28);
  if (start + compressedSize > data.length) fail("unexpected EOF");
  return data.subarray(start, start + compressedSize);
}

async function expand(body: Uint8Array, info: CentralEntry, limits: ZipLimits, inflatedBefore: number, inflater: Inflater): Promise<Uint8Array> {
  if (info.method === 0) return body.slice();
  if (info.method !== 8) fail("unknown compression type " + info.method);

  // Output beyond the declared size is counted, never kept: a lying entry is
  // refused by a limit, or as corrupt once its stream ends. Memory follows
  // what is produced, not what the header claims.
  const kept: Uint8Array[] = [];
  let produced = 0;
  await inflater(body, (piece) => {
    produced += piece.length;
    if (produced > limits.entryLimit) throw new Error(limits.entryTooLarge(info, produced));
    if (inflatedBefore + produced > limits.totalLimit) throw new Error(limits.totalTooLarge());
    if (produced <= info.declaredSize) kept.push(piece);
    else kept.length = 0;
  });
  if (produced !== info.declaredSize) fail(`${info.name} does not match the size its header declares`);
  if (kept.length === 1) return kept[0];
  const whole = new Uint8Array(produced);
  let at = 0;
  for (const piece of kept) {
    whole.set(piece, at);
    at += piece.length;
  }
  return whole;
}

export const scriptInflater: Inflater = async (body, take) => {
  const inflater = new Inflate((piece) => take(piece));
  for (let at = 0; at < body.length; at += INPUT_STEP) {
    inflater.push(body.subarray(at, Math.min(at + INPUT_STEP, body.length)), at + INPUT_STEP >= body.length);
  }
  if (body.length === 0) inflater.push(body, true);
};

// The input goes in one step at a time and the stream inflates a step only
// once what it made of the last one has been taken, so a refusal stops it
// within one step's output.
export const platformInflater: Inflater = async (body, take) => {
  const stream = new DecompressionStream("deflate-raw");
  const writer = stream.writable.getWriter();
  const reader = stream.readable.getReader();
  const feeding = (async () => {
    for (let at = 0; at < body.length; at += INPUT_STEP) {
      await writer.write(body.subarray(at, Math.min(at + INPUT_STEP, body.length)) as Uint8Array<ArrayBuffer>);
    }
    await writer.close();
  })();
  // Its failures also end the reading below, which reports them.
  feeding.catch(() => {});
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      take(value);
    }
    await feeding;
  } catch (error) {
    reader.cancel().catch(() => {});
    throw error;
  }
};

let platformChecked: boolean | undefined;

function platformInflates(): boolean {
  if (platformChecked === undefined) {
    try {
      new DecompressionStream("deflate-raw");
      platformChecked = true;
    } catch {
      platformChecked = false;
    }
  }
  return platformChecked;
}
