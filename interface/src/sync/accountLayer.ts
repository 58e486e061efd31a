// The account around the sync engine: who is signed in (remembered across
// starts, checked with the service at start), starting sync for that account
// one start at a time, protecting one account's unsynced changes from
// another, signing in (desktop loopback, phone deep link, browser redirect)
// and out. Made from its parts so tests can run it against a real service;
// account.ts makes the page's one instance.

import { create } from "zustand";
import type { StoreApi, UseBoundStore } from "zustand";
import type { SyncState } from "../store/snapshot";
import type { ApiClient, SignInAnswer, UserRecord } from "./api";
import type { SyncEngine, SyncStatus } from "./engine";
import { INITIAL_STATUS } from "./engine";
import { ApiError } from "./errors";
import { SIGN_IN_CANCELLED, discardConfirmation, signInErrorText } from "./texts";
import { NATIVE_REDIRECT } from "./deepLink";

export const TOKEN_KEY = "norla_auth_token";
export const USER_KEY = "norla_auth_user";
export { NATIVE_REDIRECT };
export const AUTH_CODE_EVENT = "auth:code";
export const AUTH_ERROR_EVENT = "auth:error";

export interface AccountState {
  /** The remembered user, or null; always null in demo mode. */
  user: UserRecord | null;
  /** False until the start-up session check is done. */
  authChecked: boolean;
  sync: SyncStatus;
  /** A sign-in or sign-out is running. */
  busy: boolean;
  lastAuthError: string | null;
  /** Providers the service runs models for, or null. */
  aiProviders: string[] | null;
}

export type AccountStore = UseBoundStore<StoreApi<AccountState>>;

