// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

type Refreshes = typeof import("../../src/views/lists/refreshes");

// The module keeps one round of reloads for the page; each test gets its own.
async function fresh(): Promise<Refreshes> {
  vi.resetModules();
  return import("../../src/views/lists/refreshes");
}

const FRAME = 16;
const announce = (name = "norla:refresh") => window.dispatchEvent(new Event(name));

beforeEach(() => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame", "performance"] });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("view reloads after data changes", () => {
  it("gathers a burst of refresh and undo events into one reload per subscriber on the next frame", async () => {
    const { onViewRefresh } = await fresh();
    const page = vi.fn();
    const sidebar = vi.fn(async () => undefined);
    onViewRefresh(page);
    onViewRefresh(sidebar);
    for (let i = 0; i < 50; i++) announce();
    announce("norla:undo");
    expect(page).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(page).toHaveBeenCalledTimes(1);
    expect(sidebar).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(page).toHaveBeenCalledTimes(1);
  });

  it("a change during a reload brings one more reload after it; an unsubscribed view is not called", async () => {
    const { onViewRefresh } = await fresh();
    let finish!: () => void;
    const slow = vi.fn(() => new Promise<void>((r) => (finish = r)));
    const other = vi.fn();
    onViewRefresh(slow);
    const stop = onViewRefresh(other);
    announce();
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(slow).toHaveBeenCalledTimes(1);
    announce();
    announce();
    stop();
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(slow).toHaveBeenCalledTimes(1);
    finish();
    // It took two frames, so the next round waits six more.
    await vi.advanceTimersByTimeAsync(7 * FRAME);
    expect(slow).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1000);
    expect(slow).toHaveBeenCalledTimes(2);
    expect(other).toHaveBeenCalledTimes(1);
  });

  it("after a costly reload, the next waits about three times as long, then runs", async () => {
    const { onViewRefresh } = await fresh();
    const costly = vi.fn(() => new Promise<void>((r) => setTimeout(r, 40)));
    onViewRefresh(costly);
    announce();
    await vi.advanceTimersByTimeAsync(FRAME + 40);
    expect(costly).toHaveBeenCalledTimes(1);
    announce();
    await vi.advanceTimersByTimeAsync(100);
    expect(costly).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(20 + FRAME);
    expect(costly).toHaveBeenCalledTimes(2);
  });

  it("a failing or never-ending reload neither stops the others nor later rounds", async () => {
    const { onViewRefresh } = await fresh();
    const errors = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const throws = vi.fn(() => {
      throw new Error("broken view");
    });
    const hangs = vi.fn(() => new Promise<void>(() => undefined));
    const fine = vi.fn();
    onViewRefresh(throws);
    onViewRefresh(hangs);
    onViewRefresh(fine);
    announce();
    await vi.advanceTimersByTimeAsync(FRAME);
    expect(fine).toHaveBeenCalledTimes(1);
    expect(errors).toHaveBeenCalled();
    announce();
    await vi.advanceTimersByTimeAsync(10_000);
    expect(fine).toHaveBeenCalledTimes(2);
    expect(hangs).toHaveBeenCalledTimes(2);
  });

  it("without frames (a hidden window) the reload still comes", async () => {
    const { onViewRefresh } = await fresh();
    const raf = vi.spyOn(window, "requestAnimationFrame").mockImplementation(() => 0);
    const view = vi.fn();
    onViewRefresh(view);
    announce();
    await vi.advanceTimersByTimeAsync(50);
    expect(view).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(100);
    expect(view).toHaveBeenCalledTimes(1);
    raf.mockRestore();
  });
});
