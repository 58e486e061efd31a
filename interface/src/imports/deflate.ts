// Raw deflate at level 6 for the archive's entries: the platform's own zlib
// where it offers exactly that level (several times faster than script), and
// fflate everywhere else (WebKitGTK's stream, for one, deflates at a lower level).

import { Deflate } from "fflate";

/** Compresses the chunks of one entry into one raw deflate stream. */
export type Deflater = (chunks: readonly Uint8Array[]) => Promise<Uint8Array[]>;

export const scriptDeflater: Deflater = async (chunks) => {
  const out: Uint8Array[] = [];
  const deflate = new Deflate({ level: 6 }, (data) => out.push(data));
  if (chunks.length === 0) deflate.push(new Uint8Array(0), true);
  chunks.forEach((chunk, i) => deflate.push(chunk, i === chunks.length - 1));
  return out;
};

// A zlib stream states its level in its header: 78 9c is level 6 and nothing else.
const ZLIB_HEADER = [0x78, 0x9c];
const ADLER_BYTES = 4;

/**
 * The platform's "deflate" (zlib) stream with its two header bytes and its
 * checksum taken off, which leaves the raw stream; null when the platform's
 * level is not 6.
 */
export async function platformDeflate(chunks: readonly Uint8Array[]): Promise<Uint8Array[] | null> {
  const stream = new CompressionStream("deflate");
  const writer = stream.writable.getWriter();
  const reading = readAll(stream.readable);
  // Failures surface through close() and the reader.
  for (const chunk of chunks) writer.write(chunk as Uint8Array<ArrayBuffer>).catch(() => {});
  await writer.close();
  const out = await reading;
  const total = out.reduce((n, c) => n + c.length, 0);
  if (total < ZLIB_HEADER.length + ADLER_BYTES || byteAt(out, 0) !== ZLIB_HEADER[0] || byteAt(out, 1) !== ZLIB_HEADER[1]) return null;
  return slice(out, ZLIB_HEADER.length, total - ADLER_BYTES);
}

async function readAll(stream: ReadableStream<Uint8Array>): Promise<Uint8Array[]> {
  const out: Uint8Array[] = [];
  const reader = stream.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) return out;
    if (value.length > 0) out.push(value);
  }
}

function byteAt(chunks: readonly Uint8Array[], index: number): number {
  for (const c of chunks) {
    if (index < c.length) return c[index];
    index -= c.length;
  }
  return -1;
}

/** Bytes [from, to) of the chunks taken together, as views where possible. */
function slice(chunks: readonly Uint8Array[], from: number, to: number): Uint8Array[] {
  const out: Uint8Array[] = [];
  let start = 0;
  for (const c of chunks) {
    const end = start + c.length;
    const a = Math.max(from, start);
    const b = Math.min(to, end);
    if (a < b) out.push(a === start && b === end ? c : c.subarray(a - start, b - start));
    start = end;
  }
  return out;
}

async function platformUsable(): Promise<boolean> {
  if (typeof CompressionStream !== "function") return false;
  try {
    return (await platformDeflate([new Uint8Array(1)])) !== null;
  } catch {
    return false;
  }
}

/** The platform's deflate where it is usable (asked once), else fflate's. */
export function makeArchiveDeflater(): Deflater {
  let usable: Promise<boolean> | undefined;
  return async (chunks) => {
    usable ??= platformUsable();
    if (await usable) {
      try {
        const out = await platformDeflate(chunks);
        if (out) return out;
      } catch {
        // fflate below
      }
    }
    return scriptDeflater(chunks);
  };
}

export const archiveDeflater = makeArchiveDeflater();
