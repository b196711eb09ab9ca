#!/usr/bin/env python3
"""The real program left running under the simulated daemon's heaviest stream load (5,000 log
entries/s; 10,000 sessions with 1,000 updates/s): its window on the logs page, then on the
connections page. Prints the proportional set size (PSS) of `frontend`, its window process and
the web process every minute, then the growth of the program's own processes over the last 20
minutes and the web process's median over the last 10 minutes against the first 10.

Prints figures and its verdict, asserts nothing. Run inside an X server and a D-Bus session
(scripts/bench-soak does).
"""

import argparse
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "e2e"))
sys.path.insert(0, os.path.join(HERE, "..", "streams"))
from frontend_e2e import window_processes  # noqa: E402
from program_session import program_against_daemon  # noqa: E402
from stream_pages_bench import web_processes, show_page  # noqa: E402

PAGES = (("logs", "实时日志"), ("connections", "连接"))
LOAD_ARGS = ["--log-rate", "5000", "--connections", "10000", "--connection-updates", "1000"]
# The program's own processes may grow by this much over the growth window.
GROWTH_GOAL = 0.05
GROWTH_WINDOW_MINUTES = 20
WEB_WINDOW_MINUTES = 10


def pss_kib(pid):
    """The process's proportional set size in KiB, or None once it is gone."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def sample(main_pid):
    """PSS in MiB of the resident program, its window processes and their web processes (a
    process that was replaced since the last sample is found again)."""
    windows = window_processes(main_pid)
    webs = [p for w in windows for p in web_processes(w)]

    def total(pids):
        sizes = [s for s in (pss_kib(p) for p in pids) if s is not None]
        return sum(sizes) / 1024 if sizes else None

    return {"frontend": total([main_pid]), "frontend-window": total(windows), "web process": total(webs)}


def mib(value):
    return "gone" if value is None else f"{value:.1f}"


def growth(series):
    first, last = series[0], series[-1]
    if first is None or last is None or first == 0:
        return None
    return (last - first) / first


def report(samples, minutes):
    names = ("frontend", "frontend-window")
    span = min(GROWTH_WINDOW_MINUTES, minutes)
    ok = True
    print(f"\ngrowth over the last {span} minute(s) (goal <= {GROWTH_GOAL * 100:.0f} %):")
    for name in names:
        g = growth([s[name] for s in samples[-(span + 1):]])
        met = g is not None and g <= GROWTH_GOAL
        ok &= met
        shown = "unknown" if g is None else f"{g * 100:+.1f} %"
        print(f"  {name}: {shown} ({'met' if met else 'missed'})")
    # With fewer than twice the window's minutes the two halves of the run stand in for it.
    width = min(WEB_WINDOW_MINUTES, max(1, minutes // 2))
    web = [s["web process"] for s in samples[1:] if s["web process"] is not None]
    if len(web) >= 2 * width:
        first, last = statistics.median(web[:width]), statistics.median(web[-width:])
        met = last <= first
        ok &= met
        print(f"web process median: first {width} minute(s) {first:.1f} MiB, last {width} minute(s) "
              f"{last:.1f} MiB (goal: last no higher; {'met' if met else 'missed'})")
    else:
        ok = False
        print(f"web process median: too few samples ({len(web)})")
    print(f"verdict: {'all goals met' if ok else 'a goal was missed'}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--simdaemon", required=True)
    parser.add_argument("--minutes", type=int, default=30)
    parser.add_argument("--switch-after", type=float, default=None,
                        help="minutes on the logs page before the connections page (default: half the run)")
    parser.add_argument("--interval", type=float, default=60, help="seconds between samples")
    opts = parser.parse_args()
    if opts.minutes < 1:
        parser.error("--minutes must be at least 1")
    switch_after = opts.minutes / 2 if opts.switch_after is None else opts.switch_after
    with program_against_daemon(opts.frontend, opts.simdaemon, LOAD_ARGS) as (_, daemon, d, main_pid):
        show_page(d, *PAGES[0])
        page = PAGES[0][0]
        print(f"load: {' '.join(LOAD_ARGS)}; logs page, connections page after {switch_after:g} minute(s); "
              f"PSS in MiB every {opts.interval:g} s")
        print(f"{'minute':>6}  {'page':<11}  {'frontend':>8}  {'frontend-window':>15}  {'web process':>11}")
        samples = []
        start = time.monotonic()
        for minute in range(opts.minutes + 1):
            # Each sample at its own time from the start: the page switch and the sampling itself
            # take no share of the next minute.
            due = start + minute * opts.interval
            time.sleep(max(0, due - time.monotonic()))
            if page == PAGES[0][0] and minute >= switch_after:
                show_page(d, *PAGES[1])
                page = PAGES[1][0]
            s = sample(main_pid)
            samples.append(s)
            print(f"{minute:>6}  {page:<11}  {mib(s['frontend']):>8}  {mib(s['frontend-window']):>15}  "
                  f"{mib(s['web process']):>11}", flush=True)
            if s["frontend"] is None or daemon.poll() is not None:
                print("the program or the daemon ended during the soak")
                return 1
        report(samples, opts.minutes)
        return 0


if __name__ == "__main__":
    sys.exit(main())
