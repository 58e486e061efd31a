// Where the Norla service lives. Settings of the build: VITE_NORLA_API_URL
// names the service a build talks to by default (the signed-in user's own
// address, kept under "norla_api_url", overrides it). A build without one
// talks to the service that serves its page, or inside the desktop shell to
// the one the shell was started with (scripts/run starts one on loopback).
export const serviceConfig = {
  defaultApiBaseUrl: (import.meta.env.VITE_NORLA_API_URL as string | undefined)?.trim() || null,
  updateHost: "https://api-staging.norla.example",
} as const;

/** The address of a service on this machine started with its defaults (`scripts/service`). */
export const LOCAL_SERVICE_URL = "http://127.0.0.1:8787";
