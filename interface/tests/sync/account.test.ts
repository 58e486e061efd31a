// The account layer against the real service: the start-up session check,
// the desktop sign-in round trip through the local account page, another
// account on a device with unsynced changes, sign-out, and a session the
// service revoked.

import { createServer } from "node:http";
import type { Server } from "node:http";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, afterEach, beforeAll, describe, expect, it } from "vitest";
import { LocalStore } from "../../src/store/localStore";
import { MemoryPersistence } from "../../src/store/persistence";
import { ApiClient } from "../../src/sync/api";
import { SyncEngine } from "../../src/sync/engine";
import { TOKEN_KEY, USER_KEY, createAccountLayer } from "../../src/sync/accountLayer";
import type { AccountLayer, KeyValue, ShellSeam } from "../../src/sync/accountLayer";
import { codeFromDeepLink } from "../../src/sync/deepLink";
import { CANT_REACH, SIGN_IN_CANCELLED } from "../../src/sync/texts";
import { TestService, freePort, serviceRows, sleep, until } from "./support";

let service: TestService;
let secret = "";
beforeAll(async () => {
  service = await TestService.start();
  secret = readFileSync(join(service.dataDir, "local-sign-in-secret"), "utf8").trim();
});
afterAll(async () => {
  await service.remove();
});

class Memory implements KeyValue {
  map = new Map<string, string>();
  getItem = (k: string) => this.map.get(k) ?? null;
  setItem = (k: string, v: string) => void this.map.set(k, v);
  removeItem = (k: string) => void this.map.delete(k);
}

interface Rig {
  layer: AccountLayer;
  store: LocalStore;
  engine: SyncEngine;
  storage: Memory;
  opened: string[];
  asked: string[];
  emit(event: string, payload: unknown): void;
  online(): void;
}

const rigs: Rig[] = [];
afterEach(() => {
  for (const r of rigs.splice(0)) r.engine.stop();
});

interface RigOptions {
  base?: string;
  storage?: Memory;
  store?: LocalStore;
  inShell?: boolean;
  answer?: boolean;
  shell?: Partial<ShellSeam>;
  navigate?: (url: string) => void;
}

async function rig(options: RigOptions = {}): Promise<Rig> {
  const storage = options.storage ?? new Memory();
  const store = options.store ?? new LocalStore(new MemoryPersistence());
  const api = new ApiClient(options.base ?? service.url, () => storage.getItem(TOKEN_KEY));
  const engine = new SyncEngine(store, api, { backoff: { baseMs: 50, maxMs: 500 } });
  const listeners = new Map<string, (payload: unknown) => void>();
  const opened: string[] = [];
  const asked: string[] = [];
  let online = () => undefined as void;
  const layer = createAccountLayer({
    store,
    engine,
    api,
    storage,
    demo: false,
    shell: {
      inShell: () => options.inShell ?? true,
      inPhoneShell: () => false,
      startLoopback: async () => 4242,
      openUrl: async (url) => void opened.push(url),
      listen: <T,>(event: string, handler: (payload: T) => void) => {
        listeners.set(event, handler as (payload: unknown) => void);
        return () => listeners.delete(event);
      },
      onOpenUrls: (handler) => {
        listeners.set("deep-link", handler as (payload: unknown) => void);
        return () => undefined;
      },
      localService: async () => ({ url: options.base ?? service.url, signInSecret: secret }),
      ...options.shell,
    },
    page: {
      address: () => service.url + "/planner",
      navigate: options.navigate ?? (() => undefined),
      onOnline: (handler) => {
        online = handler;
        return () => undefined;
      },
    },
    confirm: (text) => {
      asked.push(text);
      return options.answer ?? false;
    },
    baseUrlOverridden: false,
    codeFromDeepLink,
  });
  const r: Rig = {
    layer,
    store,
    engine,
    storage,
    opened,
    asked,
    emit: (event, payload) => listeners.get(event)?.(payload),
    online: () => online(),
  };
  rigs.push(r);
  return r;
}

