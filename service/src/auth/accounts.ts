// Users, their sessions, API keys and one-time sign-in codes. Every secret
// is 256 random bits shown once; only its SHA-256 is stored, so a copy of the
// database signs nobody in. (A fast hash is enough for secrets this long.)

import { createHash, randomBytes, randomUUID } from "node:crypto";
import type { Db } from "../storage/db";

export interface User {
  userId: string;
  email: string;
  name: string | null;
}

/** Who a request speaks for. */
export type Principal =
  | { kind: "session"; user: User; sessionId: string }
  | { kind: "apiKey"; user: User; keyId: string };

export interface ApiKeyRecord {
  id: string;
  name: string;
  prefix: string;
  createdAt: string;
  lastUsedAt: string | null;
}

export const SESSION_PREFIX = "nrs_";
export const API_KEY_PREFIX = "nrk_";
const CODE_PREFIX = "nrc_";
/** Characters of a key shown in lists, after its prefix. */
const KEY_HINT = 6;

export interface AccountOptions {
  sessionDays?: number;
  codeMinutes?: number;
  now?: () => Date;
}

export class Accounts {
  readonly sessionMs: number;
  readonly codeMs: number;
  readonly now: () => Date;

  constructor(
    private db: Db,
    options: AccountOptions = {},
  ) {
    this.sessionMs = (options.sessionDays ?? 30) * 86_400_000;
    this.codeMs = (options.codeMinutes ?? 5) * 60_000;
    this.now = options.now ?? (() => new Date());
  }

  /** The user an identity provider vouched for, made on first sight; email and name follow the provider. */
  async userFor(issuer: string, subject: string, email: string, name: string | null): Promise<User> {
    const id = randomUUID();
    await this.db.run(
      `INSERT INTO users (id, issuer, subject, email, name, created_at) VALUES (?, ?, ?, ?, ?, ?)
       ON CONFLICT (issuer, subject) DO UPDATE SET email = excluded.email, name = excluded.name`,
      [id, issuer, subject, email, name, this.iso()],
    );
    const [row] = await this.db.all<UserRow>(`SELECT id, email, name FROM users WHERE issuer = ? AND subject = ?`, [issuer, subject]);
    return toUser(row);
  }

  async user(userId: string): Promise<User | null> {
    const [row] = await this.db.all<UserRow>(`SELECT id, email, name FROM users WHERE id = ?`, [userId]);
    return row ? toUser(row) : null;
  }

  // ---- Sessions ------------------------------------------------------------

  async createSession(userId: string): Promise<{ token: string; sessionId: string; expiresAt: Date }> {
    const token = secret(SESSION_PREFIX);
    const sessionId = randomUUID();
    const expiresAt = new Date(this.now().getTime() + this.sessionMs);
    await this.db.run(`INSERT INTO sessions (id, user_id, token_hash, created_at, expires_at) VALUES (?, ?, ?, ?, ?)`, [
      sessionId,
      userId,
      hashSecret(token),
      this.iso(),
      expiresAt.toISOString(),
    ]);
    return { token, sessionId, expiresAt };
  }

  /** Revokes the session; its change streams end on every node once this commits. */
  async revokeSession(userId: string, sessionId: string): Promise<void> {
    await this.db.transaction(async (tx) => {
      await tx.run(`UPDATE sessions SET revoked_at = ? WHERE id = ? AND revoked_at IS NULL`, [this.iso(), sessionId]);
      tx.poke({ userId, seq: 0, endSession: sessionId });
    });
  }

  /** The principal of a bearer secret, or null when it is unknown, expired or revoked. */
  async resolve(token: string): Promise<Principal | null> {
    if (token.startsWith(SESSION_PREFIX)) {
      const [row] = await this.db.all<UserRow & { session_id: string }>(
        `SELECT s.id AS session_id, u.id, u.email, u.name FROM sessions s JOIN users u ON u.id = s.user_id
         WHERE s.token_hash = ? AND s.revoked_at IS NULL AND s.expires_at > ?`,
        [hashSecret(token), this.iso()],
      );
      return row ? { kind: "session", user: toUser(row), sessionId: row.session_id } : null;
    }
    if (token.startsWith(API_KEY_PREFIX)) {
      const [row] = await this.db.all<UserRow & { key_id: string; last_used_at: string | null }>(
        `SELECT k.id AS key_id, k.last_used_at, u.id, u.email, u.name FROM api_keys k JOIN users u ON u.id = k.user_id
         WHERE k.key_hash = ? AND k.revoked_at IS NULL`,
        [hashSecret(token)],
      );
      if (!row) return null;
      // "Last used" is shown by the day; writing it once a minute is plenty.
      const now = this.now();
      if (!row.last_used_at || now.getTime() - Date.parse(row.last_used_at) > 60_000) {
        await this.db.run(`UPDATE api_keys SET last_used_at = ? WHERE id = ?`, [now.toISOString(), row.key_id]);
      }
      return { kind: "apiKey", user: toUser(row), keyId: row.key_id };
    }
    return null;
  }

