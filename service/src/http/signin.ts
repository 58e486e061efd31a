// Sign-in: the desktop's native round trip (start page → identity → one-time
// code at a loopback or deep-link address → exchange), the browser's round
// trip (→ session cookie), and sign-out. Identity comes from an OpenID
// Connect provider, or — on a service bound to loopback — from the local
// account page, which asks for a secret only the person who runs the service
// can read, so another local account reaching the port gets nothing.

import { timingSafeEqual } from "node:crypto";
import { userInfo } from "node:os";
import type { FastifyInstance, FastifyReply, FastifyRequest } from "fastify";
import * as oidc from "openid-client";
import type { Services } from "./context";
import { authenticate, noStore, originAllowed, sessionCookie } from "./context";
import { HttpError } from "./errors";
import type { User } from "../auth/accounts";

/** The desktop app's deep-link schemes: the phone shells' and the desktop build's. */
const APP_SCHEMES = ["norla:", "norla-beta:"];
/** How long a person may take on the identity provider's pages. */
const ROUND_TRIP_MS = 15 * 60_000;
const LOCAL_ISSUER = "local";

type Flow = { kind: "native"; redirect: string } | { kind: "web"; callbackURL: string };
interface SavedFlow {
  flow: Flow;
  verifier?: string;
  nonce?: string;
}

/** Why a native redirect address is refused, or null for the loopback callback and the app's own scheme. */
export function redirectProblem(text: string): string | null {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return "the redirect is not an address";
  }
  if (url.username || url.password || url.search || url.hash) return "the redirect may carry no user, query or fragment";
  if (url.protocol === "http:") {
    if (url.hostname !== "127.0.0.1" || url.port === "" || url.pathname !== "/callback") return "only http://127.0.0.1:<port>/callback is allowed";
    return null;
  }
  if (APP_SCHEMES.includes(url.protocol) && url.host === "auth" && url.pathname === "/callback") return null;
  return "only the app's loopback callback or its own deep link is allowed";
}

