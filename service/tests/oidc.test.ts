// Sign-in through an OpenID Connect provider. The provider is a small
// stand-in on loopback (discovery, keys, authorize, token) that signs its ID
// tokens with a key of its own, the way Google's does; the service talks to
// it through openid-client exactly as it would to a real one.

import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { createServer } from "node:http";
import type { Server } from "node:http";
import { createHash, generateKeyPairSync, randomUUID, sign } from "node:crypto";
import type { Db } from "../src/storage/db";
import { client, startNode, testStore } from "./support/service";
import type { Node, TestStore } from "./support/service";

interface Provider {
  issuer: string;
  server: Server;
  /** The next sign-in's identity. */
  next: { sub: string; email: string; email_verified: boolean; name: string };
}

async function startProvider(): Promise<Provider> {
  const { privateKey, publicKey } = generateKeyPairSync("rsa", { modulusLength: 2048 });
  const jwk = { ...publicKey.export({ format: "jwk" }), kid: "k1", alg: "RS256", use: "sig" };
  const codes = new Map<string, { nonce: string; challenge: string; clientId: string; sub: Provider["next"] }>();
  const provider = { issuer: "", next: { sub: "g-1", email: "ada@example.com", email_verified: true, name: "Ada" } } as Provider;
  const b64 = (data: unknown) => Buffer.from(typeof data === "string" ? data : JSON.stringify(data)).toString("base64url");

  provider.server = createServer((req, res) => {
    const url = new URL(req.url!, provider.issuer);
    const json = (status: number, body: unknown) => {
      res.writeHead(status, { "content-type": "application/json" });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === "/.well-known/openid-configuration") {
      return json(200, {
        issuer: provider.issuer,
        authorization_endpoint: provider.issuer + "/authorize",
        token_endpoint: provider.issuer + "/token",
        jwks_uri: provider.issuer + "/jwks",
        response_types_supported: ["code"],
        subject_types_supported: ["public"],
        id_token_signing_alg_values_supported: ["RS256"],
        code_challenge_methods_supported: ["S256"],
        token_endpoint_auth_methods_supported: ["client_secret_basic"],
      });
    }
    if (url.pathname === "/jwks") return json(200, { keys: [jwk] });
    if (url.pathname === "/authorize") {
      const code = randomUUID();
      const q = url.searchParams;
      codes.set(code, { nonce: q.get("nonce")!, challenge: q.get("code_challenge")!, clientId: q.get("client_id")!, sub: { ...provider.next } });
      const back = new URL(q.get("redirect_uri")!);
      back.searchParams.set("code", code);
      back.searchParams.set("state", q.get("state")!);
      res.writeHead(302, { location: back.toString() });
      return res.end();
    }
    if (url.pathname === "/token" && req.method === "POST") {
      let body = "";
      req.on("data", (c) => (body += c));
      req.on("end", () => {
        const form = new URLSearchParams(body);
        const grant = codes.get(form.get("code") ?? "");
        codes.delete(form.get("code") ?? "");
        const verifier = form.get("code_verifier") ?? "";
        if (!grant || createHash("sha256").update(verifier).digest("base64url") !== grant.challenge) return json(400, { error: "invalid_grant" });
        const now = Math.floor(Date.now() / 1000);
        const header = b64({ alg: "RS256", kid: "k1", typ: "JWT" });
        const payload = b64({ iss: provider.issuer, aud: grant.clientId, iat: now, exp: now + 300, nonce: grant.nonce, ...grant.sub });
        const signature = sign("sha256", Buffer.from(`${header}.${payload}`), privateKey).toString("base64url");
        json(200, { access_token: "at-" + randomUUID(), token_type: "Bearer", expires_in: 300, id_token: `${header}.${payload}.${signature}` });
      });
      return;
    }
    json(404, { error: "not found" });
  });
  await new Promise<void>((resolve) => provider.server.listen(0, "127.0.0.1", resolve));
  const address = provider.server.address() as { port: number };
  provider.issuer = `http://127.0.0.1:${address.port}`;
  return provider;
}

