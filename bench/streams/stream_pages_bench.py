#!/usr/bin/env python3
"""The real program under a stream load from the simulated daemon: frame intervals of the logs
and connections pages (requestAnimationFrame, read through WebKitWebDriver), the number of row
elements in the document, and the CPU time of `frontend` itself and of its web process.

Prints figures and asserts nothing. Run inside an X server and a D-Bus session
(scripts/bench-streams does).
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from control_e2e import start_daemon  # noqa: E402
from frontend_e2e import Run, frontend_pids, wait_for, wait_ready  # noqa: E402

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


def measure_page(d, page, heading, scroll_selector, row_selector, seconds, pids):
    d.script("document.querySelector(`[data-page='${arguments[0]}']`).click(); return 1;", page)
    wait_for(f"the {page} page", lambda: d.script(
        "return [...document.querySelectorAll('h1,h2')].some((h) => h.textContent.includes(arguments[0]));", heading), 20)
    time.sleep(3)  # let the stream reach its steady state
    before = {p: cpu_seconds(p) for p in pids}
    started = time.monotonic()
    frames = d.async_script(MEASURE, seconds, scroll_selector)
    elapsed = time.monotonic() - started
    cpu = {p: (cpu_seconds(p) - before[p]) / elapsed for p in pids}
    rows = d.script("return document.querySelectorAll(arguments[0]).length;", row_selector)
    return frames, rows, cpu


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--simdaemon", required=True)
    parser.add_argument("--seconds", type=float, default=10)
    opts = parser.parse_args()
    artifacts = os.path.join(os.path.dirname(os.path.realpath(opts.frontend)), "bench-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    run = Run(opts.frontend, artifacts)
    daemon = None
    try:
        daemon, descriptor, token = start_daemon(
            opts.simdaemon, run.root, run.log,
            ["--log-rate", "5000", "--connections", "10000", "--connection-updates", "1000"])
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")
        main_pid = frontend_pids(run.frontend)[0]
        pids = [main_pid] + web_processes(main_pid)
        print("load: 5000 log entries/s; 10000 active sessions with 1000 updates/s")
        for page, heading, scroll, rows in (
                ("logs", "实时日志", ".log-list", ".log-row"),
                ("connections", "连接", ".conn-table", ".conn-table [role='rowgroup'] [role='row']")):
            frames, count, cpu = measure_page(d, page, heading, scroll, rows, opts.seconds, pids)
            cpu_text = ", ".join(f"{'frontend' if p == main_pid else 'web process'} {cpu[p] * 100:.1f} %" for p in pids)
            print(f"{page} page: {frames['frames']} frames, frame interval p50 {frames['p50']:.1f} ms, "
                  f"p95 {frames['p95']:.1f} ms (goal <= 20), max {frames['max']:.1f} ms; {count} row elements; "
                  f"CPU of one core: {cpu_text} (goal: frontend < 10 %)")
        run.quit_program()
    finally:
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)
    return 0


if __name__ == "__main__":
    sys.exit(main())