/** What the person's browser does with the start address: the local account page's one click, then the redirect to the app. */
async function browse(start: string): Promise<URL> {
  const first = await fetch(start, { redirect: "manual" });
  const local = new URL(first.headers.get("location")!, start);
  const page = await (await fetch(local)).text();
  expect(page).toContain("Continue");
  const state = /name="state" value="([^"]*)"/.exec(page)![1];
  const pageSecret = /name="secret" value="([^"]*)"/.exec(page)?.[1];
  expect(pageSecret).toBeTruthy();
  const posted = await fetch(new URL("/auth/local", start), {
    method: "POST",
    redirect: "manual",
    headers: { "content-type": "application/x-www-form-urlencoded" },
    body: new URLSearchParams({ state: state.replace(/&amp;/g, "&"), secret: pageSecret!.replace(/&amp;/g, "&") }).toString(),
  });
  return new URL(posted.headers.get("location")!);
}

describe("the start-up session check", () => {
  it("without a session: nobody is signed in, the check is done, sync stays off", async () => {
    const { layer, engine } = await rig();
    expect(layer.useAccountStore.getState()).toMatchObject({ user: null, authChecked: false });
    await layer.initSync();
    expect(layer.useAccountStore.getState()).toMatchObject({ user: null, authChecked: true, aiProviders: null });
    expect(engine.current.status).toBe("stopped");
  });

  it("a remembered user opens the planner at once, and offline sync runs for them", async () => {
    const storage = new Memory();
    storage.setItem(USER_KEY, JSON.stringify({ userId: "u-1", email: "me@example.com", name: "Me" }));
    storage.setItem(TOKEN_KEY, "nrs_whatever");
    const { layer, engine } = await rig({ storage, base: `http://127.0.0.1:${await freePort()}`, shell: { localService: async () => ({ url: null, signInSecret: null }) } });
    expect(layer.useAccountStore.getState().user).toMatchObject({ userId: "u-1", name: "Me" });
    await layer.initSync();
    expect(layer.useAccountStore.getState()).toMatchObject({ authChecked: true, user: { userId: "u-1" } });
    await until(() => engine.current.status === "offline", 5000, "offline");
    expect(layer.useAccountStore.getState().sync.status).toBe("offline");
  });

  it("a remembered user the service no longer knows is forgotten", async () => {
    const storage = new Memory();
    storage.setItem(USER_KEY, JSON.stringify({ userId: "u-2", email: "gone@example.com" }));
    storage.setItem(TOKEN_KEY, "nrs_revoked");
    const { layer } = await rig({ storage });
    await layer.initSync();
    expect(layer.useAccountStore.getState()).toMatchObject({ user: null, authChecked: true });
    expect(storage.map.size).toBe(0);
  });
});

describe("signing in on the desktop", () => {
  it("opens the local account page with its secret, and the returned code signs in and starts sync", async () => {
    const { layer, engine, opened, storage, emit } = await rig();
    await layer.initSync();
    await layer.signInWithGoogle();
    expect(layer.useAccountStore.getState().busy).toBe(false);
    expect(opened).toHaveLength(1);
    expect(opened[0]).toBe(`${service.url}/auth/native/start?redirect=${encodeURIComponent("http://127.0.0.1:4242/callback")}&secret=${encodeURIComponent(secret)}`);

    const back = await browse(opened[0]);
    expect(`${back.origin}${back.pathname}`).toBe("http://127.0.0.1:4242/callback");
    emit("auth:code", back.searchParams.get("code"));
    await until(() => layer.useAccountStore.getState().user, 5000, "the user");
    expect(storage.getItem(TOKEN_KEY)).toMatch(/^nrs_/);
    expect(JSON.parse(storage.getItem(USER_KEY)!)).toMatchObject({ email: expect.stringContaining("@localhost") });
    await until(() => ["idle", "live"].includes(engine.current.status), 10_000, "sync");
    expect(layer.useAccountStore.getState()).toMatchObject({ authChecked: true, lastAuthError: null, aiProviders: [] });

    // The same code a second time is refused; nothing changes.
    const token = storage.getItem(TOKEN_KEY);
    await layer.completeNativeSignIn(back.searchParams.get("code")!);
    expect(layer.useAccountStore.getState().lastAuthError).toBe("this sign-in code is unknown, used or expired; sign in again");
    expect(storage.getItem(TOKEN_KEY)).toBe(token);
  });

  it("a deep link of the phone scheme completes a sign-in; the desktop's own scheme does not", async () => {
    const { layer, emit } = await rig();
    await layer.initSync();
    emit("deep-link", ["norla-beta://auth/callback?code=abc"]);
    await sleep(100);
    expect(layer.useAccountStore.getState().lastAuthError).toBeNull();
    emit("deep-link", ["norla://auth/callback?code=abc"]);
    await until(() => layer.useAccountStore.getState().lastAuthError, 5000, "the exchange's answer");
    expect(layer.useAccountStore.getState().user).toBeNull();
  });

  it.each([
    ["an error from the service", "access_denied", "Sign-in failed: access_denied"],
    ["no code", "no code", "Sign-in failed: no code"],
  ])("auth:error with %s is shown", async (_name, payload, text) => {
    const { layer, emit } = await rig();
    await layer.initSync();
    emit("auth:error", payload);
    expect(layer.useAccountStore.getState()).toMatchObject({ busy: false, lastAuthError: text, user: null });
  });

  it("a loopback the shell cannot open shows the shell's text, and the button is usable again", async () => {
    const { layer, opened } = await rig({ shell: { startLoopback: async () => Promise.reject(new Error("bind loopback: Address already in use")) } });
    await layer.initSync();
    await layer.signInWithGoogle();
    expect(layer.useAccountStore.getState()).toMatchObject({ busy: false, lastAuthError: "bind loopback: Address already in use" });
    expect(opened).toEqual([]);
  });

  it("the secret goes only to the service the shell named", async () => {
    const elsewhere = `http://127.0.0.1:${await freePort()}`;
    const { layer, opened } = await rig({ shell: { localService: async () => ({ url: elsewhere, signInSecret: "s3cret" }) } });
    // The person's own address wins over the shell's.
    const store = new LocalStore(new MemoryPersistence());
    const own = await rig({ store, shell: { localService: async () => ({ url: service.url, signInSecret: "s3cret" }) } });
    await own.layer.initSync();
    await own.layer.signInWithGoogle();
    expect(own.opened[0]).toContain("&secret=s3cret");
    await layer.initSync();
    await layer.signInWithGoogle();
    expect(opened[0]).toMatch(new RegExp(`^${elsewhere}/auth/native/start\\?redirect=[^&]*&secret=s3cret$`));
  });
});