describe("OpenID Connect sign-in", () => {
  let provider: Provider;
  let store: TestStore;
  let db: Db;
  let node: Node;

  beforeAll(async () => {
    provider = await startProvider();
    store = await testStore("sqlite");
    db = await store.open();
    node = await startNode(db, store.dataDir, { oidc: { issuer: provider.issuer, clientId: "norla", clientSecret: "s3cret" } });
  });
  afterAll(async () => {
    await node?.stop();
    await store?.drop();
    provider?.server.close();
  });

  /** Follows the browser's redirects from `start` until an address outside the service and the provider. */
  async function browse(start: string): Promise<string> {
    let at = start;
    for (let hop = 0; hop < 6; hop++) {
      const res = await fetch(at, { redirect: "manual" });
      const next = res.headers.get("location");
      if (!next) throw new Error(`no redirect from ${at}: ${res.status} ${await res.text()}`);
      at = new URL(next, at).toString();
      if (!at.startsWith(node.url) && !at.startsWith(provider.issuer)) return at;
    }
    throw new Error("too many redirects");
  }

  it("signs the desktop in with a code for the provider's verified user, the same user each time", async () => {
    const landed = await browse(`${node.url}/auth/native/start?redirect=${encodeURIComponent("http://127.0.0.1:40000/callback")}`);
    expect(landed).toMatch(/^http:\/\/127\.0\.0\.1:40000\/callback\?code=nrc_/);
    const code = new URL(landed).searchParams.get("code")!;
    const first = (await client(node.url, "").json("/auth/native/exchange", { method: "POST", body: { code } })).body;
    expect(first.user).toEqual({ userId: expect.any(String), email: "ada@example.com", name: "Ada" });

    provider.next = { ...provider.next, email: "ada@new.example" };
    const again = await browse(`${node.url}/auth/native/start?redirect=${encodeURIComponent("norla://auth/callback")}`);
    const second = (await client(node.url, "").json("/auth/native/exchange", { method: "POST", body: { code: new URL(again).searchParams.get("code") } })).body;
    expect(second.user).toEqual({ ...first.user, email: "ada@new.example" });
    // The local account page is off when a provider is configured.
    expect((await fetch(`${node.url}/auth/local?state=x`)).status).toBe(404);
  });

  it("refuses an account without a verified email, and a replayed or unknown state", async () => {
    provider.next = { sub: "g-2", email: "eve@example.com", email_verified: false, name: "Eve" };
    const landed = await browse(`${node.url}/auth/native/start?redirect=${encodeURIComponent("http://127.0.0.1:40001/callback")}`);
    expect(new URL(landed).searchParams.get("error")).toBe("this account has no verified email address");
    expect(new URL(landed).searchParams.get("code")).toBeNull();

    const res = await fetch(`${node.url}/auth/oidc/callback?code=abc&state=forged`);
    expect(res.status).toBe(400);
    expect(await res.text()).toContain("Sign-in expired");
  });

  it("signs a browser in with a session cookie and sends it back to the planner", async () => {
    provider.next = { sub: "g-3", email: "bo@example.com", email_verified: true, name: "Bo" };
    const start = await client(node.url, "").json("/api/auth/sign-in/social", { method: "POST", body: { provider: "google", callbackURL: node.url + "/", disableRedirect: true } });
    expect(start.body.url.startsWith(provider.issuer + "/authorize?")).toBe(true);
    let at: string = start.body.url;
    let cookie = "";
    for (let hop = 0; hop < 4 && !cookie; hop++) {
      const res = await fetch(at, { redirect: "manual" });
      cookie = res.headers.get("set-cookie")?.split(";")[0] ?? "";
      at = new URL(res.headers.get("location")!, at).toString();
    }
    expect(at).toBe(node.url + "/");
    const me = await fetch(node.url + "/me", { headers: { cookie } });
    expect(await me.json()).toMatchObject({ email: "bo@example.com" });
  });
});
