// The page's one service client, sync engine and account layer, wired to
// the interface's store, the shell and the browser. Views and the other
// areas use these exports; tests build their own from accountLayer.ts.

import { facility, inPhoneShell, inShell, invoke, listen, openUrl } from "../platform";
import { localStore, demoMode } from "../store/instance";
import { setAccountSeam } from "../store/midnight";
import { ApiClient } from "./api";
import { apiBaseUrl, apiBaseUrlOverride } from "./baseUrl";
import { SyncEngine } from "./engine";
import { TOKEN_KEY, createAccountLayer } from "./accountLayer";
import { codeFromDeepLink } from "./deepLink";

export { apiBaseUrl, setApiBaseUrl } from "./baseUrl";
export { NATIVE_REDIRECT, codeFromDeepLink } from "./deepLink";

function readToken(): string | null {
  try {
    return localStorage.getItem(TOKEN_KEY);
  } catch {
    return null;
  }
}

export const api = new ApiClient(apiBaseUrl(), readToken);

export const syncEngine = new SyncEngine(localStore, api, {
  log: (message, detail) => (detail === undefined ? console.log("[sync] " + message) : console.log("[sync] " + message, detail)),
});

const layer = createAccountLayer({
  store: localStore,
  engine: syncEngine,
  api,
  storage: {
    getItem: (k) => localStorage.getItem(k),
    setItem: (k, v) => localStorage.setItem(k, v),
    removeItem: (k) => localStorage.removeItem(k),
  },
  demo: demoMode,
  shell: {
    inShell,
    inPhoneShell,
    startLoopback: () => invoke<number>("start_auth_loopback"),
    openUrl,
    listen,
    onOpenUrls: (handler) =>
      listen<unknown>("deep-link:open-url", (urls) => {
        if (Array.isArray(urls)) handler(urls.filter((u): u is string => typeof u === "string"));
      }),
    localService: () => invoke<{ url: string | null; signInSecret: string | null }>(facility.localService),
  },
  page: {
    address: () => window.location.href,
    navigate: (url) => window.location.assign(url),
    onOnline: (handler) => {
      window.addEventListener("online", handler);
      return () => window.removeEventListener("online", handler);
    },
  },
  confirm: (text) => window.confirm(text),
  baseUrlOverridden: apiBaseUrlOverride() !== null,
  codeFromDeepLink,
});

export const {
  useAccountStore,
  initSync,
  refreshSession,
  claimLocalDataFor,
  signOut,
  syncNow,
  signInWithGoogle,
  completeNativeSignIn,
} = layer;

/** Stops sync in a tab that gave the workspace to another one. */
export const suspendSync = layer.suspend;

// While signed in, the midnight tick syncs instead of rolling over locally.
setAccountSeam({ isSignedIn: layer.isSignedIn, syncNow: () => layer.syncNow() });

// The assistant runs on the service only when the service offers models;
// its module is loaded then, not before.
useAccountStore.subscribe((state, previous) => {
  const offered = state.user !== null && (state.aiProviders?.length ?? 0) > 0;
  const before = previous.user !== null && (previous.aiProviders?.length ?? 0) > 0;
  if (offered === before) return;
  void import("../agent/assistant/assistant").then(({ setRemoteAssistant }) =>
    setRemoteAssistant(
      offered
        ? {
            providers: layer.providers,
            chat: (body, handlers, signal) => api.ai.chat(body, handlers, signal),
            title: (body) => api.ai.title(body),
          }
        : null,
    ),
  );
});
