// The service's API base URL: the user's override, else the build's default.
// `api` is made from it once, when the interface loads; a changed override
// takes effect after a reload.

import { inShell } from "../platform";
import { LOCAL_SERVICE_URL, serviceConfig } from "./service";

export const API_URL_KEY = "norla_api_url";

/** The build's default: its setting, else the page's own service, else a service on this machine. */
export function defaultApiBaseUrl(): string {
  if (serviceConfig.defaultApiBaseUrl) return serviceConfig.defaultApiBaseUrl;
  if (!inShell() && typeof location !== "undefined" && /^https?:$/.test(location.protocol)) return location.origin;
  return LOCAL_SERVICE_URL;
}

export function apiBaseUrlOverride(): string | null {
  try {
    const value = localStorage.getItem(API_URL_KEY)?.trim();
    return value ? value : null;
  } catch {
    return null;
  }
}

export function apiBaseUrl(): string {
  return apiBaseUrlOverride() ?? defaultApiBaseUrl();
}

/** Sets (or with null or blank text removes) the override; the page must be reloaded to use it. */
export function setApiBaseUrl(url: string | null): void {
  const value = url?.trim() ?? "";
  if (value) localStorage.setItem(API_URL_KEY, value);
  else localStorage.removeItem(API_URL_KEY);
}
