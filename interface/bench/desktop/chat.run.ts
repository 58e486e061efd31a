// Time to the first streamed character of an assistant reply in the real
// window: from the moment the fake provider writes the first byte of its
// stream to the moment the page shows the reply's first character (a mutation
// observer in the test host's probe sees it), against, in the same run, a bare
// streamed fetch from the same page to the same fake (first byte written to
// first chunk in the page's script). Figures only, never pass/fail.
//
//   cmake --build build/release --target norla_chat_host
//   cd interface && xvfb-run -a npx vitest run -c vitest.desktop.config.ts bench/desktop/chat.run.ts
//   (NORLA_BENCH_TURNS sets the number of measured turns, 30 by default)

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { it } from "vitest";
import { FakeProvider, anthropicFrames, anthropicMessage, anthropicTurn } from "../../tests/fakes/providers";
import { chatWindow } from "../../tests/desktop/chatWindow";

const HOST =
  process.env.NORLA_CHAT_HOST ?? resolve(fileURLToPath(new URL("../../../build/release/tests/e2e/norla_chat_host", import.meta.url)));
const TURNS = Number(process.env.NORLA_BENCH_TURNS ?? 30);
const WARM_UP = 3;

const median = (xs: number[]) => quantile(xs, 0.5);
function quantile(xs: number[], q: number): number {
  const s = [...xs].sort((a, b) => a - b);
  return s[Math.min(s.length - 1, Math.floor(q * s.length))];
}

it("time to the first streamed character", { timeout: 600_000 }, async () => {
  const certs = mkdtempSync(join(tmpdir(), "norla-chat-bench-"));
  const key = join(certs, "key.pem");
  const cert = join(certs, "cert.pem");
  execFileSync("openssl", ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"], {
    stdio: "ignore",
  });
  const fake = await new FakeProvider({ tls: { key: readFileSync(key, "utf8"), cert: readFileSync(cert, "utf8") } }).start();
  const app = await chatWindow(HOST, fake.url, cert, { NORLA_E2E_BARE: "1" });
  try {
    await app.openChat();
    const page: number[] = [];
    const bare: number[] = [];
    for (let i = 0; i < WARM_UP + TURNS; i++) {
      const frames = anthropicFrames([{ type: "text", text: `Reply number ${i}, long enough to stream over several frames.` }]);
      fake.script(anthropicTurn([{ type: "text", text: `Reply number ${i}, long enough to stream over several frames.` }]));
      if (i === 0) fake.script(anthropicMessage("Bench"));
      fake.route("/bare", { frames });
      const before = fake.firstFrames.length;
      await app.send(`ping ${i}`);
      const shown = await app.event("first-char");
      const chunk = await app.event("bare-first-chunk");
      const streams = fake.firstFrames.slice(before);
      const turn = streams.find((s) => s.path === "/v1/messages");
      const baseline = streams.find((s) => s.path === "/bare");
      if (!turn || !baseline) throw new Error("a stream was not recorded");
      if (i < WARM_UP) continue;
      page.push(shown.at - turn.at);
      bare.push(chunk.at - baseline.at);
    }
    const line = (label: string, xs: number[]) =>
      `${label.padEnd(34)} median ${median(xs).toFixed(1)} ms   p90 ${quantile(xs, 0.9).toFixed(1)} ms   min ${Math.min(...xs).toFixed(1)} ms`;
    console.log(
      [
        `first streamed character, ${TURNS} turns after ${WARM_UP} warm-up`,
        line("page shows the first character", page),
        line("bare fetch sees the first chunk", bare),
        `ratio of medians (page / bare): ${(median(page) / median(bare)).toFixed(2)}`,
      ].join("\n"),
    );
  } finally {
    await app.stop();
    await fake.stop();
    rmSync(certs, { recursive: true, force: true });
  }
});
