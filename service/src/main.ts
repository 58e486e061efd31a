// Entry of `node dist/main.mjs`: read the settings, start, stop cleanly on
// SIGINT or SIGTERM.

import { join } from "node:path";
import { ConfigError, readConfig } from "./config";
import { LOCAL_SECRET_FILE, startService } from "./service";

async function main(): Promise<void> {
  let config;
  try {
    config = readConfig();
  } catch (error) {
    if (error instanceof ConfigError) {
      console.error(`[service] ${error.message}`);
      process.exit(2);
    }
    throw error;
  }
  const running = await startService(config, { logger: { level: config.logLevel } });
  console.log(`[service] Norla service listening on ${running.url} (${running.services.db.engine})`);
  if (config.publicUrl !== running.url) console.log(`[service] public address: ${config.publicUrl}`);
  if (running.services.localSecret) {
    console.log(`[service] sign in with the local account page; its secret is in ${join(config.dataDir, LOCAL_SECRET_FILE)}`);
  }
  if (config.webRoot) console.log(`[service] web planner: ${config.publicUrl}/`);

  let stopping = false;
  const stop = (signal: string) => {
    if (stopping) return;
    stopping = true;
    console.log(`[service] ${signal}: finishing requests in flight`);
    running.stop().then(
      () => process.exit(0),
      (error: unknown) => {
        console.error("[service] stop failed:", error);
        process.exit(1);
      },
    );
  };
  process.on("SIGINT", () => stop("SIGINT"));
  process.on("SIGTERM", () => stop("SIGTERM"));
}

main().catch((error: unknown) => {
  console.error("[service] could not start:", error instanceof Error ? error.message : error);
  process.exit(1);
});
