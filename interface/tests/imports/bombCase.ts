// A zip bomb with a lying header, run in a file of its own per inflater so the
// process's peak memory says something about that case alone.
import { describe, expect, it } from "vitest";
import { readArchive } from "../../src/imports/importFile";
import type { Inflater } from "../../src/imports/zipReader";
import { zeroBomb, zipOf } from "./zipFixtures";

const GiB = 1024 * 1024 * 1024;

export function bombCase(name: string, inflater: Inflater) {
  describe(`a zip bomb with a lying header, inflated by ${name}`, () => {
    it("is refused with the entry limit's text without holding what it inflates to", async () => {
      const bomb = zipOf([{ name: "export/items.csv", deflated: zeroBomb(GiB), declaredSize: 100 }]);
      expect(bomb.length).toBeLessThan(8_000_000);
      const peakBefore = process.resourceUsage().maxRSS * 1024;

      let message = "";
      try {
        await readArchive(bomb, inflater);
      } catch (error) {
        message = (error as Error).message;
      }
      // Stopped just past 256 MiB (268 MB) of the entry's 1 GiB.
      expect(message).toMatch(/^Failed to read zip archive: Archive entry items\.csv too large \(2(6[89]|7\d) MB\)\.$/);
      const peakGrowth = process.resourceUsage().maxRSS * 1024 - peakBefore;
      expect(peakGrowth).toBeLessThan(96 * 1024 * 1024);
    }, 60_000);
  });
}