describe("signing in in a browser", () => {
  it("goes to the address the service answers", async () => {
    let went = "";
    const { layer } = await rig({ inShell: false, navigate: (url) => (went = url) });
    await layer.initSync();
    await layer.signInWithGoogle();
    expect(went).toMatch(new RegExp(`^${service.url}/auth/local\\?state=`));
    expect(layer.useAccountStore.getState()).toMatchObject({ busy: false, lastAuthError: null });
  });

  it("an answer without an address, and an unreachable service, say so", async () => {
    const fake: Server = createServer((_req, res) => res.writeHead(200, { "content-type": "application/json" }).end('{"redirect":false}'));
    await new Promise<void>((r) => fake.listen(0, "127.0.0.1", r));
    try {
      const address = fake.address();
      const port = typeof address === "object" && address ? address.port : 0;
      const { layer } = await rig({ inShell: false, base: `http://127.0.0.1:${port}` });
      await layer.signInWithGoogle();
      expect(layer.useAccountStore.getState().lastAuthError).toBe("sign-in did not return a URL");
    } finally {
      fake.close();
    }
    const { layer } = await rig({ inShell: false, base: `http://127.0.0.1:${await freePort()}` });
    await layer.signInWithGoogle();
    expect(layer.useAccountStore.getState().lastAuthError).toBe(CANT_REACH);
  });
});

/** A device signed in as `email` through the real code exchange. */
async function signedIn(r: Rig, email: string) {
  const user = await service.running!.services.accounts.userFor("test", email, email, null);
  const code = await service.running!.services.accounts.issueCode(user.userId);
  await r.layer.completeNativeSignIn(code);
  await until(() => ["idle", "live"].includes(r.engine.current.status) && r.engine.current.pending === 0, 10_000, "synced as " + email);
  return user;
}