export async function signInRoutes(app: FastifyInstance, services: Services): Promise<void> {
  const { config, accounts } = services;
  let provider: Promise<oidc.Configuration> | null = null;
  const oidcConfig = (): Promise<oidc.Configuration> => {
    const settings = config.oidc!;
    provider ??= oidc
      .discovery(new URL(settings.issuer), settings.clientId, settings.clientSecret, undefined, {
        // Plain http only for a provider on this machine (development and tests).
        execute: /^http:\/\/(127\.0\.0\.1|localhost)[:/]/.test(settings.issuer) ? [oidc.allowInsecureRequests] : [],
      })
      .catch((error: unknown) => {
        provider = null;
        throw error;
      });
    return provider;
  };

  /** Where the browser goes to prove who the person is. */
  const identityUrl = async (flow: Flow): Promise<string> => {
    if (!config.oidc) {
      const state = await accounts.saveSignInState({ flow } satisfies SavedFlow, ROUND_TRIP_MS);
      return `${config.publicUrl}/auth/local?state=${encodeURIComponent(state)}`;
    }
    const provider = await oidcConfig();
    const verifier = oidc.randomPKCECodeVerifier();
    const nonce = oidc.randomNonce();
    const state = await accounts.saveSignInState({ flow, verifier, nonce } satisfies SavedFlow, ROUND_TRIP_MS);
    return oidc
      .buildAuthorizationUrl(provider, {
        redirect_uri: `${config.publicUrl}/auth/oidc/callback`,
        scope: "openid email profile",
        code_challenge: await oidc.calculatePKCECodeChallenge(verifier),
        code_challenge_method: "S256",
        state,
        nonce,
      })
      .toString();
  };

  /** Ends a round trip: a code for the app, or a session cookie for the browser. */
  const finish = async (reply: FastifyReply, flow: Flow, user: User) => {
    if (flow.kind === "native") {
      const code = await accounts.issueCode(user.userId);
      return noStore(reply).redirect(withQuery(flow.redirect, { code }), 302);
    }
    const session = await accounts.createSession(user.userId);
    reply.header("set-cookie", sessionCookie(services, session.token, session.expiresAt));
    return noStore(reply).redirect(flow.callbackURL, 302);
  };

  const fail = (reply: FastifyReply, flow: Flow, error: string) => {
    if (flow.kind === "native") return noStore(reply).redirect(withQuery(flow.redirect, { error }), 302);
    return noStore(reply).redirect(withQuery(flow.callbackURL, { error }), 302);
  };

  app.get<{ Querystring: { redirect?: string; secret?: string } }>("/auth/native/start", async (request, reply) => {
    const redirect = request.query.redirect ?? "";
    const problem = redirectProblem(redirect);
    if (problem) return page(reply, 400, "Sign-in address refused", `This sign-in was started with an address Norla does not send codes to: ${problem}.`);
    const url = await identityUrl({ kind: "native", redirect });
    // The app may pass the local secret along so the person needs only one click.
    const secret = request.query.secret;
    return noStore(reply).redirect(secret && !config.oidc ? withQuery(url, { secret }) : url, 302);
  });

  app.post<{ Body: { code: string } }>(
    "/auth/native/exchange",
    { schema: { body: { type: "object", required: ["code"], properties: { code: { type: "string", minLength: 1, maxLength: 200 } } } } },
    async (request, reply) => {
      const user = await accounts.redeemCode(request.body.code);
      if (!user) throw new HttpError(400, "this sign-in code is unknown, used or expired; sign in again");
      const session = await accounts.createSession(user.userId);
      return noStore(reply).send({ token: session.token, user });
    },
  );

  app.post<{ Body: { provider?: string; callbackURL?: string } }>(
    "/api/auth/sign-in/social",
    {
      schema: {
        body: {
          type: "object",
          required: ["callbackURL"],
          properties: { provider: { type: "string", maxLength: 50 }, callbackURL: { type: "string", maxLength: 2000 }, disableRedirect: { type: "boolean" } },
        },
      },
    },
    async (request, reply) => {
      const callbackURL = request.body.callbackURL!;
      let origin: string;
      try {
        origin = new URL(callbackURL).origin;
      } catch {
        throw new HttpError(400, "callbackURL is not an address");
      }
      // Only the planner's own pages get a session: no open redirect.
      if (!originAllowed(services, origin) || origin === "null") throw new HttpError(400, "callbackURL must be a page of this service's planner");
      return noStore(reply).send({ url: await identityUrl({ kind: "web", callbackURL }), redirect: false });
    },
  );

  app.post("/api/auth/sign-out", async (request, reply) => {
    const principal = await authenticate(services, request);
    if (principal.kind === "session") await accounts.revokeSession(principal.user.userId, principal.sessionId);
    reply.header("set-cookie", sessionCookie(services, null, null));
    return reply.status(204).send();
  });

  // ---- OpenID Connect --------------------------------------------------------

  app.get<{ Querystring: { state?: string } }>("/auth/oidc/callback", async (request, reply) => {
    if (!config.oidc) throw new HttpError(404, "this service signs in with its local account page");
    const saved = request.query.state ? await accounts.takeSignInState<SavedFlow>(request.query.state) : null;
    if (!saved) return page(reply, 400, "Sign-in expired", "This sign-in is unknown or took too long. Go back to Norla and try again.");
    try {
      const provider = await oidcConfig();
      const tokens = await oidc.authorizationCodeGrant(provider, new URL(request.url, config.publicUrl), {
        pkceCodeVerifier: saved.verifier,
        expectedNonce: saved.nonce,
        expectedState: request.query.state,
      });
      const claims = tokens.claims();
      if (!claims) throw new Error("the provider sent no identity");
      const email = typeof claims.email === "string" ? claims.email : null;
      if (!email || claims.email_verified === false) return fail(reply, saved.flow, "this account has no verified email address");
      const name = typeof claims.name === "string" ? claims.name : null;
      const user = await accounts.userFor(String(claims.iss), String(claims.sub), email, name);
      return finish(reply, saved.flow, user);
    } catch (error) {
      request.log.warn({ err: error }, "OpenID Connect sign-in failed");
      return fail(reply, saved.flow, providerError(request) ?? "the identity provider did not confirm the sign-in");
    }
  });

  // ---- The local account page --------------------------------------------

  app.get<{ Querystring: { state?: string; secret?: string } }>("/auth/local", async (request, reply) => {
    if (!services.localSecret) throw new HttpError(404, "this service signs in through its identity provider");
    checkLoopbackPeer(request);
    const state = request.query.state ?? "";
    const known = secretMatches(services.localSecret, request.query.secret);
    return page(reply, 200, "Sign in to Norla", localForm(state, known ? request.query.secret! : null, false));
  });

  app.post<{ Body: { state?: string; secret?: string } }>("/auth/local", async (request, reply) => {
    if (!services.localSecret) throw new HttpError(404, "this service signs in through its identity provider");
    checkLoopbackPeer(request);
    const { state = "", secret } = request.body ?? {};
    if (!secretMatches(services.localSecret, secret)) return page(reply, 403, "Sign in to Norla", localForm(state, null, true));
    const saved = await accounts.takeSignInState<SavedFlow>(state);
    if (!saved) return page(reply, 400, "Sign-in expired", "This sign-in is unknown or took too long. Go back to Norla and try again.");
    const me = userInfo().username;
    const user = await accounts.userFor(LOCAL_ISSUER, me, `${me}@localhost`, me);
    return finish(reply, saved.flow, user);
  });

  app.addContentTypeParser("application/x-www-form-urlencoded", { parseAs: "string", bodyLimit: 8192 }, (_request, body, done) => {
    done(null, Object.fromEntries(new URLSearchParams(body as string)));
  });
}

