// Rows for seeding the browser store, and a page opened on them.
import type { BrowserContext, Page } from "playwright-core";

const at = "2024-01-01T00:00:00.000Z";

export const item = (id: string, type: string, title: string, props: Record<string, unknown>, extra: Record<string, unknown> = {}) => ({
  id,
  type,
  title,
  properties: JSON.stringify(props),
  deleted: false,
  deleted_at: null,
  created_by: "user",
  created_at: at,
  updated_at: at,
  sort_order: null,
  ...extra,
});

export const rel = (from: string, to: string) => ({ id: `${from}-${to}`, from_id: from, to_id: to, rel_type: "parent", created_at: at, updated_at: at });

export const todo = (id: string, title: string, props: Record<string, unknown> = {}, extra: Record<string, unknown> = {}) =>
  item(id, "todo", title, { status: "todo", priority: "none", ...props }, extra);

export const tag = (id: string, name: string, color: string | null = null) => ({ id, name, color, created_at: at, updated_at: at });

/** A page on the built app whose store starts with the plan (once per tab), in the given theme. */
export async function seededPage(context: BrowserContext, url: string, plan: unknown, theme?: "dark" | "light"): Promise<Page> {
  await context.addInitScript(
    ([p, t]) => {
      if (!sessionStorage.getItem("seeded")) {
        localStorage.setItem("norla_mock_db", JSON.stringify(p));
        if (t) localStorage.setItem("norla-settings", JSON.stringify({ state: { theme: t }, version: 2 }));
        sessionStorage.setItem("seeded", "1");
      }
    },
    [plan, theme ?? null] as const,
  );
  const page = await context.newPage();
  await page.goto(url);
  await page.getByTestId("page-title").waitFor();
  return page;
}
