// @vitest-environment jsdom
// The panel over the interface's own store: refused input and failed writes.
import { act } from "react";
import { createRoot, type Root } from "react-dom/client";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { commandClient, localStore } from "../../src/store/instance";
import { createItemNormalized } from "../../src/store/itemOps";
import { parseProperties } from "../../src/store/model";
import type { Item } from "../../src/store/types";
import { DetailPanel } from "../../src/views/detail/DetailPanel";
import { SAVE_FAILED } from "../../src/views/detail/edit";
import { DAY_HINT } from "../../src/views/detail/schedule";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

let container: HTMLDivElement;
let root: Root;
const toasts: string[] = [];
const onToast = (e: Event) => toasts.push((e as CustomEvent<string>).detail);

beforeEach(async () => {
  await localStore.ready;
  toasts.length = 0;
  window.addEventListener("norla:toast", onToast);
  container = document.createElement("div");
  document.body.append(container);
  root = createRoot(container);
});
afterEach(() => {
  act(() => root.unmount());
  container.remove();
  window.removeEventListener("norla:toast", onToast);
  vi.restoreAllMocks();
});

/** Lets the store's answers and React's updates land. */
async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await act(() => new Promise<void>((r) => setTimeout(r, 0)));
}

function type(el: HTMLInputElement | HTMLTextAreaElement, text: string): void {
  const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
  act(() => {
    Object.getOwnPropertyDescriptor(proto, "value")?.set?.call(el, text);
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
}

async function show(item: Item) {
  act(() => root.render(<DetailPanel itemId={item.id} />));
  await settle();
  const field = (label: string) => container.querySelector<HTMLInputElement | HTMLTextAreaElement>(`[aria-label="${label}"]`);
  return { field };
}

describe("the panel refuses and recovers", () => {
  it("a typed day that does not read shows a hint and writes nothing", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Milk");
    const { field } = await show(todo);
    const update = vi.spyOn(commandClient, "updateItem");
    const deadline = field("Deadline") as HTMLInputElement;
    type(deadline, "next blue moon");
    act(() => deadline.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    expect(container.querySelector('[role="alert"]')?.textContent).toBe(DAY_HINT);
    expect(deadline.getAttribute("aria-invalid")).toBe("true");
    expect(deadline.value).toBe("next blue moon");
    expect(update).not.toHaveBeenCalled();
    // A good day clears the hint and is written.
    type(deadline, "2030-02-03");
    act(() => deadline.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    expect(container.querySelector('[role="alert"]')).toBeNull();
    expect(parseProperties(await commandClient.getItem(todo.id)).due_date).toBe("2030-02-03");
  });

  it("a title whose write fails shows a toast and the stored title again", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Milk");
    const { field } = await show(todo);
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(commandClient, "updateItem").mockRejectedValueOnce(new Error("disk full"));
    const title = field("Title") as HTMLTextAreaElement;
    type(title, "Oat milk");
    act(() => title.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    expect(toasts).toEqual([SAVE_FAILED]);
    expect(title.value).toBe("Milk");
    expect((await commandClient.getItem(todo.id)).title).toBe("Milk");
  });

  it("a failed property write leaves the panel on the stored value", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Milk", '{"status":"todo","due_date":"2030-01-01"}');
    const { field } = await show(todo);
    vi.spyOn(console, "error").mockImplementation(() => {});
    vi.spyOn(commandClient, "updateItem").mockRejectedValueOnce(new Error("disk full"));
    const deadline = field("Deadline") as HTMLInputElement;
    type(deadline, "2030-05-05");
    act(() => deadline.dispatchEvent(new FocusEvent("focusout", { bubbles: true })));
    await settle();
    expect(toasts).toEqual([SAVE_FAILED]);
    expect(deadline.value).toBe("2030-01-01");
  });

  it("closing the panel while typing keeps the last typed title", async () => {
    const todo = await createItemNormalized(commandClient, "todo", "Milk");
    const { field } = await show(todo);
    type(field("Title") as HTMLTextAreaElement, "Milk and bread");
    act(() => root.render(<></>));
    await settle();
    expect((await commandClient.getItem(todo.id)).title).toBe("Milk and bread");
  });
});
