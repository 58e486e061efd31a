// The sync contract over real HTTP, on each engine: push order and
// idempotency, stale rejection, pull paging, snapshots, pokes.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import type { Db, Tx } from "../src/storage/db";
import { OUTCOME_DAYS, pruneOutcomes } from "../src/sync/push";
import { engines, itemRow, moment, openStream, purge, startNode, testStore, upsert } from "./support/service";
import type { Node, Session, TestStore } from "./support/service";

describe.each(engines())("sync on %s", (engine) => {
  let store: TestStore;
  let db: Db;
  let node: Node;

  beforeAll(async () => {
    store = await testStore(engine);
    db = await store.open();
    node = await startNode(db, store.dataDir, { heartbeatMs: 200 });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
  });

  const push = (s: Session, mutations: unknown[], deviceId = "device-a") => s.json("/sync/push", { method: "POST", body: { deviceId, mutations, timeZone: "Europe/Berlin" } });
  const pullAll = async (s: Session, since = 0, limit = 1000) => {
    const changes: any[] = [];
    let seq = since;
    for (;;) {
      const { status, body } = await s.json(`/sync/pull?since=${seq}&limit=${limit}`);
      expect(status).toBe(200);
      changes.push(...body.changes);
      expect(body.nextSeq).toBeGreaterThanOrEqual(seq);
      seq = body.nextSeq;
      if (!body.hasMore) return { changes, nextSeq: seq };
    }
  };

  it("applies a push in order and answers the same to its replay", async () => {
    const s = await node.session(`order-${engine}@example.com`);
    const row = itemRow();
    const first = upsert({ ...row, title: "first" });
    const second = upsert({ ...row, title: "second", updated_at: moment() });
    const other = itemRow();
    const batch = [first, second, upsert(other), purge(other.id)];
    const answer = await push(s, batch);
    expect(answer).toEqual({ status: 200, body: { applied: batch.map((m) => m.id), rejected: [] } });

    const { changes, nextSeq } = await pullAll(s);
    expect(changes).toEqual([
      { table: "items", key: row.id, row: { ...row, title: "second", updated_at: second.row.updated_at } },
      { table: "items", key: other.id },
    ]);
    expect(await push(s, batch)).toEqual(answer);
    expect((await pullAll(s, nextSeq)).changes).toEqual([]);
  });

  it("judges a replay again once its outcome was pruned, storing nothing twice", async () => {
    const s = await node.session(`prune-${engine}@example.com`);
    const m = upsert(itemRow());
    await push(s, [m]);
    const { nextSeq } = await pullAll(s);
    const later = new Date(Date.now() + (OUTCOME_DAYS + 1) * 86_400_000);
    expect(await pruneOutcomes(db, later)).toBeGreaterThan(0);
    const answer = await push(s, [m]);
    expect(answer.body.rejected).toEqual([{ mutationId: m.id, reason: "stale", detail: expect.any(String) }]);
    expect((await pullAll(s, nextSeq)).changes).toEqual([{ table: "items", key: m.key, row: m.row }]);
  });

  it("rejects a change older than the service's row as stale and sends the row back", async () => {
    const s = await node.session(`stale-${engine}@example.com`);
    const row = itemRow();
    const early = moment();
    const late = moment();
    expect((await push(s, [upsert({ ...row, title: "late" }, late)])).body.rejected).toEqual([]);
    const { nextSeq } = await pullAll(s);
    const old = upsert({ ...row, title: "early" }, early);
    const answer = await push(s, [old]);
    expect(answer.body).toEqual({ applied: [], rejected: [{ mutationId: old.id, reason: "stale", detail: expect.any(String) }] });
    // The row comes again after the rejection, so the device that sent it ends with the service's row.
    expect((await pullAll(s, nextSeq)).changes).toEqual([{ table: "items", key: row.id, row: { ...row, title: "late" } }]);

    // A purge leaves a tombstone: an older upsert cannot bring the row back.
    await push(s, [purge(row.id, moment())]);
    const revived = upsert({ ...row, title: "revived" }, late);
    expect((await push(s, [revived])).body.rejected[0]).toMatchObject({ mutationId: revived.id, reason: "stale" });
    expect((await s.json("/sync/snapshot")).body.items).toEqual([]);
  });

  it("ties on the moment go to the greater mutation id", async () => {
    const s = await node.session(`tie-${engine}@example.com`);
    const row = itemRow();
    const at = moment();
    const a = { ...upsert({ ...row, title: "a" }, at), id: "00000000-0000-4000-8000-000000000001" };
    const b = { ...upsert({ ...row, title: "b" }, at), id: "00000000-0000-4000-8000-000000000002" };
    expect((await push(s, [b, a])).body.rejected.map((r: any) => r.mutationId)).toEqual([a.id]);
    expect((await s.json("/sync/snapshot")).body.items[0].title).toBe("b");
  });

  it("counts a moment in the future as now", async () => {
    const s = await node.session(`future-${engine}@example.com`);
    const row = itemRow();
    await push(s, [upsert({ ...row, title: "from a fast clock" }, "2999-01-01T00:00:00.000Z")]);
    const fixed = upsert({ ...row, title: "later, in real time" }, new Date(Date.now() + 1000).toISOString());
    await new Promise((r) => setTimeout(r, 1100));
    expect((await push(s, [fixed])).body).toEqual({ applied: [fixed.id], rejected: [] });
  });

  it("rejects rows that break the tables' shapes and stores nothing of them", async () => {
    const s = await node.session(`invalid-${engine}@example.com`);
    const good = itemRow();
    const cases = [
      upsert({ ...itemRow(), deleted: "no" } as any),
      { ...upsert(itemRow()), key: "another-key" },
      { ...upsert(itemRow()), row: undefined },
      { ...upsert(itemRow()), at: "yesterday" },
      upsert({ id: "x", name: 5, color: null, created_at: moment(), updated_at: moment() }, moment(), "tags"),
      upsert({ item_id: "", tag_id: "t" }, moment(), "item_tags"),
      upsert(itemRow(), moment()),
    ];
    const answer = await push(s, [...cases.slice(0, 6), upsert(good)]);
    expect(answer.status).toBe(200);
    expect(answer.body.rejected).toHaveLength(6);
    for (const r of answer.body.rejected) expect(r).toMatchObject({ reason: "invalid", detail: expect.any(String) });
    expect(answer.body.rejected[0].detail).toBe("items.deleted must be true or false, got string");
    const snapshot = (await s.json("/sync/snapshot")).body;
    expect(snapshot.items.map((i: any) => i.id)).toEqual([good.id]);
    expect(snapshot.tags).toEqual([]);
  });

  it.each([
    ["malformed JSON", "{", 400, "the body is not valid JSON"],
    ["no mutations", { deviceId: "d" }, 400, "must have required property 'mutations'"],
    ["an unknown table", { mutations: [{ ...upsert(itemRow()), table: "users" }] }, 400, "must be equal to one of the allowed values"],
    ["an unknown op", { mutations: [{ ...upsert(itemRow()), op: "drop" }] }, 400, "must be equal to one of the allowed values"],
    ["too many mutations", { mutations: Array.from({ length: 501 }, () => upsert(itemRow())) }, 400, "must NOT have more than 500 items"],
  ])("refuses a push with %s and stores nothing", async (_name, body, status, message) => {
    const s = await node.session(`bad-${engine}@example.com`);
    const answer = await s.json("/sync/push", { method: "POST", body });
    expect(answer.status).toBe(status);
    expect(answer.body.error).toContain(message);
    expect((await pullAll(s)).changes).toEqual([]);
  });

  it("refuses a body over the size limit", async () => {
    const s = await node.session(`huge-${engine}@example.com`);
    const answer = await s.json("/sync/push", { method: "POST", body: { mutations: [upsert(itemRow(randomUUID(), "x".repeat(17 * 1024 * 1024)))] } });
    expect(answer).toEqual({ status: 413, body: { error: "the body is too large" } });
  });

  it("pages a pull by sequence with hasMore", async () => {
    const s = await node.session(`paging-${engine}@example.com`);
    const rows = Array.from({ length: 25 }, () => itemRow());
    await push(s, rows.map((r) => upsert(r)));
    const pages: number[] = [];
    let since = 0;
    for (;;) {
      const { body } = await s.json(`/sync/pull?since=${since}&limit=10`);
      pages.push(body.changes.length);
      since = body.nextSeq;
      if (!body.hasMore) break;
    }
    expect(pages).toEqual([10, 10, 5]);
    expect((await s.json(`/sync/pull?since=${since}&limit=10`)).body).toEqual({ changes: [], nextSeq: since, hasMore: false });
    expect((await s.json(`/sync/pull?since=-1`)).status).toBe(400);
    expect((await s.json(`/sync/pull?since=0&limit=0`)).status).toBe(400);
  });

  it("shows every committed change exactly once to a puller while writers push concurrently", async () => {
    // Seeded, so a failing run can be repeated: the seed is in the test's name when it fails.
    let seed = 0x5eed;
    const random = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) / 0x7fffffff);
    const users = await Promise.all([1, 2].map((n) => node.session(`race-${n}-${engine}@example.com`)));
    const pushed = new Map<string, Set<string>>(users.map((u) => [u.userId, new Set()]));
    const seen = new Map<string, string[]>(users.map((u) => [u.userId, []]));
    let writing = true;

    const writer = async (s: Session) => {
      for (let round = 0; round < 8; round++) {
        const rows = Array.from({ length: 1 + Math.floor(random() * 20) }, () => itemRow());
        const answer = await push(s, rows.map((r) => upsert(r)), "device-" + random());
        expect(answer.status).toBe(200);
        for (const r of rows) pushed.get(s.userId)!.add(r.id);
        await new Promise((r) => setTimeout(r, random() * 5));
      }
    };
    const puller = async (s: Session) => {
      let since = 0;
      const drain = async () => {
        for (;;) {
          const { body } = await s.json(`/sync/pull?since=${since}&limit=7`);
          expect(body.nextSeq).toBeGreaterThanOrEqual(since);
          for (const c of body.changes) seen.get(s.userId)!.push(c.key);
          since = body.nextSeq;
          if (!body.hasMore) return;
        }
      };
      while (writing) {
        await drain();
        await new Promise((r) => setTimeout(r, random() * 3));
      }
      await drain();
    };
    const pullers = users.map(puller);
    await Promise.all(users.flatMap((u) => [writer(u), writer(u), writer(u)]));
    writing = false;
    await Promise.all(pullers);
    for (const u of users) {
      const keys = seen.get(u.userId)!;
      expect(new Set(keys).size).toBe(keys.length);
      expect(new Set(keys)).toEqual(pushed.get(u.userId));
    }
  });

  it("answers a snapshot whose serverSeq a pull continues from", async () => {
    const s = await node.session(`snapshot-${engine}@example.com`);
    const tag = { id: randomUUID(), name: "home", color: null, created_at: moment(), updated_at: moment() };
    const item = itemRow();
    const first = await push(s, [upsert(item), upsert(tag, moment(), "tags"), upsert({ item_id: item.id, tag_id: tag.id }, moment(), "item_tags")]);
    expect(first.body.rejected).toEqual([]);
    expect((await push(s, [upsert({ ...item, id: randomUUID() })])).body.rejected).toEqual([]);
    const snapshot = (await s.json("/sync/snapshot")).body;
    expect(Object.keys(snapshot)).toEqual(["serverSeq", "items", "relations", "tags", "item_tags", "chats", "chat_messages"]);
    expect(snapshot.items).toHaveLength(2);
    expect(snapshot.item_tags).toEqual([{ item_id: item.id, tag_id: tag.id }]);
    expect((await pullAll(s, snapshot.serverSeq)).changes).toEqual([]);
    const later = itemRow();
    await push(s, [upsert(later)]);
    expect((await pullAll(s, snapshot.serverSeq)).changes.map((c) => c.key)).toEqual([later.id]);
  });

  it("pokes the user's other devices, not the sender nor other users", async () => {
    const email = `poke-${engine}@example.com`;
    const a = await node.session(email);
    const b = await node.session(email);
    const stranger = await node.session(`stranger-${engine}@example.com`);
    const streams = await Promise.all([openStream(a), openStream(b), openStream(stranger)]);
    try {
      for (const s of streams) expect(await s.waitFor("ready")).toBe(true);
      expect(streams[0].res.headers.get("content-type")).toBe("text/event-stream; charset=utf-8");
      await push(a, [upsert(itemRow())]);
      expect(await streams[1].waitFor("poke")).toBe(true);
      expect(JSON.parse(streams[1].events.find((e) => e.event === "poke")!.data).seq).toBeGreaterThan(0);
      // Heartbeats pass every 200 ms here; give a wrong poke time to arrive.
      await new Promise((r) => setTimeout(r, 300));
      expect(streams[0].comments).toBeGreaterThan(0);
      expect(streams[0].count("poke")).toBe(0);
      expect(streams[2].count("poke")).toBe(0);
    } finally {
      for (const s of streams) s.close();
    }
  });

  it.runIf(engine === "postgres")("pokes a device on another node sharing the database", async () => {
    const other = await startNode(await store.open(), store.dataDir, { heartbeatMs: 200 });
    try {
      const email = `nodes-${engine}@example.com`;
      const a = await node.session(email);
      const b = await node.session(email);
      // The same session tokens work on either node: nodes share nothing but the database.
      const bThere = { ...b, fetch: (path: string, init?: RequestInit) => fetch(other.url + path, { ...init, headers: { authorization: `Bearer ${b.token}`, ...(init?.headers as Record<string, string>) } }) };
      const stream = await openStream(bThere as Session);
      try {
        expect(await stream.waitFor("ready")).toBe(true);
        await push(a, [upsert(itemRow())]);
        expect(await stream.waitFor("poke")).toBe(true);
      } finally {
        stream.close();
      }
    } finally {
      await other.stop();
    }
  });

  it("keeps a user's rows apart from another user's, even under the same ids", async () => {
    const alice = await node.session(`alice-${engine}@example.com`);
    const mallory = await node.session(`mallory-${engine}@example.com`);
    const row = itemRow(randomUUID(), "Alice's plan");
    await push(alice, [upsert(row)]);
    // Mallory pushes Alice's id with a later moment and purges it: only Mallory's workspace changes.
    const answer = await push(mallory, [upsert({ ...row, title: "taken over" }, moment()), purge(row.id, moment())]);
    expect(answer.body.rejected).toEqual([]);
    expect((await alice.json("/sync/snapshot")).body.items).toEqual([row]);
    expect((await mallory.json("/sync/snapshot")).body.items).toEqual([]);
    expect((await pullAll(mallory)).changes).toEqual([{ table: "items", key: row.id }]);
    expect((await pullAll(alice)).changes).toEqual([{ table: "items", key: row.id, row }]);
  });

  it("applies nothing of a batch whose transaction fails, and all of it on the retry", async () => {
    const s = await node.session(`abort-${engine}@example.com`);
    const batch = Array.from({ length: 5 }, () => upsert(itemRow()));
    // The last statement of a push fails once, after the rows were written.
    const real = db.transaction.bind(db);
    let failed = false;
    db.transaction = (work) =>
      real((tx) =>
        work({
          ...tx,
          poke: tx.poke,
          run: async (sql, params) => {
            if (!failed && sql.includes("INSERT INTO mutation_outcomes")) {
              failed = true;
              throw new Error("disk full (simulated)");
            }
            return tx.run(sql, params);
          },
        } as Tx),
      );
    try {
      const answer = await push(s, batch);
      expect(answer).toEqual({ status: 500, body: { error: "the service failed to answer; try again" } });
      expect((await pullAll(s)).changes).toEqual([]);
      expect((await push(s, batch)).body).toEqual({ applied: batch.map((m) => m.id), rejected: [] });
      expect((await pullAll(s)).changes).toHaveLength(5);
    } finally {
      db.transaction = real;
    }
  });
});
