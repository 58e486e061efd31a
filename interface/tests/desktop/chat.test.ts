// The assistant in the real window: the planner page in WebKitGTK under a
// virtual display, a message typed with xdotool, and a fake provider on
// loopback (HTTPS, trusted for 127.0.0.1 by the test host) streaming a reply
// with a tool call. The host's probe reports what the page shows.

import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { FakeProvider, anthropicMessage, anthropicTurn } from "../fakes/providers";
import { chatWindow } from "./chatWindow";
import type { ChatWindow } from "./chatWindow";

const HOST = process.env.NORLA_CHAT_HOST;

describe.skipIf(!HOST)("the chat page in the real window", () => {
  let fake: FakeProvider;
  let certs: string;
  let app: ChatWindow;

  beforeAll(async () => {
    certs = mkdtempSync(join(tmpdir(), "norla-chat-tls-"));
    fake = await new FakeProvider({ tls: selfSigned(certs) }).start();
    app = await chatWindow(HOST as string, fake.url, join(certs, "cert.pem"));
  });
  afterAll(async () => {
    await app?.stop();
    await fake?.stop();
    rmSync(certs, { recursive: true, force: true });
  });

  it("a turn streams, its tool rows appear, and the created item shows in the planner", async () => {
    fake.script(
      anthropicTurn([
        { type: "text", text: "x", pieces: ["Adding ", "it to your ", "inbox."] },
        { type: "tool_use", id: "toolu_1", name: "create_item", input: { item_type: "todo", title: "Water the plants" } },
      ]),
      anthropicTurn([]),
      anthropicMessage("Plant Care"),
    );
    await app.openChat();
    await app.send("remind me to water the plants");

    const first = await app.event("first-char");
    expect(first.text).toMatch(/^A/);
    const done = await app.state((s) => s.replies.length > 0 && !s.running);
    expect(done.replies).toEqual(["Adding it to your inbox.", "Done: created 1 todo."]);
    expect(done.toolRows).toEqual(["Created todo Water the plants"]);
    await app.state((s) => s.history === "Plant Care");
    expect(fake.turns()[0].headers["x-api-key"]).toBe("sk-ant-desktop-test");

    // The composer keeps the focus; Escape leaves it so page keys act again.
    await app.key("Escape");
    await app.key("ctrl+1");
    await app.state((s) => s.page === "Inbox" && s.rows.includes("Water the plants"));
  });
});

/** A certificate for 127.0.0.1 and its key, made with Debian's openssl. */
function selfSigned(dir: string): { key: string; cert: string } {
  const key = join(dir, "key.pem");
  const cert = join(dir, "cert.pem");
  execFileSync(
    "openssl",
    ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
    { stdio: "ignore" },
  );
  return { key: readFileSync(key, "utf8"), cert: readFileSync(cert, "utf8") };
}
