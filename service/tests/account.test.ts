// Accounts, sign-in and the small routes over real HTTP: tokens, codes,
// redirects, API keys, the local account page, isolation on every route.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { tmpdir } from "node:os";
import type { Db } from "../src/storage/db";
import { redirectProblem } from "../src/http/signin";
import { LOCAL_SECRET_FILE } from "../src/service";
import { checkSignIn, readConfig } from "../src/config";
import { client, itemRow, openStream, startNode, testStore, upsert } from "./support/service";
import type { Node, TestStore } from "./support/service";

describe("accounts and sign-in", () => {
  let store: TestStore;
  let db: Db;
  let node: Node;
  let now = Date.now();
  const releaseDir = mkdtempSync(join(tmpdir(), "norla-release-"));

  beforeAll(async () => {
    store = await testStore("sqlite");
    db = await store.open();
    node = await startNode(db, store.dataDir, { releaseDir }, { now: () => new Date(now) });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
    rmSync(releaseDir, { recursive: true, force: true });
  });

  const anonymous = () => client(node.url, "");
  const secretFile = () => join(store.dataDir, LOCAL_SECRET_FILE);

  /** The desktop's round trip through the local account page, as the browser makes it. */
  async function nativeSignIn(redirect: string, secret: string | null = readFileSync(secretFile(), "utf8")) {
    const start = await fetch(`${node.url}/auth/native/start?redirect=${encodeURIComponent(redirect)}${secret ? "&secret=" + encodeURIComponent(secret) : ""}`, { redirect: "manual" });
    expect(start.status).toBe(302);
    const pageUrl = new URL(start.headers.get("location")!);
    const page = await fetch(pageUrl);
    const html = await page.text();
    const state = pageUrl.searchParams.get("state")!;
    const form = new URLSearchParams({ state, ...(secret ? { secret } : {}) });
    const done = await fetch(`${node.url}/auth/local`, { method: "POST", body: form, redirect: "manual" });
    return { page, html, done, location: done.headers.get("location") };
  }

  it("signs the desktop in through the local page with the secret, once per code", async () => {
    expect(statSync(secretFile()).mode & 0o777).toBe(0o600);
    const { page, html, done, location } = await nativeSignIn("http://127.0.0.1:49152/callback");
    expect(page.status).toBe(200);
    expect(page.headers.get("content-security-policy")).toContain("default-src 'none'");
    expect(html).toContain("Continue");
    expect(done.status).toBe(302);
    const code = new URL(location!).searchParams.get("code")!;
    expect(location).toMatch(/^http:\/\/127\.0\.0\.1:49152\/callback\?code=/);

    const exchange = await anonymous().json("/auth/native/exchange", { method: "POST", body: { code } });
    expect(exchange.status).toBe(200);
    expect(exchange.body.token).toMatch(/^nrs_[A-Za-z0-9_-]{43}$/);
    expect(exchange.body.user).toEqual({ userId: expect.any(String), email: expect.stringMatching(/@localhost$/), name: expect.any(String) });
    const me = await client(node.url, exchange.body.token).json("/me");
    expect(me).toEqual({ status: 200, body: exchange.body.user });

    // A code is good once.
    const again = await anonymous().json("/auth/native/exchange", { method: "POST", body: { code } });
    expect(again).toEqual({ status: 400, body: { error: "this sign-in code is unknown, used or expired; sign in again" } });
  });

  it("refuses the local page without the right secret", async () => {
    const { done, html } = await nativeSignIn("norla://auth/callback", null);
    expect(html).toContain("Sign-in secret");
    expect(done.status).toBe(403);
    const wrong = await nativeSignIn("norla://auth/callback", "x".repeat(43));
    expect(wrong.done.status).toBe(403);
    expect(await wrong.done.text()).toContain("That secret is not right.");
  });

  it("lets a code expire within minutes, and refuses forged ones", async () => {
    const { location } = await nativeSignIn("norla-beta://auth/callback");
    const code = new URL(location!).searchParams.get("code")!;
    now += 5 * 60_000 + 1;
    try {
      for (const c of [code, "nrc_" + "A".repeat(43), "forged", ""]) {
        const answer = await anonymous().json("/auth/native/exchange", { method: "POST", body: { code: c } });
        expect(answer.status).toBe(400);
      }
    } finally {
      now -= 5 * 60_000 + 1;
    }
  });

  it.each([
    ["http://127.0.0.1:5000/callback", null],
    ["norla://auth/callback", null],
    ["norla-beta://auth/callback", null],
    ["http://localhost:5000/callback", "only http://127.0.0.1:<port>/callback is allowed"],
    ["http://127.0.0.1/callback", "only http://127.0.0.1:<port>/callback is allowed"],
    ["http://127.0.0.1:5000/elsewhere", "only http://127.0.0.1:<port>/callback is allowed"],
    ["http://127.0.0.1:5000/callback?next=https://evil.example", "the redirect may carry no user, query or fragment"],
    ["http://user@127.0.0.1:5000/callback", "the redirect may carry no user, query or fragment"],
    ["https://evil.example/callback", "only the app's loopback callback or its own deep link is allowed"],
    ["javascript:alert(1)", "only the app's loopback callback or its own deep link is allowed"],
    ["norla://evil/callback", "only the app's loopback callback or its own deep link is allowed"],
    ["//evil.example", "the redirect is not an address"],
  ])("judges the redirect %s", async (redirect, problem) => {
    expect(redirectProblem(redirect)).toBe(problem);
    if (problem === null) return;
    const res = await fetch(`${node.url}/auth/native/start?redirect=${encodeURIComponent(redirect)}`, { redirect: "manual" });
    expect(res.status).toBe(400);
    expect(res.headers.get("location")).toBeNull();
  });

  it("starts the browser's sign-in only for the planner's own pages, and signs in with a cookie", async () => {
    const start = await anonymous().json("/api/auth/sign-in/social", {
      method: "POST",
      body: { provider: "google", callbackURL: node.url + "/today", disableRedirect: true },
    });
    expect(start.status).toBe(200);
    const pageUrl = new URL(start.body.url);
    const form = new URLSearchParams({ state: pageUrl.searchParams.get("state")!, secret: readFileSync(secretFile(), "utf8") });
    const done = await fetch(`${node.url}/auth/local`, { method: "POST", body: form, redirect: "manual" });
    expect(done.headers.get("location")).toBe(node.url + "/today");
    const cookie = done.headers.get("set-cookie")!;
    expect(cookie).toMatch(/^norla_session=nrs_[^;]+; Path=\/; HttpOnly; SameSite=Lax; Expires=/);
    const jar = cookie.split(";")[0];
    expect((await fetch(node.url + "/me", { headers: { cookie: jar } })).status).toBe(200);
    // Another site's page cannot change anything with the cookie.
    const forged = await fetch(node.url + "/me/api-keys", {
      method: "POST",
      headers: { cookie: jar, origin: "https://evil.example", "content-type": "application/json" },
      body: JSON.stringify({ name: "stolen" }),
    });
    expect(forged.status).toBe(403);

    for (const callbackURL of ["https://evil.example/", "javascript:alert(1)", "not a url"]) {
      const refused = await anonymous().json("/api/auth/sign-in/social", { method: "POST", body: { provider: "google", callbackURL } });
      expect(refused.status).toBe(400);
    }
  });

  it("revokes a token at sign-out and refuses expired ones", async () => {
    const s = await node.session("signout@example.com");
    const other = await node.session("signout@example.com");
    expect((await s.json("/me")).status).toBe(200);
    const [mine, theirs] = [await openStream(s), await openStream(other)];
    expect(await mine.waitFor("ready")).toBe(true);
    expect(await theirs.waitFor("ready")).toBe(true);
    expect((await s.json("/api/auth/sign-out", { method: "POST", body: {} })).status).toBe(204);
    // The signed-out session's stream ends; the same user's other device keeps its own.
    expect(await mine.waitEnd()).toBe(true);
    expect(theirs.ended).toBe(false);
    theirs.close();
    expect(await s.json("/me")).toEqual({ status: 401, body: { error: "missing, expired or revoked token" } });

    const t = await node.session("expiry@example.com");
    now += 31 * 86_400_000;
    try {
      expect((await t.json("/me")).status).toBe(401);
    } finally {
      now -= 31 * 86_400_000;
    }
    for (const header of ["", "Bearer", "Bearer nrs_forged", "Basic abc", "Bearer  " + t.token]) {
      const res = await fetch(node.url + "/me", { headers: header ? { authorization: header } : {} });
      expect(res.status).toBe(401);
      expect((await res.json()).error).toBeTruthy();
    }
  });

  it("shows an API key once, lists it without its secret, and refuses it after revoke", async () => {
    const s = await node.session("keys@example.com");
    const created = await s.json("/me/api-keys", { method: "POST", body: { name: "Cursor on Linux" } });
    expect(created.status).toBe(201);
    expect(created.body).toEqual({ id: expect.any(String), name: "Cursor on Linux", prefix: created.body.token.slice(0, 10), createdAt: expect.any(String), lastUsedAt: null, token: expect.stringMatching(/^nrk_/) });
    const listed = await s.json("/me/api-keys");
    expect(listed.body.keys).toEqual([{ id: created.body.id, name: "Cursor on Linux", prefix: created.body.prefix, createdAt: created.body.createdAt, lastUsedAt: null }]);
    expect(JSON.stringify(listed.body)).not.toContain(created.body.token);

    const key = client(node.url, created.body.token);
    // A key reaches the MCP endpoint only.
    expect((await key.json("/me")).status).toBe(403);
    expect((await key.json("/sync/snapshot")).status).toBe(403);
    expect((await key.json("/mcp", { method: "POST", body: {} })).status).not.toBe(401);

    expect((await s.json(`/me/api-keys/${created.body.id}`, { method: "DELETE" })).status).toBe(204);
    expect((await s.json(`/me/api-keys/${created.body.id}`, { method: "DELETE" })).status).toBe(404);
    expect((await key.json("/mcp", { method: "POST", body: {} })).status).toBe(401);
    expect((await s.json("/me/api-keys")).body.keys).toEqual([]);

    for (const name of ["", "   ", "x".repeat(101)]) expect((await s.json("/me/api-keys", { method: "POST", body: { name } })).status).toBe(400);
  });

  it("never lets one user's token or key reach another user's workspace, on any route", async () => {
    const alice = await node.session("iso-alice@example.com");
    const bob = await node.session("iso-bob@example.com");
    const aliceKey = (await alice.json("/me/api-keys", { method: "POST", body: { name: "alice" } })).body;
    const row = itemRow();
    await alice.json("/sync/push", { method: "POST", body: { deviceId: "a", mutations: [upsert(row)] } });
    const stream = await openStream(alice);
    try {
      expect(await stream.waitFor("ready")).toBe(true);
      expect((await bob.json("/me")).body.email).toBe("iso-bob@example.com");
      expect((await bob.json("/sync/pull?since=0")).body.changes).toEqual([]);
      expect((await bob.json("/sync/snapshot")).body.items).toEqual([]);
      expect((await bob.json("/me/api-keys")).body.keys).toEqual([]);
      expect((await bob.json(`/me/api-keys/${aliceKey.id}`, { method: "DELETE" })).status).toBe(404);
      await bob.json("/sync/push", { method: "POST", body: { deviceId: "b", mutations: [upsert({ ...row, title: "bob's" })] } });
      await new Promise((r) => setTimeout(r, 200));
      expect(stream.count("poke")).toBe(0);
      expect((await alice.json("/sync/snapshot")).body.items).toEqual([row]);
      // Alice's key still works for her, and Bob's sign-out does not end her session.
      expect((await bob.json("/api/auth/sign-out", { method: "POST", body: {} })).status).toBe(204);
      expect((await alice.json("/me")).status).toBe(200);
      expect((await client(node.url, aliceKey.token).json("/mcp", { method: "POST", body: {} })).status).not.toBe(401);
    } finally {
      stream.close();
    }
  });

  it("answers the small routes", async () => {
    const s = await node.session("small@example.com");
    expect(await anonymous().json("/health")).toEqual({ status: 200, body: { status: "ok", engine: "sqlite", streams: expect.any(Number) } });
    expect(await s.json("/ai/models")).toEqual({ status: 200, body: { providers: [] } });
    for (const path of ["/ai/chat", "/ai/title", "/ai/runs/r1/confirm"]) {
      expect(await s.json(path, { method: "POST", body: {} })).toEqual({ status: 404, body: { error: "this service offers no assistant models; use your own provider key in Settings" } });
    }
    expect(await s.json("/rpc/anything", { method: "POST", body: {} })).toEqual({ status: 404, body: { error: "unknown procedure: anything" } });
    expect((await anonymous().json("/rpc/anything", { method: "POST", body: {} })).status).toBe(401);
    expect((await anonymous().json("/nowhere")).status).toBe(404);

    expect((await fetch(node.url + "/desktop/beta/latest.json")).status).toBe(204);
    const manifest = { version: "0.2.0", notes: "New", platforms: { "linux-x86_64": { url: "https://example.com/n.tar.gz", signature: "sig" } } };
    writeFileSync(join(releaseDir, "latest.json"), JSON.stringify(manifest));
    expect(await anonymous().json("/desktop/beta/latest.json")).toEqual({ status: 200, body: manifest });
  });

  it("allows credentialed calls only from the service's own origin and the desktop app", async () => {
    for (const [origin, allowed] of [
      [new URL(node.url).origin, true],
      ["norla://app", true],
      ["https://evil.example", false],
    ] as const) {
      const res = await fetch(node.url + "/sync/push", {
        method: "OPTIONS",
        headers: { origin, "access-control-request-method": "POST", "access-control-request-headers": "authorization, content-type" },
      });
      expect(res.headers.get("access-control-allow-origin")).toBe(allowed ? origin : null);
    }
  });

  it("refuses to start without an identity provider unless bound to loopback", () => {
    expect(() => checkSignIn({ oidc: null, host: "0.0.0.0" })).toThrow(/No sign-in is configured/);
    expect(() => checkSignIn({ oidc: null, host: "127.0.0.1" })).not.toThrow();
    expect(() => readConfig({ NORLA_SERVICE_HOST: "0.0.0.0" })).toThrow(/NORLA_OIDC_ISSUER/);
    expect(() => readConfig({ NORLA_OIDC_ISSUER: "https://accounts.example.com" })).toThrow(/needs all of/);
    expect(() => readConfig({ NORLA_SERVICE_PORT: "70000" })).toThrow(/port number/);
    const config = readConfig({ NORLA_SERVICE_HOST: "0.0.0.0", NORLA_OIDC_ISSUER: "https://id.example", NORLA_OIDC_CLIENT_ID: "c", NORLA_OIDC_CLIENT_SECRET: "s" });
    expect(config.oidc).toEqual({ issuer: "https://id.example", clientId: "c", clientSecret: "s" });
  });
});

describe("stopping", () => {
  it("finishes the request in flight, ends streams cleanly and refuses new work", async () => {
    const store = await testStore("sqlite");
    const db = await store.open();
    const node = await startNode(db, store.dataDir);
    // The push waits a little inside its transaction, so the stop surely comes while it runs.
    const real = db.transaction.bind(db);
    let entered!: () => void;
    const running = new Promise<void>((resolve) => (entered = resolve));
    db.transaction = (work) =>
      real(async (tx) => {
        entered();
        await new Promise((r) => setTimeout(r, 200));
        return work(tx);
      });
    try {
      const s = await node.session("stop@example.com");
      const stream = await openStream(s);
      expect(await stream.waitFor("ready")).toBe(true);
      const inFlight = s.json("/sync/push", { method: "POST", body: { deviceId: "d", mutations: Array.from({ length: 500 }, () => upsert(itemRow())) } });
      await running;
      const stopped = node.stop();
      expect((await inFlight).status).toBe(200);
      expect(await stream.waitEnd()).toBe(true);
      await stopped;
      await expect(fetch(node.url + "/health")).rejects.toThrow();
    } finally {
      await node.stop();
      await store.drop();
    }
  });
});
