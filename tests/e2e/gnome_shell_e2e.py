#!/usr/bin/python3
"""The tray item on a real GNOME Shell with Debian's AppIndicator extension: a headless shell on
private session and system buses, the program started hidden again and again; each time its
indicator must appear in the shell's panel and still be there some seconds later (this host
used to drop items that registered by bus name, in about one start of ten).

The shell answers org.gnome.Shell.Eval only in unsafe mode, which a tiny extension of the test
turns on. Needs gnome-shell and gnome-shell-extension-appindicator, and Debian's python3 with gi.
NBR_GNOME_STARTS sets the number of starts.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from gi.repository import Gio, GLib

from frontend_e2e import Failure, Run, check, frontend_pids, suite_options, wait_for

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
UNSAFE = "nbr-unsafe@e2e"
STAY = 4.0  # the extension dropped an item 1-2 s after it registered
SYSTEM_BUS = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>system</type><listen>unix:path={path}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/>
<allow user="*"/></policy></busconfig>
"""


class Shell:
    """gnome-shell --headless with its own folders, buses and settings."""

    def __init__(self, log):
        self.root = tempfile.mkdtemp(prefix="nbr-gnome-")
        self.log = log
        self.procs = []
        self.shell = None
        try:
            self.start()
        except BaseException:
            self.close()  # a shell that did not come up leaves no buses behind
            raise

    def start(self):
        log = self.log
        env = dict(os.environ)
        for key in ("DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS"):
            env.pop(key, None)
        dirs = {"HOME": "home", "XDG_CONFIG_HOME": "config", "XDG_DATA_HOME": "data", "XDG_CACHE_HOME": "cache",
                "XDG_RUNTIME_DIR": "run"}
        for key, name in dirs.items():
            env[key] = os.path.join(self.root, name)
            os.makedirs(env[key], mode=0o700)
        settings = os.path.join(env["XDG_CONFIG_HOME"], "glib-2.0", "settings")
        os.makedirs(settings)
        with open(os.path.join(settings, "keyfile"), "w") as f:
            f.write(f"[org/gnome/shell]\nenabled-extensions=['{APPINDICATOR}', '{UNSAFE}']\n"
                    "disable-user-extensions=false\n")
        share = os.path.join(self.root, "share")
        ext = os.path.join(share, "gnome-shell", "extensions", UNSAFE)
        os.makedirs(ext)
        with open(os.path.join(ext, "metadata.json"), "w") as f:
            json.dump({"uuid": UNSAFE, "name": "unsafe mode", "description": "tests", "shell-version": ["43"]}, f)
        with open(os.path.join(ext, "extension.js"), "w") as f:
            f.write("function init() {\n  return {enable() { global.context.unsafe_mode = true; }, disable() {}};\n}\n")
        env["XDG_DATA_DIRS"] = share + ":" + env.get("XDG_DATA_DIRS", "/usr/local/share:/usr/share")
        env["GSETTINGS_BACKEND"] = "keyfile"
        config = os.path.join(self.root, "system-bus.conf")
        with open(config, "w") as f:
            f.write(SYSTEM_BUS.format(path=os.path.join(self.root, "system_bus")))
        env["DBUS_SYSTEM_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "system_bus")
        env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + os.path.join(self.root, "session_bus")
        self.bus_proc(["dbus-daemon", "--config-file", config, "--nofork"], env)
        self.bus_proc(["dbus-daemon", "--session", "--nofork", "--address", env["DBUS_SESSION_BUS_ADDRESS"]], env)
        wait_for("the buses", lambda: all(os.path.exists(os.path.join(self.root, n))
                                          for n in ("system_bus", "session_bus")), 10)
        self.env = env
        shell_env = dict(env, XDG_CURRENT_DESKTOP="GNOME", XDG_SESSION_TYPE="wayland")
        self.shell = subprocess.Popen(["gnome-shell", "--headless", "--virtual-monitor", "1280x800", "--wayland",
                                       "--no-x11"], env=shell_env, stdout=log, stderr=subprocess.STDOUT)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            env["DBUS_SESSION_BUS_ADDRESS"],
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
        wait_for("the shell's StatusNotifierWatcher", lambda: self.has_owner("org.kde.StatusNotifierWatcher"), 60, 0.2)
        wait_for("the shell's unsafe mode", lambda: self.eval("1") == 1, 30, 0.2)
        self.wayland = os.path.join(env["XDG_RUNTIME_DIR"], "wayland-0")

    def bus_proc(self, argv, env):
        self.procs.append(subprocess.Popen(argv, env=env, stdout=self.log, stderr=subprocess.STDOUT))

    def has_owner(self, name):
        return self.bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "NameHasOwner", GLib.Variant("(s)", (name,)), None, Gio.DBusCallFlags.NONE, 5000,
                                  None).unpack()[0]

    def eval(self, script):
        ok, out = self.bus.call_sync("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "Eval",
                                     GLib.Variant("(s)", (script,)), None, Gio.DBusCallFlags.NONE, 5000,
                                     None).unpack()
        if not ok:
            raise RuntimeError(out)
        return json.loads(out) if out else None

    def indicators(self):
        return [k for k in self.eval("Object.keys(Main.panel.statusArea)") if k.startswith("appindicator")]

    def close(self):
        # The shell crashes on its way out whatever ends it; only what came before counts.
        for proc in [self.shell] + self.procs[::-1]:
            if proc and proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        shutil.rmtree(self.root, ignore_errors=True)


def main():
    opts = suite_options("frontend")
    starts = int(os.environ.get("NBR_GNOME_STARTS", "4"))
    log = open(os.path.join(opts.artifacts, "gnome-shell.log"), "w")
    shell = run = None
    try:
        shell = Shell(log)
        os.environ.update({k: shell.env[k] for k in ("DBUS_SESSION_BUS_ADDRESS", "DBUS_SYSTEM_BUS_ADDRESS")})
        os.environ.pop("DISPLAY", None)
        os.environ.update(WAYLAND_DISPLAY=shell.wayland, GDK_BACKEND="wayland")
        run = Run(opts.frontend, opts.artifacts, tray_host=False)
        check(not shell.indicators(), f"indicators before the program: {shell.indicators()}")
        for n in range(1, starts + 1):
            program = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log,
                                       stderr=subprocess.STDOUT)
            found = wait_for(f"start {n}: the indicator", shell.indicators, 30, 0.1)
            since = time.monotonic()
            while time.monotonic() - since < STAY:  # the time the item used to vanish in
                now = shell.indicators()
                check(now == found, f"start {n}: the indicator went after {time.monotonic() - since:.1f} s: {now}")
                time.sleep(0.1)
            program.send_signal(signal.SIGTERM)
            program.wait(30)
            check(program.returncode == 0, f"start {n}: SIGTERM must quit cleanly, got {program.returncode}")
            wait_for(f"start {n}: the indicator to go with the program", lambda: not shell.indicators(), 20)
            print(f"ok: start {n}: the indicator {found[0]} appeared and stayed {STAY:.0f} s")
        check(shell.shell.poll() is None, "the shell must still run")
        print(f"all {starts} starts kept their indicator on GNOME Shell")
        return 0
    except Failure as e:
        print(f"FAIL: {e}")
        return 1
    finally:
        if run:
            for pid in frontend_pids(run.frontend):
                os.kill(pid, signal.SIGKILL)
            run.close()
        if shell:
            shell.close()
        log.close()


if __name__ == "__main__":
    sys.exit(main())
