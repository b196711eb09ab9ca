#!/usr/bin/env python3
"""What a window left open costs: the CPU of the program's whole process tree (the resident
program, its window process and the engine's web and network processes) while each page is
shown against a quiet simulated daemon (one log entry a second, three open sessions), then with
the window minimised, hidden and released, beside the bare WebKitGTK program showing a static page.

CPU is read as the time the processes consumed over a window, in % of one core; each figure is
measured several times and every window is printed, because the machine may be shared. Prints
figures and asserts nothing. Run inside an X server and a D-Bus session (scripts/bench-idle does).
"""

import argparse
import ctypes
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from control_e2e import status_line  # noqa: E402
from frontend_e2e import TITLE, frontend_pids, wait_for  # noqa: E402
from program_session import hidden_start, program_against_daemon  # noqa: E402

CLK = os.sysconf("SC_CLK_TCK")
PAGES = (("service", "服务"), ("logs", "日志"), ("connections", "连接"), ("settings", "设置"), ("about", "关于"))


def parents():
    """Every process's parent."""
    out = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    out[int(entry)] = int(f.read().rsplit(")", 1)[1].split()[1])
            except OSError:
                pass
    return out


def tree(root):
    """The root process and all its descendants."""
    by_parent = {}
    for pid, parent in parents().items():
        by_parent.setdefault(parent, []).append(pid)
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(by_parent.get(pid, []))
    return found


def cpu_seconds(pid):
    """User and system time of a process and of its children that have ended; 0 once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        return 0.0
    return sum(int(x) for x in fields[11:15]) / CLK


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def tree_cpu(root, seconds):
    """The share of one core the tree used over `seconds`, in total and per process name."""
    pids = tree(root)
    before = {p: cpu_seconds(p) for p in pids}
    started = time.monotonic()
    time.sleep(seconds)
    elapsed = time.monotonic() - started
    # Processes that started meanwhile count from zero.
    after = {p: cpu_seconds(p) for p in set(tree(root)) | set(pids)}
    per = {}
    for p, t in after.items():
        used = max(0.0, t - before.get(p, 0.0))
        per[comm(p)] = per.get(comm(p), 0.0) + used / elapsed * 100
    return sum(per.values()), per


def measure(label, root, opts):
    windows = [tree_cpu(root, opts.seconds) for _ in range(opts.repeat)]
    totals = [w[0] for w in windows]
    mid = sorted(windows, key=lambda w: w[0])[len(windows) // 2][1]
    parts = ", ".join(f"{name} {share:.1f}" for name, share in sorted(mid.items(), key=lambda kv: -kv[1]) if share >= 0.05)
    print(f"{label:<28} {statistics.median(totals):5.1f} %  (windows {', '.join(f'{t:.1f}' for t in totals)}; "
          f"median window: {parts or 'nothing'})", flush=True)


class X11:
    """Just enough of Xlib to unmap and map a top-level window as a window manager's iconify
    would: without a window manager GTK takes an unmap it did not ask for as minimised."""

    def __init__(self):
        self.lib = ctypes.CDLL("libX11.so.6")
        self.lib.XOpenDisplay.restype = ctypes.c_void_p
        self.lib.XOpenDisplay.argtypes = [ctypes.c_char_p]
        for name in ("XUnmapWindow", "XMapWindow"):
            getattr(self.lib, name).argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        self.lib.XFlush.argtypes = [ctypes.c_void_p]
        self.display = self.lib.XOpenDisplay(None)

    def set_mapped(self, window, mapped):
        (self.lib.XMapWindow if mapped else self.lib.XUnmapWindow)(self.display, window)
        self.lib.XFlush(self.display)


def main_windows():
    out = subprocess.run(["xwininfo", "-root", "-children"], capture_output=True, text=True).stdout
    return [int(line.split()[0], 16) for line in out.splitlines() if f'"{TITLE}"' in line]


def show_page(d, page):
    d.script("document.querySelector(`.nav-item[data-page='${arguments[0]}']`).click(); return 1;", page)
    wait_for(f"the {page} page", lambda: d.script(
        "return document.querySelector(`.nav-item[data-page='${arguments[0]}']`).getAttribute('aria-current') === 'page'"
        " && !document.querySelector('.slide-forward-enter-active, .slide-back-enter-active');", page), 20)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--simdaemon", required=True)
    parser.add_argument("--bare", required=True, help="the bare program built with the static development page")
    parser.add_argument("--seconds", type=float, default=15, help="length of one measuring window")
    parser.add_argument("--repeat", type=int, default=2, help="measuring windows per state")
    parser.add_argument("--settle", type=float, default=10, help="seconds after a change of page or state")
    parser.add_argument("--pages", default=",".join(p for p, _ in PAGES), help="pages to show, comma-separated")
    parser.add_argument("--no-compositing", action="store_true",
                        help="draw the page without compositing (the engine's WEBKIT_DISABLE_COMPOSITING_MODE)")
    opts = parser.parse_args()
    names = dict(PAGES)
    print(f"quiet daemon: 1 log entry/s, 3 open sessions; {opts.repeat} windows of {opts.seconds:.0f} s per state "
          f"after {opts.settle:.0f} s; compositing {'off' if opts.no_compositing else 'as the program chooses'}; "
          f"CPU of the whole process tree in % of one core", flush=True)

    bare_env = dict(os.environ)
    if opts.no_compositing:
        bare_env["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1"
    bare = subprocess.Popen([opts.bare], env=bare_env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        time.sleep(opts.settle)
        measure("bare program, static page", bare.pid, opts)
    finally:
        bare.terminate()
        bare.wait(20)

    env = {"WEBKIT_DISABLE_COMPOSITING_MODE": "1"} if opts.no_compositing else {}
    with program_against_daemon(opts.frontend, opts.simdaemon, ["--log-rate", "1", "--connections", "3"],
                                env) as (run, _, d, main_pid):
        wait_for("the frame to show the daemon online", lambda: status_line(d)["online"], 30, 0.2)
        for page in opts.pages.split(","):
            show_page(d, page)
            time.sleep(opts.settle)
            measure(f"{names.get(page, page)} ({page})", main_pid, opts)

        x = X11()
        windows = main_windows()
        for w in windows:
            x.set_mapped(w, False)
        wait_for("the page to be hidden", lambda: d.script("return document.visibilityState") == "hidden", 10)
        time.sleep(opts.settle)
        measure(f"minimised ({page})", main_pid, opts)
        for w in windows:
            x.set_mapped(w, True)
        wait_for("the page to be shown", lambda: d.script("return document.visibilityState") == "visible", 10)

        # Closed to the tray; automation keeps the window process for the driver.
        d.post("WindowClose")
        wait_for("the window to go", lambda: d.handles() == [], 15)
        time.sleep(opts.settle)
        measure("hidden (window process kept)", main_pid, opts)
        d.stop()
        os.kill(main_pid, 15)
        wait_for("the program to exit", lambda: not frontend_pids(run.frontend), 20)

        # A start to the tray without automation: the window process ends, as at a user's login.
        with hidden_start(run, opts.settle) as hidden_pid:
            measure("released (no window process)", hidden_pid, opts)
        return 0

if __name__ == "__main__":
    sys.exit(main())
