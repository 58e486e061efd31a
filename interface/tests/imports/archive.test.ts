import { afterEach, describe, expect, it, vi } from "vitest";
import { crc32 as zlibCrc32 } from "node:zlib";
import { deflateSync, strFromU8, unzipSync } from "fflate";
import { buildExportArchive, exportFileName, packArchive } from "../../src/imports/archive";
import { crc32 } from "../../src/imports/crc32";
import { makeArchiveDeflater, platformDeflate, scriptDeflater } from "../../src/imports/deflate";
import type { Deflater } from "../../src/imports/deflate";
import { FILE_ACCEPT, parseImportFile, readArchive } from "../../src/imports/importFile";
import type { ImportSource } from "../../src/imports/importFile";
import { emptyPayload, TABLE_LAYOUTS } from "../../src/imports/tables";
import type { ExportPayload } from "../../src/store/snapshot";
import { itemRow, makeStore } from "../store/helpers";
import { zipOf } from "./zipFixtures";
import { INFLATERS } from "./inflaters";

const ENTRY_ORDER = ["items.csv", "tags.csv", "item_tags.csv", "relations.csv", "chats.csv", "chat_messages.csv", "manifest.json"];

function source(name: string, content: string | Uint8Array, size?: number): ImportSource {
  const bytes = typeof content === "string" ? new TextEncoder().encode(content) : content;
  return {
    name,
    size: size ?? bytes.length,
    text: async () => new TextDecoder().decode(bytes),
    arrayBuffer: async () => bytes.slice().buffer as ArrayBuffer,
  };
}

/** Central-directory entries in file order, with their method and DOS time. */
function centralEntries(zip: Uint8Array) {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const out: { name: string; method: number; time: number; date: number }[] = [];
  let at = view.getUint32(zip.length - 22 + 16, true);
  while (view.getUint32(at, true) === 0x02014b50) {
    const nameLength = view.getUint16(at + 28, true);
    out.push({
      name: strFromU8(zip.subarray(at + 46, at + 46 + nameLength)),
      method: view.getUint16(at + 10, true),
      time: view.getUint16(at + 12, true),
      date: view.getUint16(at + 14, true),
    });
    at += 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
  }
  return out;
}

/** A workspace with the texts that break naive CSV. */
function awkwardPayload(): ExportPayload {
  return {
    items: [
      itemRow("i1", "todo", { status: "todo", priority: "none" }, { title: '=HYPERLINK("x")', sort_order: -1 }),
      itemRow("i2", "goal", { status: "active", description: "line\nbreak, \"quoted\"" }, { title: "'=kept", sort_order: 2.5 }),
      itemRow("i3", "project", { status: "done" }, { title: null, deleted: true, deleted_at: "2024-02-02T00:00:00.000Z", sort_order: 0 }),
      itemRow("i4", "todo", { status: "todo", priority: "high" }, { title: "emoji 🎉\r\nand CRLF", sort_order: null }),
    ],
    tags: [
      { id: "t1", name: "+plus", color: null, created_at: "2024-01-01T00:00:00.000Z", updated_at: "2024-01-01T00:00:00.000Z" },
      { id: "t2", name: "@home", color: "#ff0000", created_at: "2024-01-01T00:00:00.000Z", updated_at: "2024-01-01T00:00:00.000Z" },
    ],
    item_tags: [{ item_id: "i1", tag_id: "t1" }],
    relations: [{ id: "r1", from_id: "i2", to_id: "i3", rel_type: "parent", created_at: "2024-01-01T00:00:00.000Z", updated_at: "2024-01-01T00:00:00.000Z" }],
    chats: [{ id: "c1", title: null, created_at: "2024-01-01T00:00:00.000Z", updated_at: "2024-01-01T00:00:00.000Z" }],
    chat_messages: [
      { id: "m1", chat_id: "c1", role: "user", content: "-- a dash\n\n\"and\" more", metadata: null, created_at: "2024-01-01T00:00:00.000Z" },
      { id: "m2", chat_id: "c1", role: "assistant", content: "", metadata: '{"a":1}', created_at: "2024-01-01T00:00:01.000Z" },
    ],
  };
}

