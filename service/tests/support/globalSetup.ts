// One private PostgreSQL cluster for the whole run; each suite makes its own database in it.

import type { TestProject } from "vitest/node";
import { startCluster } from "./postgres";

declare module "vitest" {
  export interface ProvidedContext {
    /** Socket folder of the test cluster; empty when PostgreSQL is skipped. */
    pgSocket: string;
  }
}

export default async function setup(project: TestProject) {
  if (process.env.NORLA_SKIP_PG === "1") {
    project.provide("pgSocket", "");
    return;
  }
  const cluster = await startCluster();
  project.provide("pgSocket", cluster.socketDir);
  return () => cluster.stop();
}