describe("another account on this device", () => {
  it.each([
    [false, "declining signs the new account out and keeps the changes"],
    [true, "accepting empties the store and loads the new account's data"],
  ])("with 3 unsynced changes, the confirmation asks first; %s", async (answer) => {
    const store = new LocalStore(new MemoryPersistence());
    const a = await rig({ store, answer });
    await a.layer.initSync();
    await signedIn(a, `owner-${answer}@example.com`);
    await a.layer.signOut();
    expect(store.syncState().ownerUserId).toBeTruthy();
    for (const title of ["one", "two", "three"]) store.createItem("todo", title);

    const email = `other-${answer}@example.com`;
    const b = await service.running!.services.accounts.userFor("test", email, email, null);
    await a.layer.completeNativeSignIn(await service.running!.services.accounts.issueCode(b.userId));
    await a.layer.settled();
    expect(a.asked).toEqual([
      "This device has 3 unsynced changes from the account that was signed in before. Signing in as " +
        `other-${answer}@example.com` +
        " discards them and loads this account's data instead.\n\nCancel to sign out, then sign in with the previous account to sync them first.",
    ]);
    if (!answer) {
      await until(() => a.layer.useAccountStore.getState().lastAuthError, 5000, "the cancel text");
      expect(a.layer.useAccountStore.getState()).toMatchObject({ user: null, lastAuthError: SIGN_IN_CANCELLED });
      expect(store.peekOutbox()).toHaveLength(3);
      expect(store.syncState().ownerUserId).not.toBe(b.userId);
    } else {
      expect(store.listItems()).toEqual([]);
      expect(store.syncState().ownerUserId).toBe(b.userId);
    }
  });

  it("without unsynced changes, the switch asks nothing", async () => {
    const store = new LocalStore(new MemoryPersistence());
    const a = await rig({ store });
    await a.layer.initSync();
    await signedIn(a, "quiet-a@example.com");
    store.createItem("todo", "synced");
    await until(() => a.engine.current.pending === 0 && a.engine.current.status !== "syncing", 5000, "pushed");
    await a.layer.signOut();
    const b = await signedIn(a, "quiet-b@example.com");
    expect(a.asked).toEqual([]);
    expect(store.syncState().ownerUserId).toBe(b.userId);
    expect(store.listItems()).toEqual([]);
  });
});

describe("signing out and sessions", () => {
  it("signs out locally even when the service cannot be reached; the data and its owner stay", async () => {
    const own = await TestService.start();
    try {
      const store = new LocalStore(new MemoryPersistence());
      const r = await rig({ store, base: own.url, shell: { localService: async () => ({ url: null, signInSecret: null }) } });
      await r.layer.initSync();
      const user = await own.running!.services.accounts.userFor("test", "leaving@example.com", "leaving@example.com", null);
      await r.layer.completeNativeSignIn(await own.running!.services.accounts.issueCode(user.userId));
      await until(() => r.engine.current.status === "live", 10_000, "live");
      store.createItem("todo", "stays");
      await own.down();
      await r.layer.signOut();
      expect(r.layer.useAccountStore.getState()).toMatchObject({ user: null, busy: false });
      expect(r.storage.map.size).toBe(0);
      expect(r.engine.current.status).toBe("stopped");
      expect(store.syncState().ownerUserId).toBe(user.userId);
      expect(store.listItems().map((i) => i.title)).toEqual(["stays"]);
    } finally {
      await own.remove();
    }
  });

  it("a session revoked elsewhere: sync says so, the session check signs out, local changes wait in the outbox", async () => {
    const store = new LocalStore(new MemoryPersistence());
    const r = await rig({ store });
    await r.layer.initSync();
    await signedIn(r, "revoked@example.com");
    const token = r.storage.getItem(TOKEN_KEY)!;
    expect((await service.call(token, "POST", "/api/auth/sign-out", {})).status).toBe(204);
    store.createItem("todo", "made after the revocation");
    await until(() => r.layer.useAccountStore.getState().user === null, 5000, "signed out");
    expect(r.engine.current.status).toBe("stopped");
    expect(store.peekOutbox()).toHaveLength(1);

    // Back as the same person: the waiting change goes out.
    const user = await signedIn(r, "revoked@example.com");
    const rows = await serviceRows(service, r.storage.getItem(TOKEN_KEY)!);
    expect(rows.items.map((i: { title: string }) => i.title)).toContain("made after the revocation");
    expect(user.email).toBe("revoked@example.com");
  });

  it("the platform's online signal starts a stopped engine for the signed-in user", async () => {
    const r = await rig();
    await r.layer.initSync();
    await signedIn(r, "online@example.com");
    r.engine.stop();
    r.online();
    await until(() => ["idle", "live"].includes(r.engine.current.status), 5000, "running again");
  });

  it("syncNow makes sure sync runs, then syncs", async () => {
    const r = await rig();
    await r.layer.initSync();
    await signedIn(r, "now@example.com");
    r.engine.stop();
    r.store.createItem("todo", "pushed by Sync now");
    await r.layer.syncNow();
    expect(r.engine.current.pending).toBe(0);
  });
});
