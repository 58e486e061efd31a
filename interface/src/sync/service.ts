// Where the Norla service lives. Settings of the build: the hosts are
// placeholders until the service is deployed (the signed-in user's own API
// address, kept under "norla_api_url", overrides the base URL).
export const serviceConfig = {
  defaultApiBaseUrl: "https://api.norla.example",
  updateHost: "https://api-staging.norla.example",
} as const;