// The platform's zlib alone, refusing to fall back, and fflate alone.
const platformOnly: Deflater = async (chunks) => {
  const out = await platformDeflate(chunks);
  if (!out) throw new Error("the platform's deflate is not level 6");
  return out;
};
const DEFLATERS: [string, Deflater][] = [
  ["the platform's zlib", platformOnly],
  ["fflate", scriptDeflater],
];

/** The zip's entries as texts, each checked against its CRC-32 and size. */
function entryTexts(zip: Uint8Array): Map<string, string> {
  const view = new DataView(zip.buffer, zip.byteOffset, zip.byteLength);
  const files = unzipSync(zip);
  const texts = new Map<string, string>();
  let at = view.getUint32(zip.length - 22 + 16, true);
  while (view.getUint32(at, true) === 0x02014b50) {
    const nameLength = view.getUint16(at + 28, true);
    const name = strFromU8(zip.subarray(at + 46, at + 46 + nameLength));
    expect(crc32(files[name]), name).toBe(view.getUint32(at + 16, true));
    expect(files[name].length, name).toBe(view.getUint32(at + 24, true));
    texts.set(name, strFromU8(files[name]));
    at += 46 + nameLength + view.getUint16(at + 30, true) + view.getUint16(at + 32, true);
  }
  return texts;
}

describe("exporting", () => {
  it.each(DEFLATERS)("packs an empty store as six header-only files and a manifest of zeros, in order, deflated by %s", async (_name, deflate) => {
    const at = new Date(2025, 4, 6, 13, 24, 58);
    const zip = await packArchive(emptyPayload(), at, deflate);
    const entries = centralEntries(zip);
    expect(entries.map((e) => e.name)).toEqual(ENTRY_ORDER);
    for (const e of entries) {
      expect(e.method).toBe(8);
      // DOS date and time in local time.
      expect(e.date).toBe(((2025 - 1980) << 9) | (5 << 5) | 6);
      expect(e.time).toBe((13 << 11) | (24 << 5) | (58 >> 1));
    }
    const files = unzipSync(zip);
    for (const layout of TABLE_LAYOUTS) {
      expect(strFromU8(files[layout.file])).toBe(layout.columns.map((c) => `"${c}"`).join(",") + "\n");
    }
    expect(strFromU8(files["manifest.json"])).toBe(
      JSON.stringify(
        { app: "norla", app_version: "0.1.0", schema_version: 1, exported_at: at.toISOString(), counts: { items: 0, tags: 0, item_tags: 0, relations: 0, chats: 0, chat_messages: 0 } },
        null,
        2,
      ),
    );
  });

  it("writes guarded titles, numbers and flags as the layout says", async () => {
    const texts = entryTexts(await packArchive(awkwardPayload()));
    const items = texts.get("items.csv")!.split("\n");
    expect(items[1]).toContain(`"'=HYPERLINK(""x"")"`);
    expect(items[1]).toMatch(/"'-1"$/);
    expect(items[1]).toContain(`,"0",`);
    expect(texts.get("items.csv")).toContain(`"''=kept"`);
    expect(texts.get("items.csv")).toContain(`"1","2024-02-02T00:00:00.000Z"`);
    expect(texts.get("tags.csv")!.split("\n")[1]).toBe(`"t1","'+plus","","2024-01-01T00:00:00.000Z","2024-01-01T00:00:00.000Z"`);
  });

  it("reads the store through export_data and names the file by the local day", async () => {
    const calls: string[] = [];
    const run = async <T,>(name: string): Promise<T> => {
      calls.push(name);
      return awkwardPayload() as T;
    };
    const blob = await buildExportArchive(run);
    expect(calls).toEqual(["export_data"]);
    expect(blob.type).toBe("application/zip");
    expect((await readArchive(new Uint8Array(await blob.arrayBuffer()))).payload).toEqual(awkwardPayload());
    expect(exportFileName(new Date(2026, 0, 9, 23, 59))).toBe("norla-export-2026-01-09.zip");
  });
});

