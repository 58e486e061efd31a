// Every page in both themes at the three layout widths, empty and busy,
// saved under build/screenshots/screens for a person to look at.
import { describe, expect, it } from "vitest";
import { mkdirSync } from "node:fs";
import { fileURLToPath } from "node:url";
import { useBuiltApp } from "./serve";

const built = useBuiltApp();
const dir = fileURLToPath(new URL("../../../build/screenshots/screens/", import.meta.url));
mkdirSync(dir, { recursive: true });

const SIZES = [
  [400, 520],
  [1024, 768],
  [1920, 1080],
] as const;
const PAGES: [string, string][] = [
  ["inbox", "1"],
  ["today", "2"],
  ["upcoming", "3"],
  ["anytime", "4"],
  ["projects", "5"],
  ["goals", "6"],
  ["routines", "7"],
  ["completed", "8"],
  ["archive", "9"],
  ["settings", ","],
];

// Slow (two minutes) and for eyes, not a check: run with NORLA_SCREENS=1.
describe.skipIf(!process.env.NORLA_SCREENS)("screens", () => {
  for (const theme of ["dark", "light"] as const) {
    for (const plan of ["empty", "demo"] as const) {
      it(`every page, ${theme}, ${plan}`, async () => {
        for (const [width, height] of SIZES) {
          const context = await built.browser().newContext({ viewport: { width, height } });
          await context.addInitScript(
            ([t, demo]) => {
              localStorage.setItem("norla-settings", JSON.stringify({ state: { theme: t }, version: 2 }));
              if (demo) localStorage.setItem("norla_demo", "on");
            },
            [theme, plan === "demo"] as const,
          );
          const page = await context.newPage();
          const errors: string[] = [];
          page.on("pageerror", (e) => errors.push(e.message));
          await page.goto(built.url());
          await page.getByTestId("page-title").waitFor();
          await page.waitForTimeout(300);
          for (const [name, key] of PAGES) {
            await page.keyboard.press("Control+" + key);
            await page.waitForTimeout(250);
            await page.screenshot({ path: `${dir}${name}-${theme}-${plan}-${width}.png` });
          }
          expect(errors).toEqual([]);
          await context.close();
        }
      });
    }
  }
});
