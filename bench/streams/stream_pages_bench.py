#!/usr/bin/env python3
"""The real program under a stream load from the simulated daemon: frame intervals of the logs
and connections pages (requestAnimationFrame, read through WebKitWebDriver), beside the same
page's idle floor taken in the same run with the load switched off; the number of row elements
in the document; the CPU time of `frontend` itself and of its window and web processes; the time
the page spends in its event handler; and the CPU of `frontend` with its window released.

Prints figures and asserts nothing. Run inside an X server and a D-Bus session
(scripts/bench-streams does).
"""

import argparse
import json
import os
import signal
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from frontend_e2e import frontend_pids, wait_for, window_processes  # noqa: E402
from program_session import hidden_start, program_against_daemon  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")

MEASURE = r"""
const secs = arguments[0], scrollSelector = arguments[1];
const done = arguments[arguments.length - 1];
const gaps = [];
let last = performance.now();
const end = last + secs * 1000;
let step = 0;
const frame = (t) => {
  gaps.push(t - last);
  last = t;
  // Scroll a little every frame, back and forth, as a user reading the list would.
  const list = scrollSelector && document.querySelector(scrollSelector);
  if (list) list.scrollTop = (Math.sin(step++ / 30) + 1) * 0.5 * Math.max(0, list.scrollHeight - list.clientHeight) * 0.5;
  if (t < end) requestAnimationFrame(frame);
  else {
    gaps.sort((a, b) => a - b);
    done({frames: gaps.length, p50: gaps[Math.floor(gaps.length * 0.5)], p95: gaps[Math.floor(gaps.length * 0.95)],
          max: gaps[gaps.length - 1]});
  }
};
requestAnimationFrame(frame);
"""


# Wraps the page's event handler to add up the time spent in it (parsing and applying batches,
# Vue's own update runs later, in the frame).
HANDLER_STATS = r"""
const b = window.nbrBridge;
if (!window.__benchStats) {
  const inner = b.onEvent;
  window.__benchStats = {events: 0, ms: 0, chars: 0, byName: {}};
  b.onEvent = (t) => {
    const s = window.__benchStats, a = performance.now();
    try { inner(t); } finally {
      const ms = performance.now() - a, name = (/^\{"name":"([^"]*)"/.exec(t) || [])[1] || "?";
      const n = s.byName[name] || (s.byName[name] = {events: 0, ms: 0, chars: 0});
      s.ms += ms; s.events++; s.chars += t.length || 0; n.ms += ms; n.events++; n.chars += t.length || 0;
    }
  };
}
const s = window.__benchStats, out = JSON.parse(JSON.stringify(s));
s.events = 0; s.ms = 0; s.chars = 0; s.byName = {};
return out;
"""

LOAD = {"logsPerSecond": 5000, "activeConnections": 10000, "updatesPerSecond": 1000}
IDLE = {"logsPerSecond": 0, "activeConnections": 10000, "updatesPerSecond": 0}


