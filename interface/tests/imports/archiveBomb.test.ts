// Its own file so the process's peak memory says something about this case alone.
import { describe, expect, it } from "vitest";
import { readArchive } from "../../src/imports/importFile";
import { zeroBomb, zipOf } from "./zipFixtures";

const GiB = 1024 * 1024 * 1024;

describe("a zip bomb with a lying header", () => {
  it("is refused with the entry limit's text without holding what it inflates to", () => {
    const bomb = zipOf([{ name: "export/items.csv", deflated: zeroBomb(GiB), declaredSize: 100 }]);
    expect(bomb.length).toBeLessThan(8_000_000);
    const peakBefore = process.resourceUsage().maxRSS * 1024;

    let message = "";
    try {
      readArchive(bomb);
    } catch (error) {
      message = (error as Error).message;
    }
    // Stopped just past 256 MiB (268 MB) of the entry's 1 GiB.
    expect(message).toMatch(/^Failed to read zip archive: Archive entry items\.csv too large \(2(6[89]|7\d) MB\)\.$/);
    const peakGrowth = process.resourceUsage().maxRSS * 1024 - peakBefore;
    expect(peakGrowth).toBeLessThan(96 * 1024 * 1024);
  }, 60_000);
});
