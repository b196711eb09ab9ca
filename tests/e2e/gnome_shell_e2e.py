#!/usr/bin/python3
"""The program on a real GNOME Shell (mutter, Wayland) with Debian's AppIndicator extension: a
headless shell on private session and system buses.

The program started hidden again and again: each time its indicator must appear in the shell's
panel and still be there some seconds later (this host used to drop items that registered by bus
name, in about one start of ten). Then its frameless window, driven by a pointer of the shell's
own: dragged by its title bar it moves, dragged by an edge it resizes, its buttons and a double
click minimise and maximise it, and text goes both ways through the Wayland clipboard.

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

from frontend_e2e import TITLE, Failure, Run, check, frontend_pids, suite_options, wait_for, wait_ready

APPINDICATOR = "ubuntu-appindicators@ubuntu.com"
UNSAFE = "nbr-unsafe@e2e"
STAY = 4.0  # the extension dropped an item 1-2 s after it registered
# Shell-side helpers for the window checks: the program's window, a virtual pointer that goes
# through mutter's normal input path (buttons are numbered as in Clutter: 1 is the primary).
WINDOW_TOOLS = """
const C = imports.gi.Clutter, GLib = imports.gi.GLib, St = imports.gi.St;
globalThis.nbr = {
  win: () => global.get_window_actors().map((a) => a.meta_window).find((w) => w.get_title() === %s),
  rect() { const r = nbr.win().get_frame_rect(); return [r.x, r.y, r.width, r.height]; },
  pointer: C.get_default_backend().get_default_seat().create_virtual_device(C.InputDeviceType.POINTER_DEVICE),
  // Mutter gives the clipboard only to the client with the keyboard focus: the seat needs a keyboard.
  keyboard: C.get_default_backend().get_default_seat().create_virtual_device(C.InputDeviceType.KEYBOARD_DEVICE),
  move(x, y) { nbr.pointer.notify_absolute_motion(GLib.get_monotonic_time(), x, y); },
  // A headless shell paints only what changed; a frame lets the window's frame clock run.
  paint() { global.stage.queue_redraw(); },
  button(down, time = GLib.get_monotonic_time()) {
    nbr.pointer.notify_button(time, 1, down ? C.ButtonState.PRESSED : C.ButtonState.RELEASED);
  },
  pressed: 0,
  clip: null,
  // The text the last read found, and a new read.
  readClipboard() {
    const last = nbr.clip;
    nbr.clip = null;
    St.Clipboard.get_default().get_text(St.ClipboardType.CLIPBOARD, (c, t) => { nbr.clip = t; });
    return last;
  },
  writeClipboard(t) { St.Clipboard.get_default().set_text(St.ClipboardType.CLIPBOARD, t); },
};
1
"""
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
            # Mutter maximises a new window nearly as large as the screen; the window tests need it
            # as the program sized it.
            f.write("[org/gnome/mutter]\nauto-maximize=false\n"
                    f"[org/gnome/shell]\nenabled-extensions=['{APPINDICATOR}', '{UNSAFE}']\n"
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
        self.shell = subprocess.Popen(["gnome-shell", "--headless", "--virtual-monitor", "1600x1000", "--wayland",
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

    def pointer_at(self, x, y):
        self.eval(f"nbr.move({x}, {y}); 1")
        wait_for(f"the pointer at {x},{y}", lambda: self.eval("global.get_pointer()")[:2] == [x, y], 10, 0.02)

    def click(self):
        self.eval("nbr.button(true); nbr.button(false); 1")

    def double_click_title_bar(self):
        """Two clicks as a hand makes them, 80 ms apart; the first press goes to the window
        manager as the start of a move before its release (the title bar hands it over), however
        long the program takes to do that."""
        self.eval("nbr.pressed = GLib.get_monotonic_time(); nbr.button(true, nbr.pressed); 1")
        wait_for("the title bar to hand over the press", lambda: self.eval("global.display.get_grab_op()") != 0,
                 20, 0.02)
        self.eval("nbr.button(false, nbr.pressed + 80000); nbr.button(true, nbr.pressed + 160000);"
                  "nbr.button(false, nbr.pressed + 240000); 1")

    def drag(self, x, y, dx, dy, what):
        """Presses where the pointer is (x,y), waits for the window manager to take the drag,
        moves by dx,dy in steps and lets go."""
        self.eval("nbr.button(true); 1")
        wait_for(f"{what} to begin", lambda: self.eval("global.display.get_grab_op()") != 0, 20, 0.02)
        steps = 8
        for i in range(1, steps + 1):
            self.pointer_at(x + dx * i // steps, y + dy * i // steps)
        self.eval("nbr.button(false); 1")
        wait_for(f"{what} to end", lambda: self.eval("global.display.get_grab_op()") == 0, 20, 0.02)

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


def test_window(shell, run):
    """The frameless window on mutter, moved, resized, minimised and maximised from its own title
    bar and edges by a pointer, as a user would; and the Wayland clipboard."""
    wait_for("the shell's start-up", lambda: not shell.eval("Main.layoutManager._startingUp"), 60, 0.2)
    shell.eval("Main.overview.hide(); 1")  # the shell starts in the overview, which takes the pointer
    wait_for("the overview to close", lambda: shell.eval("Main.actionMode") == 1, 10)
    # The shell's banner about unsafe mode would lie over the window and keep the pointer.
    shell.eval("Main.messageTray.bannerBlocked = true; Main.messageTray._bannerBin.hide(); 1")
    shell.eval(WINDOW_TOOLS % json.dumps(TITLE))
    run.start_driver()
    d = run.session()
    wait_ready(d, "main-1")
    x, y, w, h = wait_for("the window on screen", lambda: shell.eval("nbr.win() ? nbr.rect() : null"), 20)
    check((w, h) == (1180, 720), f"the window's size on screen: {w}x{h}")

    d.script("document.addEventListener('mousemove', (e) => { window.__e2eMouse = [e.clientX, e.clientY]; }, true);"
             "return 1")

    def reach(px, py):
        """Puts the pointer at px,py, coming from inside the page: a press before the window has
        the pointer would go nowhere, and the page hears nothing at the edges, which resize."""
        wx, wy, ww, wh = shell.eval("nbr.rect()")
        ix, iy = min(max(px, wx + 20), wx + ww - 20), min(max(py, wy + 10), wy + wh - 20)
        nudge = [0]

        def seen():
            # A motion can be lost while the window settles after a drag; the pointer moves by a
            # pixel each try, as a hand would.
            nudge[0] ^= 1
            shell.pointer_at(ix - nudge[0], iy)
            shell.eval("nbr.paint(); 1")
            mouse = d.script("return window.__e2eMouse")
            return mouse and abs(mouse[0] - (ix - wx)) <= 1 and mouse[1] == iy - wy

        wait_for("the page to see the pointer", seen, 30)
        shell.pointer_at(px, py)
        return px, py

    def rect_is(want):
        return lambda: shell.eval("nbr.rect()") == want

    shell.drag(*reach(x + 400, y + 20), 120, 60, "moving by the title bar")
    x, y = x + 120, y + 60
    wait_for("the window to follow the pointer", rect_is([x, y, w, h]), 10)
    print("ok: dragged by its title bar the window moves")
    shell.drag(*reach(x + w - 2, y + h - 2), 80, 50, "resizing by the corner")
    w, h = w + 80, h + 50
    wait_for("the window to grow with the pointer", rect_is([x, y, w, h]), 10)
    shell.drag(*reach(x + 2, y + h // 2), 40, 0, "resizing by the left edge")
    x, w = x + 40, w - 40
    wait_for("the window to shrink from the left", rect_is([x, y, w, h]), 10)
    check(d.call("WindowGetSize")["value"] == {"width": w, "height": h}, "the program must know its new size")
    print("ok: dragged by a corner or an edge the window resizes")

    def button(label):
        r = d.script("const b = document.querySelector(`.titlebar button[aria-label='${arguments[0]}']`);"
                     "if (!b) return null; const r = b.getBoundingClientRect();"
                     "return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)];", label)
        check(r, f"no title bar button {label}")
        wx, wy = shell.eval("nbr.rect()")[:2]
        reach(wx + r[0], wy + r[1])

    def maximised():  # both ways, and laid out over the whole work area
        return shell.eval("(() => { const w = nbr.win(), a = w.get_work_area_current_monitor(), r = nbr.rect();"
                          "  return w.get_maximized() === 3 && r.join() === [a.x, a.y, a.width, a.height].join(); })()")
    button("最大化")
    shell.click()
    wait_for("the maximise button to maximise", maximised, 10)
    button("还原")
    shell.click()
    wait_for("the restore button to restore", rect_is([x, y, w, h]), 10)
    reach(x + 400, y + 20)
    shell.double_click_title_bar()
    wait_for("a double click on the title bar to maximise", maximised, 10)
    wx, wy = shell.eval("nbr.rect()")[:2]
    reach(wx + 250, wy + 20)  # away from the last click, so this one starts a new series
    shell.double_click_title_bar()
    wait_for("another double click to restore", rect_is([x, y, w, h]), 10)
    print("ok: the maximise button and a double click on the title bar maximise and restore")

    # A Wayland clipboard: the shell reads what the program wrote, and the other way round.
    text = "剪贴板 ✓ \"quoted\""
    check(d.call("ClipboardSetText", text)["ok"], "the program must write the clipboard")
    wait_for("the shell to read the program's text", lambda: shell.eval("nbr.readClipboard()") == text, 10)
    shell.eval(f"nbr.writeClipboard({json.dumps('从桌面 ✓')}); 1")
    wait_for("the program to read the shell's text",
             lambda: d.call("ClipboardGetText") == {"ok": True, "value": "从桌面 ✓"}, 10)
    print("ok: text goes both ways through the Wayland clipboard")

    button("最小化")
    shell.click()
    wait_for("the minimise button to minimise", lambda: shell.eval("nbr.win().minimized"), 10)
    print("ok: the minimise button minimises")
    run.quit_program()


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
        test_window(shell, run)
        check(shell.shell.poll() is None, "the shell must still run")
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
