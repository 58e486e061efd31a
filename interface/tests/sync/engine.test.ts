// The sync engine against the real service in this process: pushes, pulls,
// the first sync of a device, the change stream, and what a service's bad
// answers may (not) do to local changes.

import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import type { Device } from "./support";
import { TestService, device, rowsOf, serviceRows, sleep, until } from "./support";
import { emptySnapshot } from "../../src/store/snapshot";
import type { StoreSnapshot } from "../../src/store/snapshot";
import type { Item } from "../../src/store/types";

let service: TestService;
const devices: Device[] = [];

beforeAll(async () => {
  service = await TestService.start();
});
afterAll(async () => {
  await service.remove();
});
afterEach(() => {
  for (const d of devices.splice(0)) d.engine.stop();
});

let emails = 0;
/** A new user with one session; `another()` gives a second session of the same user (another device). */
async function account() {
  const email = `user${++emails}@example.com`;
  const first = await service.token(email);
  return { ...first, another: () => service.token(email) };
}

async function newDevice(token: string, ...rest: Parameters<typeof device> extends [string, string, ...infer R] ? R : never) {
  const d = await device(service.url, token, ...rest);
  devices.push(d);
  return d;
}

const settled = (d: Device) => until(() => ["idle", "live"].includes(d.engine.current.status) && d.engine.current.pending === 0 && d.engine.current, 15_000, "a synced device");

describe("pushing", () => {
  it("a change made while the service is down stays in the outbox, and goes out once it is back", async () => {
    const own = await TestService.start();
    try {
      const { token } = await own.token("offline@example.com");
      await own.down();
      const d = await device(own.url, token);
      devices.push(d);
      await d.engine.start("whoever");
      expect(d.engine.current.status).toBe("offline");
      const item = d.store.createItem("todo", "Written offline");
      await until(() => d.wire.count("/sync") >= 3, 10_000, "retries");
      expect(d.store.peekOutbox().map((m) => m.key)).toContain(item.id);
      expect(d.engine.current.status).toBe("offline");
      expect(d.logs.some((l) => /^sync offline \(attempt \d+\)/.test(l))).toBe(true);

      await own.up();
      await settled(d);
      const rows = await serviceRows(own, token);
      expect(rows.items.map((i: Item) => i.title)).toEqual(["Written offline"]);
    } finally {
      await own.remove();
    }
  });

  it("two edits of one row within 250 ms reach the service as one mutation", async () => {
    const { token, userId } = await account();
    const d = await newDevice(token);
    await d.engine.start(userId);
    await settled(d);
    const item = d.store.createItem("todo", "First");
    await sleep(50);
    d.store.updateItem(item.id, "Second");
    await settled(d);
    const forRow = d.wire.pushedMutations().filter((m) => m.key === item.id);
    expect(forRow).toHaveLength(1);
    expect(forRow[0].row.title).toBe("Second");
  });

  it("sends a large outbox in batches of 500 and reports progress as it goes", async () => {
    const { token, userId } = await account();
    const d = await newDevice(token);
    await d.engine.start(userId);
    await settled(d);
    const statusesBefore = d.statuses.length;
    for (let i = 0; i < 1200; i++) d.store.createItem("todo", `Row ${i}`);
    await settled(d);
    const pushes = d.wire.requests.filter((r) => r.path === "/sync/push");
    expect(pushes.map((p) => p.body.mutations.length)).toEqual([500, 500, 200]);
    expect(pushes.every((p) => p.body.deviceId === d.store.syncState().deviceId && p.body.timeZone === "Europe/Berlin")).toBe(true);
    const progress = d.statuses.slice(statusesBefore).flatMap((s) => (s.progress ? [`${s.progress.done}/${s.progress.total}`] : []));
    expect(progress).toEqual(expect.arrayContaining(["0/1200", "500/1200", "1000/1200"]));
    expect((await serviceRows(service, token)).items).toHaveLength(1200);
  });
});

