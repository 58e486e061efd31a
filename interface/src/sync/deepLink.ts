// Sign-in by deep link, as phone-class shells complete it. The desktop
// registers its own scheme ("norla-beta"), whose URLs never carry a sign-in:
// it signs in through the loopback listener instead.

export const NATIVE_REDIRECT = "norla://auth/callback";

/** The one-time code of a "norla://auth/callback?code=…" URL; null for anything else. */
export function codeFromDeepLink(url: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return null;
  }
  if (parsed.protocol !== "norla:") return null;
  if (!/auth\/callback\/?$/.test(parsed.host + parsed.pathname)) return null;
  return parsed.searchParams.get("code");
}
