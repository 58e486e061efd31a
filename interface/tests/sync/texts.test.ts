import { describe, expect, it } from "vitest";
import { ApiError, NetworkError } from "../../src/sync/errors";
import { CANT_REACH, NOT_ALLOWED, signInErrorText, statusLine } from "../../src/sync/texts";
import type { SyncStatus } from "../../src/sync/engine";
import { backoffMs, classifyFailure } from "../../src/sync/engine";

const now = new Date("2026-03-10T12:00:00.000Z");
const ago = (ms: number) => new Date(now.getTime() - ms).toISOString();
const status = (over: Partial<SyncStatus>): SyncStatus => ({ status: "idle", pending: 0, progress: null, lastSyncedAt: null, error: null, ...over });

describe("the status line", () => {
  it.each<[string, Partial<SyncStatus>, string, number | null]>([
    ["stopped", { status: "stopped" }, "Not syncing", null],
    ["never synced", { status: "idle" }, "Up to date · synced never", null],
    ["just now", { status: "live", lastSyncedAt: ago(4_999) }, "Up to date · synced just now", null],
    ["seconds", { status: "live", lastSyncedAt: ago(42_000) }, "Up to date · synced 42s ago", null],
    ["minutes", { status: "idle", lastSyncedAt: ago(59 * 60_000 + 59_000) }, "Up to date · synced 59m ago", null],
    ["hours", { status: "idle", lastSyncedAt: ago(47 * 3_600_000) }, "Up to date · synced 47h ago", null],
    ["one pending", { status: "offline", pending: 1 }, "Offline — will retry · 1 change pending", null],
    ["several pending", { status: "error", pending: 3, error: "x" }, "Sync error — retrying · 3 changes pending", null],
    ["pending while live", { status: "live", pending: 2, lastSyncedAt: ago(1000) }, "Up to date · 2 changes pending · synced just now", null],
    ["a small push", { status: "syncing", pending: 40, progress: { done: 0, total: 40 } }, "Syncing… · 40 changes pending", null],
    ["a big push", { status: "syncing", pending: 9000, progress: { done: 1000, total: 10_000 } }, "Syncing… 1000 of 10000 changes", 0.1],
    ["signed out", { status: "unauthenticated", pending: 2 }, "Signed out · 2 changes pending", null],
  ])("%s", (_name, over, text, progress) => {
    expect(statusLine(status(over), now)).toEqual({ text, progress });
  });

  it("an age of two days or more is the locale date", () => {
    const at = ago(48 * 3_600_000);
    expect(statusLine(status({ lastSyncedAt: at }), now).text).toBe("Up to date · synced " + new Date(at).toLocaleDateString());
  });
});

describe("sign-in error texts", () => {
  it.each<[string, unknown, string]>([
    ["403", new ApiError(403, { error: "no" }), NOT_ALLOWED],
    ["the body's error", new ApiError(400, { error: "this sign-in code is unknown" }), "this sign-in code is unknown"],
    ["the body's message", new ApiError(500, { message: "boom" }), "boom"],
    ["the error's own message", new ApiError(502, { redirect: false }, "sign-in did not return a URL"), "sign-in did not return a URL"],
    ["a network failure", new NetworkError("Could not connect: Connection refused"), CANT_REACH],
    ["Chromium's words", new TypeError("Failed to fetch"), CANT_REACH],
    ["WebKit's words", new TypeError("Load failed"), CANT_REACH],
    ["Firefox's words", new TypeError("NetworkError when attempting to fetch resource."), CANT_REACH],
    ["the shell's text", new Error("bind loopback: Address already in use"), "bind loopback: Address already in use"],
  ])("%s", (_name, error, text) => {
    expect(signInErrorText(error)).toBe(text);
  });
});

describe("failures and back-off", () => {
  it.each<[string, unknown, boolean, string]>([
    ["401", new ApiError(401, "x"), true, "unauthenticated"],
    ["no answer", new NetworkError("fetch failed"), true, "offline"],
    ["platform offline", new ApiError(500, "x"), false, "offline"],
    ["500", new ApiError(500, "x"), true, "error"],
    ["bad JSON", new Error("malformed"), true, "error"],
  ])("%s is %s", (_name, error, online, kind) => {
    expect(classifyFailure(error, online)).toBe(kind);
  });

  it("doubles from 1 s to at most 60 s", () => {
    expect([0, 1, 2, 3, 6, 7, 20].map((n) => backoffMs(n, { baseMs: 1000, maxMs: 60_000 }))).toEqual([1000, 1000, 2000, 4000, 32_000, 60_000, 60_000]);
  });
});