def admin(path, request):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(path)
        s.sendall((json.dumps(request) + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(4096)
            if not chunk:
                break
            answer += chunk
    return json.loads(answer or b"{}")


def set_traffic(path, figures):
    admin(path, {"op": "setTraffic", **figures})


def web_processes(parent):
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{entry}/comm") as f:
                    name = f.read().strip()
                if int(fields[1]) == parent and name.startswith("WebKitWebProces"):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK


def show_page(d, page, heading):
    d.script("document.querySelector(`[data-page='${arguments[0]}']`).click(); return 1;", page)
    wait_for(f"the {page} page", lambda: d.script(
        "return [...document.querySelectorAll('h1,h2')].some((h) => h.textContent.includes(arguments[0]));", heading), 20)


def measure(d, scroll_selector, row_selector, seconds, pids):
    d.script(HANDLER_STATS)
    before = {p: cpu_seconds(p) for p in pids}
    started = time.monotonic()
    frames = d.async_script(MEASURE, seconds, scroll_selector)
    elapsed = time.monotonic() - started
    cpu = {p: (cpu_seconds(p) - before[p]) / elapsed for p in pids}
    handler = d.script(HANDLER_STATS)
    handler["perSecondMs"] = handler["ms"] / elapsed
    rows = d.script("return document.querySelectorAll(arguments[0]).length;", row_selector)
    return frames, rows, cpu, handler


def cpu_text(cpu, names):
    return ", ".join(f"{names[p]} {cpu[p] * 100:.1f} %" for p in cpu)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--simdaemon", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    parser.add_argument("--settle", type=float, default=3, help="seconds after a change of load or page")
    parser.add_argument("--no-compositing", action="store_true",
                        help="draw the page without compositing (the engine's WEBKIT_DISABLE_COMPOSITING_MODE)")
    parser.add_argument("--chunk-per-line", action="store_true",
                        help="the daemon sends every stream line as a chunk of its own, as one that flushes each line")
    opts = parser.parse_args()
    env = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"} if opts.no_compositing else {}

    def daemon_args(root):
        return (["--log-rate", "5000", "--connections", "10000", "--connection-updates", "1000",
                 "--admin-socket", os.path.join(root, "admin.sock")] +
                (["--chunk-per-line"] if opts.chunk_per_line else []))

    with program_against_daemon(opts.frontend, opts.simdaemon, daemon_args, env) as (run, _, d, main_pid):
        admin_socket = os.path.join(run.root, "admin.sock")
        window_pids = window_processes(main_pid)
        web_pids = [p for w in window_pids for p in web_processes(w)] + web_processes(main_pid)
        names = {main_pid: "frontend", **{p: "window process" for p in window_pids},
                 **{p: "web process" for p in web_pids}}
        pids = list(names)
        print("load: 5000 log entries/s; 10000 active sessions with 1000 updates/s; "
              "idle: the same 10000 sessions, no log entries, no updates; "
              f"compositing {'off' if opts.no_compositing else 'as the engine chooses'}; "
              f"{'a chunk per line' if opts.chunk_per_line else 'each write of the daemon one chunk'}")
        for page, heading, scroll, rows in (
                ("logs", "实时日志", ".log-list", ".log-row"),
                ("connections", "连接", ".conn-table", ".conn-table [role='rowgroup'] [role='row']")):
            show_page(d, page, heading)
            time.sleep(opts.settle)
            figures = {}
            for what, traffic in (("idle", IDLE), ("loaded", LOAD)):
                set_traffic(admin_socket, traffic)
                time.sleep(opts.settle)
                figures[what] = measure(d, scroll, rows, opts.seconds, pids)
            (idle, _, idle_cpu, _), (loaded, count, cpu, handler) = figures["idle"], figures["loaded"]
            ratio = loaded["p95"] / idle["p95"] if idle["p95"] else float("inf")
            print(f"{page} page: frame interval p95 idle {idle['p95']:.1f} ms, loaded {loaded['p95']:.1f} ms "
                  f"({ratio:.2f}x the floor; goal <= 2x and <= 20 ms); p50 idle {idle['p50']:.1f} / loaded "
                  f"{loaded['p50']:.1f} ms, max loaded {loaded['max']:.1f} ms, {loaded['frames']} frames; "
                  f"{count} row elements")
            print(f"  CPU of one core, loaded: {cpu_text(cpu, names)} (goal: frontend < 10 %); "
                  f"idle: {cpu_text(idle_cpu, names)}")
            print(f"  page event handler, loaded: {handler['events']} events, {handler['chars'] / 1e6:.1f} M chars, "
                  f"{handler['perSecondMs']:.0f} ms per second")
            for name, n in sorted(handler["byName"].items()):
                print(f"    {name}: {n['events']} events, {n['chars'] / max(1, n['events']):.0f} chars each, "
                      f"{n['ms'] / max(1, n['events']):.2f} ms each")
        # Released to the tray under the same load: only the resident program is left.
        d.post("WindowClose")
        wait_for("the released window to go", lambda: d.handles() == [], 15)
        time.sleep(opts.settle)
        before = cpu_seconds(main_pid)
        time.sleep(opts.seconds)
        released = (cpu_seconds(main_pid) - before) / opts.seconds
        print(f"released to the tray under automation (window process kept), loaded: frontend "
              f"{released * 100:.1f} % of one core")
        os.kill(main_pid, signal.SIGTERM)  # no window left to ask
        wait_for("the program to exit", lambda: not frontend_pids(run.frontend), 20)
        # The same without automation, which keeps the window process alive for the driver: a hidden
        # start, whose window process ends once the page has reported ready, as a user's does.
        with hidden_start(run, opts.settle) as hidden_pid:
            # A few percent of a core is a few hundred milliseconds in a window: the median of three
            # windows keeps one busy moment of the machine from deciding the figure.
            windows = []
            for _ in range(3):
                before = cpu_seconds(hidden_pid)
                time.sleep(opts.seconds)
                windows.append((cpu_seconds(hidden_pid) - before) / opts.seconds * 100)
            print(f"hidden start, window process ended, loaded: frontend {sorted(windows)[1]:.1f} % of one core "
                  f"(median of {', '.join(f'{w:.1f}' for w in windows)}; goal < 3 %)")
        return 0


if __name__ == "__main__":
    sys.exit(main())
