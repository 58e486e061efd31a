// The day's turn of a signed-in user's planner: overdue to-dos move onto the
// new day and due routines spawn, with the planner's own routines, in the
// user's zone. While a user is signed in the devices leave this to the
// service (their midnight timer only syncs), so the first pull or push of a
// new day in the user's zone runs it once, before the device reads changes.

import { rollOverOverdue, spawnDueRoutines } from "../../../interface/src/store/routines";
import { dayInZone } from "../../../interface/src/store/model";
import type { Db } from "../storage/db";
import { inWorkspace } from "../mcp/workspace";
import { isTimeZone } from "./push";

/** Runs the turn when the user's day in `zone` is newer than the last one turned; answers whether it ran. */
export async function turnDayIfDue(db: Db, userId: string, zone: string | null | undefined, now: Date): Promise<boolean> {
  const [user] = await db.all<{ last_turn_day: string | null; time_zone: string | null }>(`SELECT last_turn_day, time_zone FROM users WHERE id = ?`, [userId]);
  if (!user) return false;
  const useZone = zone && isTimeZone(zone) ? zone : user.time_zone;
  if (!useZone) return false;
  const day = dayInZone(now, useZone);
  if (user.last_turn_day !== null && user.last_turn_day >= day) return false;
  let ran = false;
  await inWorkspace(
    db,
    userId,
    async (store) => {
      const [y, m, d] = day.split("-").map(Number);
      // The roll-over reads "today" from a moment's local calendar day: local noon of the user's day is on it.
      await rollOverOverdue(store, new Date(y, m - 1, d, 12));
      await spawnDueRoutines(store, { today: day, report: (text, error) => console.warn(`[service] ${text}:`, error) });
      ran = true;
    },
    {
      now: () => now,
      stillWanted: async (tx) => {
        const [row] = await tx.all<{ last_turn_day: string | null }>(`SELECT last_turn_day FROM users WHERE id = ?`, [userId]);
        return !(row?.last_turn_day && row.last_turn_day >= day);
      },
      alsoInTransaction: async (tx) => {
        await tx.run(`UPDATE users SET last_turn_day = ? WHERE id = ?`, [day, userId]);
      },
    },
  );
  return ran;
}
