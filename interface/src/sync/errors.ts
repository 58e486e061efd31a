// The errors of the service client and the sync engine. Callers tell them
// apart by class (and by `status` for the service's own answers).

/** A non-2xx answer of the service. */
export class ApiError extends Error {
  override readonly name = "ApiError";

  constructor(
    readonly status: number,
    /** The answer's body: its JSON when it parses, else its text. */
    readonly body: unknown,
    message?: string,
  ) {
    super(message ?? "API " + status + ": " + (typeof body === "string" ? body : JSON.stringify(body)));
  }

  get unauthorized(): boolean {
    return this.status === 401;
  }
}

/**
 * A request that failed before any answer came: no network, the service
 * down, the connection refused or cut, or no answer in time. Its message is
 * the platform's own ("Failed to fetch", "Load failed", …).
 */
export class NetworkError extends Error {
  override readonly name = "NetworkError";
}

/** The engine was started for an account other than the one owning the local data. */
export class AccountMismatchError extends Error {
  override readonly name = "AccountMismatchError";

  constructor(
    readonly ownerUserId: string,
    readonly userId: string,
  ) {
    super("local data belongs to account " + ownerUserId + ", not " + userId);
  }
}

/** The status of an error that carries one (an ApiError, or any error with a numeric `status`). */
export function statusOf(error: unknown): number | null {
  const status = (error as { status?: unknown } | null)?.status;
  return typeof status === "number" ? status : null;
}

export function isAbort(error: unknown): boolean {
  return (error as { name?: unknown } | null)?.name === "AbortError";
}

export function messageOf(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}