describe("deflating", () => {
  afterEach(() => vi.unstubAllGlobals());

  /** A stand-in platform stream that answers with a fixed zlib header. */
  function platformWithHeader(second: number) {
    const made: string[] = [];
    class Stream {
      readable: ReadableStream<Uint8Array>;
      writable: WritableStream<Uint8Array>;
      constructor(format: string) {
        made.push(format);
        const pair = new TransformStream<Uint8Array, Uint8Array>({
          start: (c) => c.enqueue(new Uint8Array([0x78, second])),
          transform: () => {},
          flush: (c) => c.enqueue(new Uint8Array([3, 0, 0, 0, 0, 1])),
        });
        this.readable = pair.readable;
        this.writable = pair.writable;
      }
    }
    vi.stubGlobal("CompressionStream", Stream);
    return made;
  }

  it("leaves the platform for fflate, once, when its zlib says another level", async () => {
    const made = platformWithHeader(0xda);
    const deflate = makeArchiveDeflater();
    const zip = await packArchive(awkwardPayload(), new Date(), deflate);
    expect(made).toEqual(["deflate"]);
    expect((await readArchive(zip)).payload).toEqual(awkwardPayload());
  });

  it("takes the platform's stream without its zlib header and checksum", async () => {
    platformWithHeader(0x9c);
    expect(await platformDeflate([new Uint8Array([1, 2])])).toEqual([new Uint8Array([3, 0])]);
  });

  it("uses fflate where the platform has no compression streams", async () => {
    vi.stubGlobal("CompressionStream", undefined);
    expect((await readArchive(await packArchive(awkwardPayload(), new Date(), makeArchiveDeflater()))).payload).toEqual(awkwardPayload());
  });

  it.each([["empty", 0], ["short", 3], ["long", 100_003]])("checks sums the way zlib does (%s)", (_name, n) => {
    const data = Uint8Array.from({ length: n }, (_, i) => (i * 7919) & 0xff);
    expect(crc32(data)).toBe(zlibCrc32(data));
    expect(crc32(data.subarray(n >> 1), crc32(data.subarray(0, n >> 1)))).toBe(zlibCrc32(data));
  });

  it.each(DEFLATERS)("packs tables of several chunks, read back whole, with %s", async (_name, deflate) => {
    const payload = emptyPayload();
    for (let i = 0; i < 6_000; i++) {
      payload.items.push(itemRow(`id-${i}`, "todo", { status: "todo", priority: "none" }, { title: `Übung ${i} "${"x".repeat(i % 400)}"`, sort_order: i }));
    }
    const zip = await packArchive(payload, new Date(), deflate);
    expect(entryTexts(zip).get("items.csv")!.length).toBeGreaterThan(2 * 1024 * 1024);
    expect((await readArchive(zip)).payload.items).toEqual(payload.items);
  });
});

describe("export then import", () => {
  it("gives back the same rows through a replace into a store that held others", async () => {
    const { store: from } = await makeStore();
    from.importData(awkwardPayload(), "replace");
    const exported = from.exportData();

    const { store: to } = await makeStore();
    to.createItem("todo", "will be gone", null);
    to.createTag("old", null);
    const preview = await readArchive(await packArchive(exported));
    expect(preview.warnings).toEqual([]);
    const report = to.importData(preview.payload, "replace");
    expect(report.errors).toEqual([]);
    expect(to.exportData()).toEqual(exported);
  });

  it("accepts a file of any letter case and offers the picker's types", async () => {
    const preview = await parseImportFile(source("BACKUP.ZIP", await packArchive(awkwardPayload())));
    expect(preview.payload).toEqual(awkwardPayload());
    expect(FILE_ACCEPT).toBe(".zip,.csv,application/zip,text/csv");
  });
});

