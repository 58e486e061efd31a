// A fetch for the MCP client over node:http with kept-alive sockets. Node's
// own fetch spends 0.3 to 0.5 ms of the client's time on each loopback round
// trip (against about 0.1 ms here), which would hide the server's own cost in
// every row of the benchmark. Answers of one JSON text are read whole; event
// streams are handed on as they come.

import http from "node:http";
import { Readable } from "node:stream";
import type { FetchLike } from "@modelcontextprotocol/sdk/shared/transport.js";

export interface LeanFetch {
  fetch: FetchLike;
  close(): void;
}

export function leanFetch(): LeanFetch {
  const agent = new http.Agent({ keepAlive: true });
  const fetch: FetchLike = (url, init = {}) =>
    new Promise<Response>((resolve, reject) => {
      const headers = Object.fromEntries(new Headers(init.headers).entries());
      const request = http.request(
        url,
        { method: init.method ?? "GET", headers, agent, signal: init.signal ?? undefined },
        (response) => {
          const out = new Headers();
          for (const [name, value] of Object.entries(response.headers)) {
            if (value !== undefined) out.set(name, Array.isArray(value) ? value.join(", ") : value);
          }
          const status = response.statusCode ?? 0;
          const meta = { status, statusText: response.statusMessage, headers: out };
          if (status === 204 || status === 304) {
            response.resume();
            resolve(new Response(null, meta));
          } else if ((out.get("content-type") ?? "").startsWith("text/event-stream")) {
            resolve(new Response(Readable.toWeb(response) as ReadableStream, meta));
          } else {
            const chunks: Buffer[] = [];
            response.on("data", (chunk: Buffer) => chunks.push(chunk));
            response.on("end", () => resolve(new Response(Buffer.concat(chunks), meta)));
            response.on("error", reject);
          }
        },
      );
      request.on("error", reject);
      request.end(typeof init.body === "string" ? init.body : undefined);
    });
  return { fetch, close: () => agent.destroy() };
}
