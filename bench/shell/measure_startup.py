#!/usr/bin/env python3
"""Start-up time to first paint and memory (PSS) of `frontend` against a bare GTK + WebKitGTK
program showing the same embedded page (and, given --bare-devpage, one showing the small
development page, which tells how much of a first paint is the page's own), and the memory of
all of `frontend`'s processes once its window is released. Run inside an X server and a D-Bus session.

Prints one line per measurement and a summary; asserts nothing.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import tempfile
import threading
import time


def stat_fields(pid):
    """The fields of /proc/<pid>/stat after the command name (state first), None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def descendants(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit() and (fields := stat_fields(entry)):
            children.setdefault(int(fields[1]), []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def rollup_kib(pid, field):
    """Sum of one smaps_rollup field (KiB) over the program's processes."""
    total = 0
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith(field + ":"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def pss_kib(pid):
    return rollup_kib(pid, "Pss")


def process_names(pid):
    names = []
    for p in descendants(pid):
        try:
            with open(f"/proc/{p}/comm") as f:
                names.append(f.read().strip())
        except OSError:
            pass
    return names


def private_env(root):
    env = dict(os.environ)
    home = os.path.join(root, "home")
    env.update({"HOME": home, "XDG_DATA_HOME": os.path.join(home, "data"),
                "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_CONFIG_HOME": os.path.join(home, "config"),
                "NBR_TRACE_FIRST_PAINT": "1"})
    for k in ("XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"):
        os.makedirs(env[k], exist_ok=True)
    return env


def read_page_stages(stream, stages):
    """Reads the rest of the program's stderr (so it never blocks on a full pipe), keeping the
    page's own stage times from an "nbr-page name=ms ..." line."""
    for line in stream:
        if line.startswith("nbr-page ") and not stages:
            for part in line.split()[1:]:
                name, _, value = part.partition("=")
                try:
                    stages[name] = float(value)
                except ValueError:
                    pass


def start(cmd, env, settle):
    """Starts the program; returns (process, ms to first paint, PSS KiB after `settle` s, the
    page's own stage times in ms from navigation start, empty when it reported none)."""
    t0 = time.time()
    proc = subprocess.Popen(cmd, env=env, stderr=subprocess.PIPE, text=True)
    paint = None
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = proc.stderr.readline()
        if not line:
            break
        if line.startswith("nbr-first-paint "):
            paint = float(line.split()[1]) / 1000.0
            break
    if paint is None:
        proc.kill()
        raise RuntimeError(f"no first paint from {cmd[0]}")
    stages = {}
    threading.Thread(target=read_page_stages, args=(proc.stderr, stages), daemon=True).start()
    time.sleep(settle)
    return proc, (paint - t0) * 1000.0, pss_kib(proc.pid), dict(stages)


def start_time(pid):
    """The process's start time in clock ticks, None once it has ended; with the pid it names one
    process even if the pid is used again."""
    fields = stat_fields(pid)
    return None if not fields or fields[0] == "Z" else fields[19]


def stop(proc):
    """Ends the program and waits for all its processes: a web engine process still exiting would
    take CPU from the next start."""
    others = [(p, start_time(p)) for p in descendants(proc.pid) if p != proc.pid]
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    deadline = time.monotonic() + 10
    while remaining := [p for p, started in others if started and start_time(p) == started]:
        if time.monotonic() > deadline:
            for p in remaining:
                try:
                    os.kill(p, signal.SIGKILL)
                except OSError:
                    pass
            break
        time.sleep(0.02)


# A stand-in panel: owns the StatusNotifierWatcher name, takes the item's registration and reads
# its menu once, as a desktop's tray host does. Needs Debian's python3 with gi.
WATCHER = r"""
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(
    "<node><interface name='org.kde.StatusNotifierWatcher'>"
    "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method></interface></node>")
def call(conn, sender, path, iface, method, params, inv):
    inv.return_value(None)
    item = params.unpack()[0]
    item = sender if item.startswith("/") else item  # by object path: the sender is the item
    bus.call_sync(item, "/MenuBar", "com.canonical.dbusmenu", "GetLayout", GLib.Variant("(iias)", (0, -1, [])),
                  None, Gio.DBusCallFlags.NONE, 5000, None)
    print("registered", flush=True)
bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, None, None)
Gio.bus_own_name_on_connection(bus, "org.kde.StatusNotifierWatcher", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.MainLoop().run()
"""


def released_memory(frontend, env, settle, tray_host=False):
    """Hidden start: the page loads, reports ready and its window is released (without a tray
    host it is shown minimised instead). Returns PSS, RSS
    and anonymous PSS (KiB) over all the program's processes, and their names. With `tray_host`
    a panel takes the tray item first, so the figures include a registered item."""
    host = None
    if tray_host:
        host = subprocess.Popen(["/usr/bin/python3", "-c", WATCHER], stdout=subprocess.PIPE, text=True)
        time.sleep(0.5)
    proc = subprocess.Popen([frontend, "--startup-hidden"], env=env, stderr=subprocess.DEVNULL)
    try:
        if host and host.stdout.readline().strip() != "registered":
            raise RuntimeError("the tray item did not register")
        time.sleep(settle)
        figures = (rollup_kib(proc.pid, "Pss"), rollup_kib(proc.pid, "Rss"), rollup_kib(proc.pid, "Pss_Anon"))
        names = process_names(proc.pid)
    finally:
        stop(proc)
        if host:
            host.terminate()
            host.wait()
    return figures, names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--frontend", required=True)
    parser.add_argument("--bare", required=True)
    parser.add_argument("--bare-devpage", help="the bare program built with the development page")
    parser.add_argument("--baseline", help="another build of frontend (say, before a change) measured in the same run")
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--settle", type=float, default=3.0)
    opts = parser.parse_args()

    root = tempfile.mkdtemp(prefix="nbr-bench-")
    try:
        programs = {"frontend": [opts.frontend], "bare": [opts.bare]}
        if opts.bare_devpage:
            programs["devpage"] = [opts.bare_devpage]
        if opts.baseline:
            programs["baseline"] = [opts.baseline]
        results = {name: ([], []) for name in programs}
        page_stages = {name: [] for name in programs}
        envs = {name: private_env(os.path.join(root, name)) for name in programs}
        for name, cmd in programs.items():  # warm-up: caches and profile folders exist afterwards
            proc, _, _, _ = start(cmd, envs[name], 0.5)
            stop(proc)
        for i in range(opts.runs):
            # Alternating the order keeps a drift of the machine's speed out of the comparison.
            order = list(programs.items()) if i % 2 == 0 else list(reversed(programs.items()))
            for name, cmd in order:
                proc, ms, kib, stages = start(cmd, envs[name], opts.settle)
                stop(proc)
                results[name][0].append(ms)
                results[name][1].append(kib)
                print(f"run {i + 1} {name:8s} first paint {ms:7.1f} ms   PSS {kib / 1024:6.1f} MiB")
                if stages:
                    page_stages[name].append(stages)
                    print("      page stages (ms from navigation): "
                          + ", ".join(f"{k} {v:.0f}" for k, v in stages.items()))
        print()
        med = {name: (statistics.median(v[0]), statistics.median(v[1]) / 1024) for name, v in results.items()}
        for name, (ms, mib) in med.items():
            print(f"median {name:8s} first paint {ms:7.1f} ms   PSS {mib:6.1f} MiB")
        for name, runs in page_stages.items():
            if runs:
                keys = [k for k in runs[0] if all(k in st for st in runs)]
                print(f"median {name} page stages over {len(runs)} runs (ms from navigation): "
                      + ", ".join(f"{k} {statistics.median(st[k] for st in runs):.0f}" for k in keys))
            else:
                print(f"{name} page stages: none reported")
        if "devpage" in med:
            print(f"ratio frontend/devpage: first paint {med['frontend'][0] / med['devpage'][0]:.2f}x "
                  f"(the bare program with the development page, for reference)")
        if "baseline" in med:
            print(f"ratio baseline/bare: first paint {med['baseline'][0] / med['bare'][0]:.2f}x")
        paired = statistics.median(f / b for f, b in zip(results["frontend"][0], results["bare"][0]))
        print(f"median of the runs' own ratios frontend/bare: first paint {paired:.2f}x")
        print(f"ratio frontend/bare: first paint {med['frontend'][0] / med['bare'][0]:.2f}x (goal <= 1.1x), "
              f"PSS {med['frontend'][1] / med['bare'][1]:.2f}x (goal <= 1.2x)")
        # Without a tray host the window is not released but shown minimised: that figure is the
        # program with its window.
        for tray_host, what in ((False, "no tray host, window minimised"), (True, "tray item registered")):
            (pss, rss, anon), names = released_memory(opts.frontend, envs["frontend"], opts.settle + 5, tray_host)
            goal = " (goal <= 30 MiB)" if tray_host else ""
            print(f"frontend after a hidden start, {what}: PSS {pss / 1024:.1f} MiB{goal}, "
                  f"RSS {rss / 1024:.1f} MiB, anonymous PSS {anon / 1024:.1f} MiB, "
                  f"in {len(names)} processes ({', '.join(names)})")
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