function checkLoopbackPeer(request: FastifyRequest): void {
  const peer = request.socket.remoteAddress ?? "";
  if (!/^(127\.|::1$|::ffff:127\.)/.test(peer)) throw new HttpError(403, "the local account page answers only this computer");
}

function secretMatches(expected: string, given: unknown): boolean {
  if (typeof given !== "string") return false;
  const a = Buffer.from(expected);
  const b = Buffer.from(given.trim());
  return a.length === b.length && timingSafeEqual(a, b);
}

function providerError(request: FastifyRequest): string | null {
  const query = request.query as Record<string, unknown>;
  return typeof query.error === "string" && query.error.length < 200 ? query.error : null;
}

function withQuery(address: string, params: Record<string, string>): string {
  const url = new URL(address);
  for (const [k, v] of Object.entries(params)) url.searchParams.set(k, v);
  return url.toString();
}

function localForm(state: string, secret: string | null, wrong: boolean): string {
  const account = escapeHtml(userInfo().username);
  const field = secret
    ? `<input type="hidden" name="secret" value="${escapeHtml(secret)}">`
    : `<label>Sign-in secret<br><input name="secret" type="password" autocomplete="off" required autofocus></label>
       <p class="hint">It is in the file <code>local-sign-in-secret</code> in the service's data folder, readable only by the account that runs the service.</p>`;
  return `<p>Continue as <strong>${account}</strong> on this computer.</p>
    ${wrong ? `<p class="error">That secret is not right.</p>` : ""}
    <form method="post" action="/auth/local">
      <input type="hidden" name="state" value="${escapeHtml(state)}">
      ${field}
      <button type="submit">Continue</button>
    </form>`;
}

/** A small complete page; nothing on it is loaded from elsewhere. */
function page(reply: FastifyReply, status: number, title: string, body: string): FastifyReply {
  const html = `<!doctype html><html lang="en"><head><meta charset="utf-8"><meta name="viewport" content="width=device-width,initial-scale=1">
<title>Norla</title><style>body{display:grid;place-items:center;min-height:100vh;margin:0;font:15px -apple-system,system-ui,sans-serif;color:#222}
main{max-width:28em;padding:1em}h2{font-weight:600;margin:0 0 .4em}button{font:inherit;padding:.4em 1.2em;margin-top:.8em}
input{font:inherit;width:100%;box-sizing:border-box}.hint{color:#666;font-size:13px}.error{color:#b00020}</style></head>
<body><main><h2>${escapeHtml(title)}</h2>${body.startsWith("<") ? body : `<p>${escapeHtml(body)}</p>`}</main></body></html>`;
  return noStore(reply)
    .status(status)
    .header("content-type", "text/html; charset=utf-8")
    .header("content-security-policy", "default-src 'none'; style-src 'unsafe-inline'; frame-ancestors 'none'; base-uri 'none'")
    .header("referrer-policy", "no-referrer")
    .send(html);
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]!);
}
