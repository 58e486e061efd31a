// Server-sent events read from a fetch body: the change stream's pokes and
// the assistant's run events. Written here rather than with EventSource,
// which can send neither a bearer header nor a request body.

export interface ServerEvent {
  /** "message" when the block named none. */
  event: string;
  data: string;
  id?: string;
}

/**
 * Reads `body` to its end, calling `onEvent` for each complete block. Stops
 * early when `signal` fires, cancelling the body; resolves either way.
 * A read failure (the connection cut) rejects.
 */
export async function readServerEvents(
  body: ReadableStream<Uint8Array>,
  onEvent: (event: ServerEvent) => void,
  signal?: AbortSignal,
  /** Hears every piece read, comment lines included. */
  onActivity?: () => void,
): Promise<void> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const cancel = () => void reader.cancel().catch(() => undefined);
  if (signal?.aborted) {
    cancel();
    return;
  }
  signal?.addEventListener("abort", cancel, { once: true });
  const blocks = new BlockSplitter();
  try {
    for (;;) {
      const { value, done } = await reader.read();
      if (signal?.aborted) return;
      if (done) break;
      onActivity?.();
      for (const block of blocks.push(decoder.decode(value, { stream: true }))) {
        const event = parseBlock(block);
        if (event) onEvent(event);
        if (signal?.aborted) return;
      }
    }
    // A last block without its blank line ends with the body.
    for (const block of blocks.push(decoder.decode() + "\n\n")) {
      const event = parseBlock(block);
      if (event) onEvent(event);
    }
  } catch (error) {
    if (signal?.aborted) return;
    throw error;
  } finally {
    signal?.removeEventListener("abort", cancel);
    reader.releaseLock?.();
  }
}

/** Cuts text into blocks at blank lines, whichever line ends it uses; keeps the unfinished tail. */
class BlockSplitter {
  private tail = "";

  push(text: string): string[] {
    this.tail += text;
    const out: string[] = [];
    const pattern = /\r\n\r\n|\n\n|\r\r|\r\n\n|\n\r\n/g;
    let start = 0;
    let match: RegExpExecArray | null;
    while ((match = pattern.exec(this.tail)) !== null) {
      out.push(this.tail.slice(start, match.index));
      start = match.index + match[0].length;
    }
    // An unfinished block (or a "\r" whose "\n" is still to come) waits for more.
    this.tail = this.tail.slice(start);
    return out;
  }
}

export function parseBlock(block: string): ServerEvent | null {
  let event = "message";
  const data: string[] = [];
  let id: string | undefined;
  let sawData = false;
  for (const line of block.split(/\r\n|\n|\r/)) {
    if (line === "" || line.startsWith(":")) continue;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") event = value;
    else if (field === "data") {
      data.push(value);
      sawData = true;
    } else if (field === "id") id = value;
  }
  if (!sawData && event === "message") return null;
  return id === undefined ? { event, data: data.join("\n") } : { event, data: data.join("\n"), id };
}