describe("reading back", () => {
  const ITEMS_HEADER = '"id","type","title","properties","deleted","deleted_at","created_by","created_at","updated_at","sort_order"\n';

  it("reads loose item values into their forms", async () => {
    const rows = [
      '"a","todo","","[1,2]","TRUE","","","2024","2024",""',
      '"b","todo","x","null","true","d","agent","2024","2024","abc"',
      '"c","todo","x","not json","0","","","2024","2024","Infinity"',
      '"d","todo","x","{\\"k\\":1}","yes","","","2024","2024","\'-1"',
    ].map((r) => r.replaceAll('\\"', '""'));
    const { payload } = await parseImportFile(source("items.csv", ITEMS_HEADER + rows.join("\n") + "\n"));
    expect(payload.items.map((i) => [i.title, i.properties, i.deleted, i.deleted_at, i.created_by, i.sort_order])).toEqual([
      [null, "{}", true, null, "user", null],
      ["x", "{}", true, "d", "agent", null],
      ["x", "{}", false, null, "user", null],
      ["x", '{"k":1}', false, null, "user", -1],
    ]);
    expect(payload.tags).toEqual([]);
  });

  it("accepts the older tags layout with every color null", async () => {
    const text = '"id","name","created_at","updated_at"\n"t1","home","2024","2024"\n';
    const { payload, warnings } = await parseImportFile(source("tags.csv", text));
    expect(payload.tags).toEqual([{ id: "t1", name: "home", color: null, created_at: "2024", updated_at: "2024" }]);
    expect(warnings).toEqual([]);
    const inZip = await readArchive(zipOf([{ name: "tags.csv", text }]));
    expect(inZip.payload.tags[0].color).toBeNull();
  });

  it("takes entries by base name, the last of a name winning, and warns of missing files", async () => {
    const first = ITEMS_HEADER + '"old","todo","x","{}","0","","user","2024","2024",""\n';
    const second = ITEMS_HEADER + '"new","todo","x","{}","0","","user","2024","2024",""\n';
    const preview = await readArchive(zipOf([{ name: "a/items.csv", text: first }, { name: "norla/export/items.csv", text: second }, { name: "notes.txt", text: "x" }]));
    expect(preview.payload.items.map((i) => i.id)).toEqual(["new"]);
    expect(preview.warnings).toEqual([
      "tags.csv not found in archive",
      "item_tags.csv not found in archive",
      "relations.csv not found in archive",
      "chats.csv not found in archive",
      "chat_messages.csv not found in archive",
    ]);
  });

  it("reads a stored (uncompressed) entry", async () => {
    const text = ITEMS_HEADER + '"s","todo","x","{}","0","","user","2024","2024",""\n';
    expect((await readArchive(zipOf([{ name: "items.csv", text, stored: true }]))).payload.items[0].id).toBe("s");
  });
});

const VALID = await packArchive(awkwardPayload());
const EMPTY = await packArchive(emptyPayload());

