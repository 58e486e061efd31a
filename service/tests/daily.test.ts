// The day's turn on the service: the first pull of a new day in the user's
// zone moves overdue to-dos onto it and spawns due routines, once.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { randomUUID } from "node:crypto";
import { dayInZone, addDays } from "../../interface/src/store/model";
import { itemRow, moment, startNode, testStore, upsert } from "./support/service";
import type { Node, TestStore } from "./support/service";

const ZONE = "Pacific/Auckland";

describe("daily turn", () => {
  let store: TestStore;
  let node: Node;
  let now = new Date();

  beforeAll(async () => {
    store = await testStore("sqlite");
    node = await startNode(await store.open(), store.dataDir, {}, { now: () => now });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
  });

  it("rolls overdue to-dos onto the user's today and spawns due routines, once a day", async () => {
    const s = await node.session("daily@example.com");
    const today = dayInZone(now, ZONE);
    const overdue = { ...itemRow(randomUUID(), "Overdue"), properties: JSON.stringify({ status: "todo", priority: "none", schedule: { kind: "dated", date: addDays(today, -2) } }) };
    const done = { ...itemRow(randomUUID(), "Done long ago"), properties: JSON.stringify({ status: "done", priority: "none", schedule: { kind: "dated", date: addDays(today, -2) } }) };
    const at = moment();
    const routine = {
      ...itemRow(randomUUID(), "Water the plants", at),
      type: "routine",
      properties: JSON.stringify({ trigger: { type: "schedule_based", rrule: "FREQ=DAILY;INTERVAL=1", first_run: addDays(today, -3) }, instance_defaults: {}, paused: false }),
    };
    const pushed = await s.json("/sync/push", { method: "POST", body: { deviceId: "d", timeZone: ZONE, mutations: [upsert(overdue), upsert(done), upsert(routine)] } });
    expect(pushed.body.rejected).toEqual([]);
    const seen = (await s.json(`/sync/pull?since=0&tz=${encodeURIComponent(ZONE)}`)).body.changes;

    const rows = new Map(seen.map((c: { key: string; row: { properties: string } }) => [c.key, c.row]));
    const moved = rows.get(overdue.id) as { properties: string };
    expect(JSON.parse(moved.properties).schedule).toEqual({ kind: "dated", date: today });
    expect(JSON.parse((rows.get(done.id) as { properties: string }).properties).schedule.date).toBe(addDays(today, -2));
    const spawned = seen.filter((c: { row?: { properties: string } }) => c.row && JSON.parse(c.row.properties).routine_id === routine.id);
    expect(spawned).toHaveLength(1);
    expect(spawned[0].row.title).toBe("Water the plants");

    // The same day again: nothing more.
    const { body: snapshot } = await s.json("/sync/snapshot");
    const again = await s.json(`/sync/pull?since=${snapshot.serverSeq}&tz=${encodeURIComponent(ZONE)}`);
    expect(again.body.changes).toEqual([]);

    // The next day in the user's zone spawns the next one; the zone remembered from the push serves a pull without one.
    now = new Date(now.getTime() + 86_400_000);
    const next = await s.json(`/sync/pull?since=${snapshot.serverSeq}`);
    const nextSpawned = next.body.changes.filter((c: { row?: { properties: string } }) => c.row && JSON.parse(c.row.properties).routine_id === routine.id && c.row.properties.includes(dayInZone(now, ZONE)));
    expect(nextSpawned.length).toBeGreaterThanOrEqual(1);
  });
});
