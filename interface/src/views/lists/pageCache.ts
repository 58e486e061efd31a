// Each page's last rows, kept for the life of the window so a page shows its
// previous rows at once when it comes back, and its loads, numbered so that a
// slow load never overwrites a newer one.

import { useCallback, useEffect, useRef, useSyncExternalStore } from "react";
import { useNavigationStore } from "../frame/navigation";
import { onViewRefresh } from "./refreshes";

interface Entry {
  value: unknown;
  error: unknown;
  loaded: boolean;
  seq: number;
  listeners: Set<() => void>;
}

const entries = new Map<string, Entry>();

function entry(key: string): Entry {
  let e = entries.get(key);
  if (!e) {
    e = { value: undefined, error: null, loaded: false, seq: 0, listeners: new Set() };
    entries.set(key, e);
  }
  return e;
}

function notify(e: Entry) {
  for (const listener of e.listeners) listener();
}

export function setPageValue<T>(key: string, value: T | ((previous: T | undefined) => T)): void {
  const e = entry(key);
  e.value = typeof value === "function" ? (value as (p: T | undefined) => T)(e.value as T | undefined) : value;
  e.error = null;
  e.loaded = true;
  notify(e);
}

export function pageValue<T>(key: string): T | undefined {
  return entries.get(key)?.value as T | undefined;
}

/** Drops every page's rows (tests and a workspace switch). */
export function clearPageCache(): void {
  entries.clear();
}

export interface PageRows<T> {
  value: T | undefined;
  loaded: boolean;
  error: unknown;
}

/** The page's cached value and a setter. */
export function usePageRows<T>(key: string): [PageRows<T>, (value: T | ((previous: T | undefined) => T)) => void] {
  const e = entry(key);
  const subscribe = useCallback(
    (listener: () => void) => {
      const current = entry(key);
      current.listeners.add(listener);
      return () => current.listeners.delete(listener);
    },
    [key],
  );
  // A changing value object would loop useSyncExternalStore; snapshot the parts.
  const value = useSyncExternalStore(subscribe, () => entry(key).value) as T | undefined;
  const error = useSyncExternalStore(subscribe, () => entry(key).error);
  const loaded = useSyncExternalStore(subscribe, () => entry(key).loaded);
  const set = useCallback((v: T | ((previous: T | undefined) => T)) => setPageValue(key, v), [key]);
  void e;
  return [{ value, loaded, error }, set];
}

export type Loader = (isStale: () => boolean) => Promise<void>;

/**
 * Loads the page when it is shown and again after changes of planner data
 * while it is shown (see refreshes.ts). A page that is not shown is unmounted and reloads when it
 * comes back. A failed load keeps the previous rows and records the error.
 */
export function usePageLoader(key: string, loader: Loader): () => Promise<void> {
  const latest = useRef(loader);
  latest.current = loader;
  const reload = useCallback(async () => {
    const e = entry(key);
    const mine = ++e.seq;
    const isStale = () => entry(key).seq !== mine;
    try {
      await latest.current(isStale);
    } catch (error) {
      console.error("[norla] " + key + " load failed:", error);
      if (!isStale()) {
        e.error = error;
        notify(e);
      }
    }
  }, [key]);
  useEffect(() => {
    void reload();
    return onViewRefresh(reload);
  }, [reload]);
  return reload;
}

/** While the page is shown, its rows in display order are the ones the arrow keys walk. */
export function usePublishVisibleIds(key: string, ids: readonly string[]): void {
  const current = useNavigationStore((s) => s.currentPage);
  useEffect(() => {
    if (current === key || (key.startsWith("tag:") && current === "tag-filter")) publishVisibleIds(ids);
  }, [current, key, ids]);
}

export function publishVisibleIds(ids: readonly string[]): void {
  const state = useNavigationStore.getState();
  if (sameIds(state.visibleIds, ids)) return;
  state.setVisibleIds(ids);
}

function sameIds(a: readonly string[], b: readonly string[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}
