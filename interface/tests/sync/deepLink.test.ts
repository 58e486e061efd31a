import { afterEach, expect, it, vi } from "vitest";
import { onOpenUrls } from "../../src/platform";
import type { ShellBridge } from "../../src/platform";
import { codeFromDeepLink } from "../../src/sync/deepLink";

afterEach(() => vi.unstubAllGlobals());

it.each([
  ["norla://auth/callback?code=abc", "abc"],
  ["norla://auth/callback/?code=abc", "abc"],
  ["norla://auth/callback?state=s&code=abc", "abc"],
  ["norla://auth/callback", null],
  // The desktop's own scheme never signs in.
  ["norla-beta://auth/callback?code=abc", null],
  ["https://app.norla.example/auth/callback?code=abc", null],
  ["norla://auth/other?code=abc", null],
  ["not a url", null],
  ["", null],
])("codeFromDeepLink(%j) is %j", (url, code) => {
  expect(codeFromDeepLink(url)).toBe(code);
});

it("delivers each list of opened URLs, and desktop ones give no sign-in code", () => {
  let deliver: (payload: unknown) => void = () => {};
  const bridge: ShellBridge = {
    invoke: async () => null,
    listen: (event, handler) => {
      expect(event).toBe("deep-link:open-url");
      deliver = handler;
      return () => {
        deliver = () => {};
      };
    },
  };
  vi.stubGlobal("window", { __NORLA_IPC__: bridge });
  const seen: string[][] = [];
  const stop = onOpenUrls((urls) => seen.push(urls));
  deliver(["norla-beta://open?x=1", "norla-beta://auth/callback?code=abc"]);
  deliver("not a list");
  stop();
  deliver(["norla-beta://late"]);
  expect(seen).toEqual([["norla-beta://open?x=1", "norla-beta://auth/callback?code=abc"]]);
  expect(seen[0]!.map(codeFromDeepLink)).toEqual([null, null]);
});