describe("refusing bad input", () => {
  const valid = VALID;

  it.each([
    ["a text file", source("notes.txt", "hello"), "Unsupported file type. Pick a .zip archive or a single .csv file."],
    ["a zip over 64 MiB", source("big.zip", new Uint8Array(4), 70_000_000), "Archive too large (70 MB; limit is 67.108864 MB)."],
    ["a .zip that is no zip", source("x.zip", "PK not really a zip"), "Failed to read zip archive: invalid zip data"],
    ["an empty .zip file", source("x.zip", new Uint8Array(0)), "Failed to read zip archive: invalid zip data"],
    ["a zip cut in half", source("x.zip", valid.slice(0, valid.length >> 1)), "Failed to read zip archive: invalid zip data"],
    ["a zip without CSV entries", source("x.zip", zipOf([{ name: "readme.txt", text: "hi" }])), "Archive contains no recognized Norla data."],
    ["a zip of header-only files", source("x.zip", EMPTY), "Archive contains no recognized Norla data."],
    [
      "a zip entry with the wrong header",
      source("x.zip", zipOf([{ name: "items.csv", text: '"id","title"\n"a","b"\n' }])),
      "items.csv header mismatch. Expected: id,type,title,properties,deleted,deleted_at,created_by,created_at,updated_at,sort_order",
    ],
    [
      "a tags entry with the wrong header",
      source("x.zip", zipOf([{ name: "tags.csv", text: '"id"\n"a"\n' }])),
      "tags.csv header mismatch. Expected: id,name,color,created_at,updated_at",
    ],
    [
      "a CSV file with columns in another order",
      source("relations.csv", '"id","to_id","from_id","rel_type","created_at","updated_at"\n'),
      "CSV header doesn't match any known schema. Export a fresh archive to see the expected columns.",
    ],
    ["a CSV file with an open quote", source("items.csv", '"id\n'), "CSV parse error: unterminated quoted field"],
    ["a zip entry with an unknown method", source("x.zip", badMethod()), "Failed to read zip archive: unknown compression type 12"],
  ])("%s", async (_name, file, message) => {
    await expect(parseImportFile(file)).rejects.toThrow(message);
  });

  it("refuses more than 500,000 rows, counted over every table, with grouped numbers", async () => {
    const zip = zipOf([
      { name: "item_tags.csv", text: '"item_id","tag_id"\n' + '"a","b"\n'.repeat(300_000) },
      { name: "relations.csv", text: '"id","from_id","to_id","rel_type","created_at","updated_at"\n' + '"r","a","b","parent","",""\n'.repeat(200_001) },
    ]);
    await expect(readArchive(zip)).rejects.toThrow("Import contains 500,001 rows; limit is 500,000.");
  }, 120_000);

  it("refuses an entry whose declared size is over 256 MiB before inflating it", async () => {
    const zip = zipOf([{ name: "x/items.csv", text: "tiny", declaredSize: 300_000_000 }]);
    await expect(readArchive(zip)).rejects.toThrow("Failed to read zip archive: Archive entry items.csv too large (300 MB).");
  });

  it("refuses entries whose declared sizes add up to more than 512 MiB", async () => {
    const big = 200 * 1024 * 1024;
    const zip = zipOf([
      { name: "items.csv", text: "a", declaredSize: big },
      { name: "tags.csv", text: "b", declaredSize: big },
      { name: "notes.txt", text: "skipped entries do not count", declaredSize: big },
      { name: "chats.csv", text: "c", declaredSize: big },
    ]);
    await expect(readArchive(zip)).rejects.toThrow("Failed to read zip archive: Archive decompresses to more data than the import limit allows.");
  });

  it.each(INFLATERS)("refuses an entry that inflates to more or less than its header declares, with %s", async (_name, inflater) => {
    const text = ITEMS_HEADER_FOR_LIES + '"a","todo","x","{}","0","","user","2024","2024",""\n';
    for (const declaredSize of [20, text.length + 1]) {
      const zip = zipOf([{ name: "items.csv", text, declaredSize }]);
      await expect(readArchive(zip, inflater)).rejects.toThrow("Failed to read zip archive: items.csv does not match the size its header declares");
    }
  });

  it.each(INFLATERS)("refuses a deflate stream cut short or corrupt, with %s", async (_name, inflater) => {
    const whole = deflateSync(new TextEncoder().encode(ITEMS_HEADER_FOR_LIES.repeat(50)), { level: 6 });
    const text = ITEMS_HEADER_FOR_LIES.repeat(50);
    for (const deflated of [whole.subarray(0, whole.length >> 1), Uint8Array.of(0xff, 0xff, 0xff, 0xff)]) {
      await expect(readArchive(zipOf([{ name: "items.csv", text, deflated }]), inflater)).rejects.toThrow(/^Failed to read zip archive: ./);
    }
  });
});

const ITEMS_HEADER_FOR_LIES = '"id","type","title","properties","deleted","deleted_at","created_by","created_at","updated_at","sort_order"\n';

function badMethod(): Uint8Array {
  const zip = zipOf([{ name: "items.csv", text: "x" }]);
  const view = new DataView(zip.buffer);
  const central = view.getUint32(zip.length - 22 + 16, true);
  view.setUint16(central + 10, 12, true);
  return zip;
}