describe("the first sync of a device", () => {
  it("uploads the local rows, then takes the service's snapshot and is bootstrapped", async () => {
    const { token, userId } = await account();
    // Another device already put one row on the service.
    const other = await newDevice(token);
    await other.engine.start(userId);
    const remote = other.store.createItem("goal", "From the other device");
    await settled(other);
    other.engine.stop();

    // Rows made before any sign-in, never in an outbox (an older local copy).
    const local = emptySnapshot("device-1") as StoreSnapshot;
    const at = "2025-01-01T00:00:00.000Z";
    local.items = [
      { id: "11111111-1111-4111-8111-111111111111", type: "todo", title: "Local one", properties: '{"status":"todo","priority":"none"}', deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null },
      { id: "22222222-2222-4222-8222-222222222222", type: "todo", title: "Local two", properties: '{"status":"todo","priority":"none"}', deleted: false, deleted_at: null, created_by: "user", created_at: at, updated_at: at, sort_order: null },
    ] as Item[];
    const d = await newDevice(token, {}, local);
    expect(d.store.peekOutbox()).toHaveLength(0);
    await d.engine.start(userId);
    await settled(d);

    expect(d.logs).toContain("seeded 2 local rows into outbox for first sync");
    expect(d.logs.some((l) => l.startsWith("bootstrapped from snapshot"))).toBe(true);
    const sync = d.store.syncState();
    expect(sync.bootstrapped).toBe(true);
    expect(sync.ownerUserId).toBe(userId);
    const paths = d.wire.requests.map((r) => r.path.split("?")[0]).filter((p) => p !== "/sync/stream");
    expect(paths.slice(0, 2)).toEqual(["/sync/push", "/sync/snapshot"]);
    expect(
      d.store
        .listItems()
        .map((i) => i.title)
        .sort(),
    ).toEqual(["From the other device", "Local one", "Local two"]);
    expect(sync.lastPulledSeq).toBeGreaterThan(0);
    expect(remote.id).toBeTruthy();
  });

  it("refuses to start for an account other than the data's owner", async () => {
    const a = await account();
    const b = await account();
    const d = await newDevice(a.token);
    await d.engine.start(a.userId);
    await settled(d);
    d.engine.stop();
    d.token = b.token;
    await expect(d.engine.start(b.userId)).rejects.toMatchObject({
      name: "AccountMismatchError",
      ownerUserId: a.userId,
      userId: b.userId,
      message: `local data belongs to account ${a.userId}, not ${b.userId}`,
    });
    expect(d.engine.current.status).toBe("stopped");
  });
});

describe("pulling", () => {
  it("follows pages with hasMore at once, and the pulled position only grows", async () => {
    const { token, userId } = await account();
    const writer = await newDevice(token);
    await writer.engine.start(userId);
    await settled(writer);
    const reader = await newDevice(token, { pullLimit: 2, live: false });
    await reader.engine.start(userId);
    await settled(reader);

    for (let i = 0; i < 7; i++) writer.store.createItem("todo", `Paged ${i}`);
    await settled(writer);
    const seqs: number[] = [];
    const before = reader.wire.count("/sync/pull");
    reader.store.onChange(() => seqs.push(reader.store.syncState().lastPulledSeq));
    await reader.engine.syncNow();
    const pulls = reader.wire.requests.filter((r) => r.path.startsWith("/sync/pull")).slice(before);
    expect(pulls.length).toBe(4);
    expect(pulls.every((p) => /limit=2/.test(p.path) && /tz=Europe%2FBerlin/.test(p.path) && p.path.includes("deviceId="))).toBe(true);
    const since = pulls.map((p) => Number(/since=(\d+)/.exec(p.path)![1]));
    expect([...since].sort((a, b) => a - b)).toEqual(since);
    expect(new Set(since).size).toBe(since.length);
    expect(rowsOf(reader.store)).toBe(rowsOf(writer.store));
  });

  it("a poke during a running cycle makes exactly one more cycle", async () => {
    const { token, userId, another } = await account();
    const d = await newDevice(token);
    await d.engine.start(userId);
    await until(() => d.engine.current.status === "live", 10_000, "a live stream");
    const writer = await newDevice((await another()).token, { live: false });
    await writer.engine.start(userId);
    await settled(writer);
    await sleep(300);

    let release!: () => void;
    const held = new Promise<void>((r) => (release = r));
    let holding = true;
    d.wire.hook = async (request, forward) => {
      if (holding && request.path.startsWith("/sync/pull")) {
        holding = false;
        await held;
      }
      return forward();
    };
    const before = d.wire.count("/sync/pull");
    const cycle = d.engine.syncNow();
    await until(() => !holding, 5000, "the held pull");
    // Three writes from elsewhere: three pokes while the cycle waits.
    for (let i = 0; i < 3; i++) {
      writer.store.createItem("todo", `Poke ${i}`);
      await writer.engine.syncNow();
    }
    await sleep(300);
    release();
    await cycle;
    await sleep(500);
    expect(d.wire.count("/sync/pull") - before).toBe(2);
    expect(d.store.listItems().filter((i) => i.title?.startsWith("Poke"))).toHaveLength(3);
  });
});