  // ---- API keys ------------------------------------------------------------

  async listKeys(userId: string): Promise<ApiKeyRecord[]> {
    const rows = await this.db.all<KeyRow>(
      `SELECT id, name, prefix, created_at, last_used_at FROM api_keys WHERE user_id = ? AND revoked_at IS NULL ORDER BY created_at, id`,
      [userId],
    );
    return rows.map(toKey);
  }

  /** Makes a key; its `token` is in this answer and nowhere else, ever. */
  async createKey(userId: string, name: string): Promise<ApiKeyRecord & { token: string }> {
    const token = secret(API_KEY_PREFIX);
    const record: KeyRow = { id: randomUUID(), name, prefix: token.slice(0, API_KEY_PREFIX.length + KEY_HINT), created_at: this.iso(), last_used_at: null };
    await this.db.run(`INSERT INTO api_keys (id, user_id, name, prefix, key_hash, created_at) VALUES (?, ?, ?, ?, ?, ?)`, [
      record.id,
      userId,
      record.name,
      record.prefix,
      hashSecret(token),
      record.created_at,
    ]);
    return { ...toKey(record), token };
  }

  /** True when the user had that key; revoking twice, or another user's key, answers false. */
  async revokeKey(userId: string, keyId: string): Promise<boolean> {
    const changed = await this.db.run(`UPDATE api_keys SET revoked_at = ? WHERE id = ? AND user_id = ? AND revoked_at IS NULL`, [this.iso(), keyId, userId]);
    return changed > 0;
  }

  // ---- One-time codes ------------------------------------------------------

  async issueCode(userId: string): Promise<string> {
    const code = secret(CODE_PREFIX);
    await this.db.run(`INSERT INTO auth_codes (code_hash, user_id, expires_at) VALUES (?, ?, ?)`, [
      hashSecret(code),
      userId,
      new Date(this.now().getTime() + this.codeMs).toISOString(),
    ]);
    return code;
  }

  /** The user of an unused, unexpired code, which is used up by this call; null for any other code. */
  async redeemCode(code: string): Promise<User | null> {
    if (!code.startsWith(CODE_PREFIX)) return null;
    const hash = hashSecret(code);
    const now = this.iso();
    return this.db.transaction(async (tx) => {
      const taken = await tx.run(`UPDATE auth_codes SET used_at = ? WHERE code_hash = ? AND used_at IS NULL AND expires_at > ?`, [now, hash, now]);
      if (taken !== 1) return null;
      const [row] = await tx.all<UserRow>(`SELECT u.id, u.email, u.name FROM auth_codes c JOIN users u ON u.id = c.user_id WHERE c.code_hash = ?`, [hash]);
      return row ? toUser(row) : null;
    });
  }

  // ---- Sign-in round trips -------------------------------------------------

  /** Keeps what a sign-in round trip must find again when the browser comes back; answers its state key. */
  async saveSignInState(data: unknown, ttlMs: number): Promise<string> {
    const state = secret("");
    await this.db.run(`INSERT INTO sign_in_states (state_hash, data, expires_at) VALUES (?, ?, ?)`, [
      hashSecret(state),
      JSON.stringify(data),
      new Date(this.now().getTime() + ttlMs).toISOString(),
    ]);
    return state;
  }

  /** The data saved under `state`, removed by this call; null when unknown or expired. */
  async takeSignInState<T>(state: string): Promise<T | null> {
    const rows = await this.db.all<{ data: string; expires_at: string }>(`DELETE FROM sign_in_states WHERE state_hash = ? RETURNING data, expires_at`, [
      hashSecret(state),
    ]);
    const row = rows[0];
    if (!row || row.expires_at <= this.iso()) return null;
    return JSON.parse(row.data) as T;
  }

  /** Drops expired codes, states and sessions; run now and then. */
  async sweep(): Promise<void> {
    const now = this.iso();
    await this.db.run(`DELETE FROM auth_codes WHERE expires_at <= ?`, [now]);
    await this.db.run(`DELETE FROM sign_in_states WHERE expires_at <= ?`, [now]);
    await this.db.run(`DELETE FROM sessions WHERE expires_at <= ?`, [now]);
  }

  private iso(): string {
    return this.now().toISOString();
  }
}

interface UserRow {
  id: string;
  email: string;
  name: string | null;
}

interface KeyRow {
  id: string;
  name: string;
  prefix: string;
  created_at: string;
  last_used_at: string | null;
}

function toUser(row: UserRow): User {
  return { userId: row.id, email: row.email, name: row.name ?? null };
}

function toKey(row: KeyRow): ApiKeyRecord {
  return { id: row.id, name: row.name, prefix: row.prefix, createdAt: row.created_at, lastUsedAt: row.last_used_at };
}

export function secret(prefix: string): string {
  return prefix + randomBytes(32).toString("base64url");
}

export function hashSecret(text: string): string {
  return createHash("sha256").update(text).digest("hex");
}
