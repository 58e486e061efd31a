#!/usr/bin/env python3
"""Start-up benchmark: the app against a bare WebKitGTK page, in one run.

For each start: time from process start to the page's first native call, and
the PSS of the whole process tree (shell + web and network processes) once the
page is up. Reports medians and the app/bare ratios.

  xvfb-run -a python3 shell/bench/startup.py <norla> <bare_page> [starts]
"""
import os
import select
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time


def tree(pid):
    kids = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            kids.setdefault(ppid, []).append(int(entry))
        except (OSError, IndexError, ValueError):
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(kids.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def one_start(cmd, marker, env):
    start = time.monotonic()
    proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    first = None
    deadline = start + 60
    fd = proc.stderr.fileno()
    buf = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            chunk = os.read(fd, 65536)
            if not chunk:
                break
            buf += chunk
            if marker.encode() in buf:
                first = time.monotonic() - start
                break
    time.sleep(1.5)  # let the page settle before measuring memory
    pss = pss_kib(tree(proc.pid))
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    if first is None:
        raise SystemExit(f"{cmd[0]} never reached its first call:\n{buf.decode(errors='replace')}")
    return first, pss


def main():
    # One session bus of our own for every start: without one, the first start
    # auto-launches a bus that points into a home removed after that start.
    if not os.environ.get("DBUS_SESSION_BUS_ADDRESS"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", sys.executable] + sys.argv)
    norla, bare = sys.argv[1], sys.argv[2]
    starts = int(sys.argv[3]) if len(sys.argv) > 3 else 7
    results = {"norla": [], "bare": []}
    for i in range(starts):
        for name, cmd, marker in (("bare", [bare], "bare: first message"),
                                  ("norla", [norla], "norla debug: command ")):
            home = tempfile.mkdtemp(prefix="norla-bench-")
            env = dict(os.environ, HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache",
                       NORLA_LOG="1", GTK_A11Y="none", WEBKIT_A11Y_BUS_ADDRESS="", GSETTINGS_BACKEND="memory")
            results[name].append(one_start(cmd, marker, env))
            shutil.rmtree(home, ignore_errors=True)
    med = {k: (statistics.median(t for t, _ in v), statistics.median(p for _, p in v)) for k, v in results.items()}
    print(f"starts: {starts} each, interleaved")
    for k in ("bare", "norla"):
        print(f"{k:6s} first call {med[k][0] * 1000:7.0f} ms   PSS {med[k][1] / 1024:6.0f} MiB")
    print(f"ratio  first call {med['norla'][0] / med['bare'][0]:.2f}x   PSS {med['norla'][1] / med['bare'][1]:.2f}x")


if __name__ == "__main__":
    main()