describe("what the service answers", () => {
  it("stale rejections leave the outbox without a log line, and the service's row comes back", async () => {
    const { token, userId } = await account();
    const a = await newDevice(token);
    const b = await newDevice(token);
    await a.engine.start(userId);
    const item = a.store.createItem("todo", "Shared");
    await settled(a);
    await b.engine.start(userId);
    await settled(b);
    b.engine.stop();

    b.store.updateItem(item.id, "Older edit on B");
    await sleep(20);
    a.store.updateItem(item.id, "Newer edit on A");
    await settled(a);
    const before = b.wire.count("/sync/push");
    await b.engine.start(userId);
    await settled(b);
    expect(b.wire.count("/sync/push")).toBeGreaterThan(before);
    expect(b.logs.filter((l) => l.includes("rejected"))).toEqual([]);
    expect(b.store.getItem(item.id).title).toBe("Newer edit on A");
    expect(b.store.peekOutbox()).toHaveLength(0);
  });

  it("a push answer naming other ids removes nothing, and one acknowledging nothing is an error that is retried", async () => {
    const { token, userId } = await account();
    const d = await newDevice(token, { live: false });
    await d.engine.start(userId);
    await settled(d);
    let forged = 0;
    d.wire.hook = async (request, forward) => {
      if (request.path !== "/sync/push" || forged >= 2) return forward();
      forged += 1;
      return Response.json({ applied: ["not-sent-" + forged], rejected: [{ mutationId: "nor-this", reason: "stale" }] });
    };
    const item = d.store.createItem("todo", "Kept");
    await until(() => d.engine.current.status === "error", 5000, "the error");
    expect(d.engine.current.error).toBe("server acknowledged nothing; aborting push loop");
    expect(d.store.peekOutbox().map((m) => m.key)).toEqual([item.id]);
    await settled(d);
    expect((await serviceRows(service, token)).items.map((i: Item) => i.title)).toEqual(["Kept"]);
  });

  it.each([
    ["a pull page without nextSeq", "/sync/pull", { changes: [], hasMore: false }],
    ["a pull page whose changes are not a list", "/sync/pull", { changes: "all", nextSeq: 5, hasMore: false }],
    ["a pull page that promises more but does not move", "/sync/pull", { changes: [], nextSeq: 0, hasMore: true }],
    ["a push answer without lists", "/sync/push", { applied: "everything" }],
    ["a body that is not JSON", "/sync/pull", "<html>proxy error</html>"],
    ["a 500", "/sync/pull", 500],
  ])("%s: status error, local changes kept, tried again", async (_name, path, answer) => {
    const { token, userId } = await account();
    const d = await newDevice(token, { live: false });
    await d.engine.start(userId);
    await settled(d);
    d.engine.stop();
    const item = d.store.createItem("todo", "Still here");
    let bad = 0;
    d.wire.hook = async (request, forward) => {
      if (!request.path.startsWith(path) || bad >= 2) return forward();
      bad += 1;
      if (answer === 500) return Response.json({ error: "the service failed to answer; try again" }, { status: 500 });
      return new Response(typeof answer === "string" ? answer : JSON.stringify(answer), { status: 200 });
    };
    await d.engine.start(userId);
    await until(() => bad >= 1 && d.engine.current.status === "error" && d.engine.current, 5000, "the error");
    expect(d.engine.current.error).toBeTruthy();
    await settled(d);
    expect(bad).toBe(2);
    expect(d.store.getItem(item.id).title).toBe("Still here");
    expect((await serviceRows(service, token)).items.map((i: Item) => i.title)).toContain("Still here");
  });

  it("a snapshot missing a table changes nothing locally", async () => {
    const { token, userId } = await account();
    const d = await newDevice(token, { live: false });
    d.store.createItem("todo", "Mine");
    let bad = 0;
    d.wire.hook = async (request, forward) => {
      if (request.path !== "/sync/snapshot" || bad >= 1) return forward();
      bad += 1;
      const snap = await (await forward()).json();
      delete snap.items;
      return Response.json(snap);
    };
    await d.engine.start(userId);
    expect(d.engine.current.status).toBe("error");
    expect(d.store.syncState().bootstrapped).toBeFalsy();
    expect(d.store.listItems().map((i) => i.title)).toEqual(["Mine"]);
    await settled(d);
    expect(d.store.syncState().bootstrapped).toBe(true);
    expect(d.store.listItems().map((i) => i.title)).toEqual(["Mine"]);
  });

  it("a 401 makes the engine unauthenticated: no retries, pushes or stream until started again", async () => {
    const { token, userId, another } = await account();
    const d = await newDevice(token);
    await d.engine.start(userId);
    await until(() => d.engine.current.status === "live", 10_000, "a live stream");
    expect((await service.call(token, "POST", "/api/auth/sign-out", {})).status).toBe(204);
    d.store.createItem("todo", "After the sign-out elsewhere");
    await until(() => d.engine.current.status === "unauthenticated", 5000, "unauthenticated");
    expect(d.logs.filter((l) => l.startsWith("sync unauthenticated"))).toHaveLength(1);
    const seen = d.wire.requests.length;
    d.store.createItem("todo", "Another");
    await d.engine.syncNow();
    await sleep(700);
    expect(d.wire.requests.length).toBe(seen);
    expect(d.engine.current).toMatchObject({ status: "unauthenticated", pending: 2 });

    // Signed in again: everything kept goes out.
    const fresh = await service.call(token, "GET", "/me");
    expect(fresh.status).toBe(401);
    const again = await another();
    d.token = again.token;
    await d.engine.start(userId);
    await settled(d);
    expect((await serviceRows(service, again.token)).items).toHaveLength(2);
  });
});

describe("the change stream", () => {
  it("reconnects after its own back-off while the service is gone, and is live again once it is back", async () => {
    const own = await TestService.start();
    try {
      const { token, userId } = await own.token("stream@example.com");
      const d = await device(own.url, token, { backoff: { baseMs: 100, maxMs: 800 } });
      devices.push(d);
      await d.engine.start(userId);
      await until(() => d.engine.current.status === "live", 10_000, "a live stream");
      await own.down();
      await sleep(2000);
      const opens = d.wire.requests.filter((r) => r.path === "/sync/stream").map((r) => r.at);
      // The first reopen after a clean end is quick; failed ones wait 100, 200, 400, 800, 800 ms.
      const gaps = opens.slice(2).map((t, i) => t - opens[i + 1]);
      expect(gaps.length).toBeGreaterThanOrEqual(3);
      expect(gaps.length).toBeLessThanOrEqual(6);
      gaps.forEach((gap, i) => expect(gap).toBeGreaterThanOrEqual(Math.min(800, 100 * 2 ** i) - 5));
      await own.up();
      await until(() => d.engine.current.status === "live", 10_000, "live again");
    } finally {
      await own.remove();
    }
  });
});
