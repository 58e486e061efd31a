#!/usr/bin/env python3
"""Start-up with the updater on against off, in one run.

"on" is the app as shipped, its manifest address pointed at a loopback server
that offers a newer version (the check itself waits for the page, 10 s after
the planner shows); "off" leaves the updater and process facilities out
(NORLA_UPDATES=off). For each start: time from process start to the page's
first native call. Reports medians and the on/off ratio.

  xvfb-run -a python3 shell/bench/update_startup.py <norla> [starts]
"""
import http.server
import os
import shutil
import statistics
import sys
import tempfile
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from startup import one_start  # noqa: E402


class Manifest(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b'{"version":"9.9.9","url":"http://127.0.0.1:1/p.tar.gz","signature":"x"}'
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    norla = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 9
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manifest)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    endpoint = f"http://127.0.0.1:{server.server_address[1]}/latest.json"
    variants = (("off", {"NORLA_UPDATES": "off"}), ("on", {"NORLA_UPDATE_ENDPOINT": endpoint}))
    results = {name: [] for name, _ in variants}
    for i in range(starts):
        for name, extra in variants if i % 2 == 0 else reversed(variants):
            home = tempfile.mkdtemp(prefix="norla-bench-")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
                       NORLA_LOG="1", GTK_A11Y="none", WEBKIT_A11Y_BUS_ADDRESS="", GSETTINGS_BACKEND="memory",
                       **extra)
            results[name].append(one_start([norla], "norla debug: command ", env)[0])
            shutil.rmtree(home, ignore_errors=True)
    server.shutdown()
    med = {k: statistics.median(v) for k, v in results.items()}
    print(f"starts: {starts} each, interleaved (order alternating)")
    for k in ("off", "on"):
        print(f"updater {k:3s} first call {med[k] * 1000:7.0f} ms   (min {min(results[k]) * 1000:.0f}, max {max(results[k]) * 1000:.0f})")
    print(f"ratio on/off  {med['on'] / med['off']:.3f}x")


if __name__ == "__main__":
    main()