export interface KeyValue {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** What the layer uses of the local store. */
export interface AccountStoreSeam {
  readonly ready: Promise<void>;
  syncState(): SyncState;
  peekOutbox(): unknown[];
  resetForNewAccount(): void;
  flush(): Promise<void>;
}

/** What the layer uses of the desktop or phone shell. */
export interface ShellSeam {
  inShell(): boolean;
  inPhoneShell(): boolean;
  /** Opens a loopback listener for the sign-in's return; its port. */
  startLoopback(): Promise<number>;
  openUrl(url: string): Promise<void>;
  listen<T>(event: string, handler: (payload: T) => void): () => void;
  onOpenUrls(handler: (urls: string[]) => void): () => void;
  /** The service the shell was started with (and its local sign-in secret), if any. */
  localService(): Promise<{ url: string | null; signInSecret: string | null }>;
}

export interface PageSeam {
  address(): string;
  navigate(url: string): void;
  onOnline(handler: () => void): () => void;
}

export interface AccountDeps {
  store: AccountStoreSeam;
  engine: SyncEngine;
  api: ApiClient;
  storage: KeyValue;
  demo: boolean;
  shell: ShellSeam;
  page: PageSeam;
  /** A modal yes/no question. */
  confirm(text: string): boolean | Promise<boolean>;
  /** Whether the person set the API base URL themselves (then the shell's service is not used). */
  baseUrlOverridden: boolean;
  codeFromDeepLink(url: string): string | null;
}

/** Session checks after the service refused the session: the first at once, later ones spaced out. */
const RECHECK_BASE_MS = 1000;
const RECHECK_MAX_MS = 60_000;

export function createAccountLayer(deps: AccountDeps) {
  const { store, engine, api, storage, shell, page } = deps;

  const state: AccountStore = create<AccountState>()(() => ({
    user: deps.demo ? null : rememberedUser(storage),
    authChecked: false,
    sync: INITIAL_STATUS,
    busy: false,
    lastAuthError: null,
    aiProviders: null,
  }));
  const set = (partial: Partial<AccountState>) => state.setState(partial);
  const get = () => state.getState();

  let starting: Promise<void> = Promise.resolve();
  let suspended = false;
  let signingOut = false;
  let signInSecret: { url: string; secret: string } | null = null;

  /** Starts sync for `user`, after any start before it, and only while that user is still the one signed in. */
  function startSyncFor(user: UserRecord): Promise<void> {
    const next = starting.then(async () => {
      if (suspended || signingOut || get().user?.userId !== user.userId) return;
      try {
        if (!(await claimLocalDataFor(user))) {
          await signOut();
          set({ lastAuthError: SIGN_IN_CANCELLED });
          return;
        }
        if (suspended || signingOut || get().user?.userId !== user.userId) return;
        await engine.start(user.userId);
      } catch (error) {
        console.error("[sync] could not start", error);
      }
    });
    starting = next;
    return next;
  }

  async function claimLocalDataFor(user: UserRecord, confirm?: (count: number) => boolean | Promise<boolean>): Promise<boolean> {
    await store.ready;
    const owner = store.syncState().ownerUserId;
    if (!owner || owner === user.userId) return true;
    const count = store.peekOutbox().length;
    if (count > 0) {
      const ask = confirm ?? ((n: number) => deps.confirm(discardConfirmation(n, user.email)));
      if (!(await ask(count))) return false;
    }
    engine.stop();
    store.resetForNewAccount();
    await store.flush();
    return true;
  }

  async function loadProviders(): Promise<void> {
    try {
      const providers = await api.ai.models();
      const names = Array.isArray(providers) ? providers.map((p) => p?.provider).filter((p): p is string => typeof p === "string") : [];
      if (get().user) set({ aiProviders: names });
    } catch {
      // the assistant stays local
    }
  }

  async function refreshSession(): Promise<void> {
    try {
      const user = await api.me();
      if (!isUser(user)) throw new Error("the service's account record is malformed");
      remember(user);
      set({ user, authChecked: true, lastAuthError: null });
      void startSyncFor(user);
      void loadProviders();
    } catch (error) {
      if (error instanceof ApiError && error.status === 401) {
        forget();
        engine.stop();
        set({ user: null, authChecked: true, aiProviders: null });
        return;
      }
      set({ authChecked: true });
      const user = get().user;
      if (user) void startSyncFor(user);
    }
  }

  /** The end of every sign-in: the code exchange's answer. */
  function completeSignIn(answer: SignInAnswer): void {
    if (typeof answer?.token !== "string" || answer.token === "" || !isUser(answer.user)) throw new Error("the service's sign-in answer is malformed");
    storage.setItem(TOKEN_KEY, answer.token);
    remember(answer.user);
    set({ user: answer.user, authChecked: true });
    void startSyncFor(answer.user);
    void loadProviders();
  }

  async function completeNativeSignIn(code: string): Promise<void> {
    set({ busy: true, lastAuthError: null });
    try {
      completeSignIn(await api.auth.exchange(code));
    } catch (error) {
      set({ lastAuthError: signInErrorText(error) });
    } finally {
      set({ busy: false });
    }
  }

  async function signInWithGoogle(): Promise<void> {
    set({ busy: true, lastAuthError: null });
    try {
      if (shell.inShell()) {
        const redirect = shell.inPhoneShell() ? NATIVE_REDIRECT : "http://127.0.0.1:" + (await shell.startLoopback()) + "/callback";
        let url = api.auth.nativeStartUrl(redirect);
        // The local service's page then needs only a click; its secret goes to that service alone.
        if (signInSecret && signInSecret.url === api.baseUrl) url += "&secret=" + encodeURIComponent(signInSecret.secret);
        await shell.openUrl(url);
      } else {
        const answer = await api.auth.signInWithGoogle(page.address());
        const url = (answer as { url?: unknown } | null)?.url;
        if (typeof url !== "string" || url === "") throw new ApiError(502, answer, "sign-in did not return a URL");
        page.navigate(url);
      }
    } catch (error) {
      set({ lastAuthError: signInErrorText(error) });
    } finally {
      set({ busy: false });
    }
  }

  async function signOut(): Promise<void> {
    set({ busy: true, lastAuthError: null });
    signingOut = true;
    engine.stop();
    try {
      await api.auth.signOut();
    } catch (error) {
      console.error("[sync] sign-out request failed", error);
    } finally {
      forget();
      signingOut = false;
      set({ user: null, busy: false, aiProviders: null });
    }
  }

  async function syncNow(): Promise<void> {
    const user = get().user;
    if (!user) return;
    await startSyncFor(user);
    await engine.syncNow().catch(() => undefined);
  }

  /** This page gave the workspace to another tab: sync stops and never starts again here. */
  function suspend(): void {
    suspended = true;
    engine.stop();
  }

  function installSignInListeners(): void {
    try {
      shell.listen<string>(AUTH_CODE_EVENT, (code) => void completeNativeSignIn(String(code)));
      shell.listen<string>(AUTH_ERROR_EVENT, (text) => set({ busy: false, lastAuthError: "Sign-in failed: " + String(text) }));
    } catch (error) {
      console.error("[sync] loopback listener unavailable", error);
    }
    try {
      shell.onOpenUrls((urls) => {
        for (const url of urls) {
          const code = deps.codeFromDeepLink(url);
          if (code) void completeNativeSignIn(code);
        }
      });
    } catch (error) {
      console.debug("[sync] deep-link listener unavailable", error);
    }
  }

  async function adoptShellService(): Promise<void> {
    if (deps.baseUrlOverridden) return;
    try {
      const local = await shell.localService();
      if (!local?.url) return;
      api.useBaseUrl(local.url);
      if (local.signInSecret) signInSecret = { url: api.baseUrl, secret: local.signInSecret };
    } catch (error) {
      console.debug("[sync] the shell names no service", error);
    }
  }

  /** After the service refused the session, ask it who is signed in; spaced out if it keeps happening. */
  let rechecks = 0;
  let recheckTimer: ReturnType<typeof setTimeout> | null = null;
  function watchSession(status: SyncStatus, previous: SyncStatus): void {
    if (status.status === "idle" || status.status === "live") rechecks = 0;
    if (status.status !== "unauthenticated" || previous.status === "unauthenticated" || recheckTimer !== null) return;
    const delay = rechecks === 0 ? 0 : Math.min(RECHECK_MAX_MS, RECHECK_BASE_MS * 2 ** (rechecks - 1));
    rechecks += 1;
    recheckTimer = setTimeout(() => {
      recheckTimer = null;
      void refreshSession();
    }, delay);
  }

  let initialised: Promise<void> | null = null;
  function initSync(): Promise<void> {
    initialised ??= (async () => {
      if (deps.demo) {
        set({ user: null, authChecked: true });
        return;
      }
      let previous = engine.current;
      engine.onState((sync) => {
        set({ sync });
        const before = previous;
        previous = sync;
        watchSession(sync, before);
      });
      page.onOnline(() => {
        const user = get().user;
        if (user) void startSyncFor(user);
      });
      if (shell.inShell()) {
        installSignInListeners();
        await adoptShellService();
      }
      await store.ready;
      await refreshSession();
    })();
    return initialised;
  }

  function remember(user: UserRecord): void {
    storage.setItem(USER_KEY, JSON.stringify(user));
  }

  function forget(): void {
    storage.removeItem(TOKEN_KEY);
    storage.removeItem(USER_KEY);
  }

  return {
    useAccountStore: state,
    initSync,
    refreshSession,
    claimLocalDataFor,
    signOut,
    syncNow,
    signInWithGoogle,
    completeNativeSignIn,
    suspend,
    /** Resolves once every start asked for so far has run (for tests and the status line). */
    settled: () => starting,
    /** The remote assistant's view of the account (providers only while signed in). */
    providers: () => (get().user ? get().aiProviders : null),
    isSignedIn: () => get().user !== null,
  };
}

export type AccountLayer = ReturnType<typeof createAccountLayer>;

function isUser(value: unknown): value is UserRecord {
  const u = value as UserRecord | null;
  return u !== null && typeof u === "object" && typeof u.userId === "string" && u.userId !== "" && typeof u.email === "string";
}

function rememberedUser(storage: KeyValue): UserRecord | null {
  try {
    const text = storage.getItem(USER_KEY);
    if (!text) return null;
    const user = JSON.parse(text) as unknown;
    return isUser(user) ? user : null;
  } catch {
    return null;
  }
}
