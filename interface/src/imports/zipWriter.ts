// Lays already deflated entries out as a zip file: local header and body per
// entry, then the central directory and its end record. Sizes and checksums
// sit in the headers (no data descriptors), as a one-shot archive allows.

export interface ZipFileInput {
  name: string;
  /** The raw deflate stream, in pieces. */
  body: readonly Uint8Array[];
  /** Uncompressed size and CRC-32. */
  size: number;
  crc: number;
}

const LOCAL = 0x04034b50;
const CENTRAL = 0x02014b50;
const END = 0x06054b50;
const VERSION = 20;
const DEFLATE = 8;
const UTF8_NAME = 0x0800;
const MAX_U32 = 0xffffffff;

/** DOS date and time words of a moment, in local time. */
export function dosDateTime(at: Date): { date: number; time: number } {
  const year = Math.min(Math.max(at.getFullYear(), 1980), 2107);
  return {
    date: ((year - 1980) << 9) | ((at.getMonth() + 1) << 5) | at.getDate(),
    time: (at.getHours() << 11) | (at.getMinutes() << 5) | (at.getSeconds() >> 1),
  };
}

export function writeZip(files: readonly ZipFileInput[], at: Date): Uint8Array {
  const { date, time } = dosDateTime(at);
  const utf8 = new TextEncoder();
  const laid = files.map((f) => {
    const name = utf8.encode(f.name);
    const compressed = f.body.reduce((n, c) => n + c.length, 0);
    return { ...f, name, compressed, flags: name.some((b) => b >= 0x80) ? UTF8_NAME : 0, offset: 0 };
  });
  let length = 0;
  for (const f of laid) {
    f.offset = length;
    length += 30 + f.name.length + f.compressed;
  }
  const directory = length;
  for (const f of laid) length += 46 + f.name.length;
  const directorySize = length - directory;
  length += 22;
  if (length > MAX_U32 || laid.some((f) => f.size > MAX_U32)) throw new Error("The archive is too large to write.");

  const out = new Uint8Array(length);
  const view = new DataView(out.buffer);
  let p = 0;
  // The fields local and central headers share, from "version needed" on.
  const common = (f: (typeof laid)[number]) => {
    view.setUint16(p, VERSION, true);
    view.setUint16(p + 2, f.flags, true);
    view.setUint16(p + 4, DEFLATE, true);
    view.setUint16(p + 6, time, true);
    view.setUint16(p + 8, date, true);
    view.setUint32(p + 10, f.crc, true);
    view.setUint32(p + 14, f.compressed, true);
    view.setUint32(p + 18, f.size, true);
    view.setUint16(p + 22, f.name.length, true);
    view.setUint16(p + 24, 0, true);
    p += 26;
  };
  for (const f of laid) {
    view.setUint32(p, LOCAL, true);
    p += 4;
    common(f);
    out.set(f.name, p);
    p += f.name.length;
    for (const chunk of f.body) {
      out.set(chunk, p);
      p += chunk.length;
    }
  }
  for (const f of laid) {
    view.setUint32(p, CENTRAL, true);
    view.setUint16(p + 4, VERSION, true);
    p += 6;
    common(f);
    // Comment length, disk, internal and external attributes stay zero.
    view.setUint32(p + 10, f.offset, true);
    p += 14;
    out.set(f.name, p);
    p += f.name.length;
  }
  view.setUint32(p, END, true);
  view.setUint16(p + 8, laid.length, true);
  view.setUint16(p + 10, laid.length, true);
  view.setUint32(p + 12, directorySize, true);
  view.setUint32(p + 16, directory, true);
  return out;
}
