import { describe, expect, it } from "vitest";
import { CsvWriter, guardFormula, parseCsv, toCsv, unguardFormula, writeTable } from "../../src/imports/csv";

describe("toCsv", () => {
  it("quotes every field, the header too, and ends every record with a line feed", () => {
    expect(toCsv(["a", "b"], [{ a: 'say "hi"', b: null }, { a: 1, b: undefined }])).toBe('"a","b"\n"say ""hi""",""\n"1",""\n');
  });

  it("writes only the header for no rows", () => {
    expect(toCsv(["id", "name"], [])).toBe('"id","name"\n');
  });

  it.each([
    ["=SUM(A1)", "'=SUM(A1)"],
    ["+1", "'+1"],
    ["-1", "'-1"],
    ["@cmd", "'@cmd"],
    ["\tx", "'\tx"],
    ["\rx", "'\rx"],
    ["'=x", "''=x"],
    ["''-x", "'''-x"],
    ["'plain", "'plain"],
    ["a=b", "a=b"],
    ["", ""],
  ])("guards %j as %j and reads it back", (value, guarded) => {
    expect(guardFormula(value)).toBe(guarded);
    expect(unguardFormula(guarded)).toBe(value);
  });
});

describe("parseCsv", () => {
  const AWKWARD = [
    'a "quoted" word',
    "comma, inside",
    "line\nbreak",
    "crlf\r\ninside",
    "😀 emoji and ünïcödé",
    "=1+1",
    "'=already guarded",
    "-1",
    '"',
    '""',
    ",",
    "\n",
    " leading and trailing ",
    "",
  ];

  it("gives back every awkward text unchanged after toCsv", () => {
    const rows = AWKWARD.map((text, i) => ({ n: String(i), text }));
    expect(parseCsv(toCsv(["n", "text"], rows))).toEqual({ header: ["n", "text"], rows });
  });

  it("reads a null as an empty field", () => {
    expect(parseCsv(toCsv(["a", "b"], [{ a: null, b: "x" }])).rows).toEqual([{ a: "", b: "x" }]);
  });

  it.each([
    ["carriage returns outside quotes are dropped", 'a,b\r\n1,2\r\n', [{ a: "1", b: "2" }]],
    ["a quote opens quotes in the middle of a field", 'a,b\nx"y,z"w,2\n', [{ a: "xy,zw", b: "2" }]],
    ["unquoted fields and no final line feed", "a,b\n1,2", [{ a: "1", b: "2" }]],
    ["missing fields count as empty, extra ones are ignored", "a,b\n1\n1,2,3\n", [{ a: "1", b: "" }, { a: "1", b: "2" }]],
    ["trailing records of one empty field are removed", "a\nx\n\n\n", [{ a: "x" }]],
    ["a blank line between records stays a row", "a,b\n1,2\n\n3,4\n", [{ a: "1", b: "2" }, { a: "", b: "" }, { a: "3", b: "4" }]],
  ])("%s", (_name, text, rows) => {
    expect(parseCsv(text).rows).toEqual(rows);
  });

  it("gives an empty header and no rows for no records", () => {
    expect(parseCsv("")).toEqual({ header: [], rows: [] });
    expect(parseCsv("\n\n")).toEqual({ header: [], rows: [] });
  });

  it("does not unguard header names", () => {
    expect(parseCsv("'=h\n'=v\n")).toEqual({ header: ["'=h"], rows: [{ "'=h": "=v" }] });
  });

  it.each(['a\n"open', 'a,b\n"x""\n'])("refuses an unterminated quoted field: %j", (text) => {
    expect(() => parseCsv(text)).toThrow("CSV parse error: unterminated quoted field");
  });
});

describe("CsvWriter", () => {
  const rows = [
    { a: "plain", b: 'a "quoted" word' },
    { a: "😀 emoji and ünïcödé", b: "=1+1" },
    { a: "x".repeat(100), b: '"'.repeat(40) },
    { a: null, b: "学习 покупки" },
  ];

  it("never splits a field between chunks, also when one is larger than a chunk", () => {
    const chunks: Uint8Array[] = [];
    const writer = new CsvWriter((chunk) => chunks.push(chunk.slice()), 16);
    writeTable(writer, ["a", "b"], rows);
    writer.flush();
    expect(chunks.length).toBeGreaterThan(4);
    const decoder = new TextDecoder("utf-8", { fatal: true });
    // Every chunk is whole UTF-8 and ends where a field or record ends.
    for (const chunk of chunks) expect(['"', "\n"]).toContain(decoder.decode(chunk).slice(-1));
    expect(chunks.map((c) => decoder.decode(c)).join("")).toBe(toCsv(["a", "b"], rows));
    expect(parseCsv(toCsv(["a", "b"], rows)).rows).toEqual(rows.map((r) => ({ a: r.a ?? "", b: r.b })));
  });
});
