// Open change streams of this node, by user. A committed change reaches
// every node as a poke (through the database engine); each node pokes the
// streams of that user except those of the session or device that made it.

import type { ServerResponse } from "node:http";
import type { FastifyReply } from "fastify";
import type { Db, Poke } from "../storage/db";

interface Stream {
  userId: string;
  sessionId: string | null;
  deviceId: string | null;
  res: ServerResponse;
}

export class StreamHub {
  private byUser = new Map<string, Set<Stream>>();
  private heartbeat: NodeJS.Timeout;
  private unsubscribe: () => void;
  private closing = false;

  constructor(db: Db, heartbeatMs: number) {
    this.unsubscribe = db.onPoke((poke) => this.poke(poke));
    // A comment line now and then keeps proxies from closing a quiet stream.
    this.heartbeat = setInterval(() => this.everyStream((s) => s.res.write(": ping\n\n")), heartbeatMs);
    this.heartbeat.unref();
  }

  get size(): number {
    let n = 0;
    for (const set of this.byUser.values()) n += set.size;
    return n;
  }

  /** Starts an event stream on `res`, already answered with status 200 and its headers; it says "ready". */
  open(res: ServerResponse, userId: string, sessionId: string | null, deviceId: string | null, seq: number): void {
    if (this.closing) {
      res.end();
      return;
    }
    const stream: Stream = { userId, sessionId, deviceId, res };
    let set = this.byUser.get(userId);
    if (!set) this.byUser.set(userId, (set = new Set()));
    set.add(stream);
    res.on("close", () => {
      set.delete(stream);
      if (set.size === 0 && this.byUser.get(userId) === set) this.byUser.delete(userId);
    });
    res.write(event("ready", { seq }));
  }

  poke(poke: Poke): void {
    // A run's confirmation answer travels on the same channel; it is not a change.
    if (poke.runAnswer) return;
    if (poke.userId === "*") return this.pokeAll();
    const set = this.byUser.get(poke.userId);
    if (!set) return;
    if (poke.endSession) {
      for (const s of [...set]) if (s.sessionId === poke.endSession) s.res.end();
      return;
    }
    const text = event("poke", { seq: poke.seq });
    for (const s of set) {
      if (poke.sessionId && s.sessionId === poke.sessionId) continue;
      if (poke.deviceId && s.deviceId === poke.deviceId) continue;
      s.res.write(text);
    }
  }

  /** Pokes every open stream: after pokes may have been missed, every device pulls once. */
  pokeAll(): void {
    const text = event("poke", { seq: 0 });
    this.everyStream((s) => s.res.write(text));
  }

  /** Ends every stream cleanly and refuses new ones; devices reconnect to another node or later. */
  close(): void {
    this.closing = true;
    clearInterval(this.heartbeat);
    this.unsubscribe();
    this.everyStream((s) => s.res.end());
    this.byUser.clear();
  }

  private everyStream(action: (s: Stream) => void): void {
    for (const set of this.byUser.values()) for (const s of [...set]) action(s);
  }
}

/** Takes the response over from Fastify and answers 200 with an event stream's headers. */
export function startEventStream(reply: FastifyReply): ServerResponse {
  reply.hijack();
  const res = reply.raw;
  res.writeHead(200, {
    ...(reply.getHeaders() as Record<string, string>),
    "content-type": "text/event-stream; charset=utf-8",
    "cache-control": "no-store",
    connection: "keep-alive",
    // Tells nginx-like proxies not to hold events back in a buffer.
    "x-accel-buffering": "no",
  });
  res.socket?.setNoDelay(true);
  return res;
}

function event(name: string, data: unknown): string {
  return `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
}
