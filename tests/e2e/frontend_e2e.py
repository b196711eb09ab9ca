#!/usr/bin/env python3
"""End-to-end checks of `frontend` through WebKitWebDriver.

Run inside a display (an X server, or a Wayland compositor: ctest runs each suite under xvfb-run
and again under tests/e2e/weston-run) and a D-Bus session (dbus-run-session). Every run gets
private HOME and XDG folders and a tray host on the bus. Artefacts (screenshots, logs) go to
--artifacts.
"""

import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

TITLE = "Nimbarra V15"
HERE = os.path.dirname(os.path.abspath(__file__))
# Debian's python3, which has gi, for the helpers that speak D-Bus.
SYSTEM_PYTHON = "/usr/bin/python3"

PROBE = r"""
if (!window.__e2e) {
  const b = window.nbrBridge;
  const pageReply = b.onReply, pageEvent = b.onEvent;
  const pending = new Map(), events = [];
  let next = 1e12;
  b.onReply = (t) => {
    const m = JSON.parse(t);
    const p = pending.get(m.id);
    if (p) { pending.delete(m.id); p(m.ok ? {ok: true, value: m.result} : {ok: false, error: m.error}); }
    else pageReply(t);
  };
  b.onEvent = (t) => { events.push(JSON.parse(t)); pageEvent(t); };
  const post = (id, method, args) => new Promise((r) => { pending.set(id, r); b.post(JSON.stringify({id, method, args})); });
  window.__e2e = {
    events, pending,
    call(method, args) { return post(next++, method, args); },
    callWithId(method, args) { const id = next++; return {id, promise: post(id, method, args)}; },
    cancel(id) { b.post(JSON.stringify({cancel: id})); },
    rawReply(text) { return new Promise((r) => { pending.set(-1, null); const old = b.onReply;
      b.onReply = (t) => { b.onReply = old; r(t); }; b.post(text); }); },
  };
}
return 1;
"""


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_for(what, fn, timeout=20.0, interval=0.1):
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        try:
            last = fn()
            if last:
                return last
        except Failure:
            raise
        except Exception as e:  # noqa: BLE001 - keep polling through transient driver errors
            last = e
        time.sleep(interval)
    raise Failure(f"timed out waiting for {what} (last: {last!r})")


class WebDriver:
    def __init__(self, port):
        self.base = f"http://127.0.0.1:{port}"
        self.session = None

    def request(self, method, path, body=None, timeout=60):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.base + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(req, timeout=timeout) as resp:
                return json.loads(resp.read() or b"null").get("value")
        except urllib.error.HTTPError as e:
            payload = e.read().decode(errors="replace")
            raise RuntimeError(f"{method} {path}: HTTP {e.code}: {payload[:400]}") from None

    def start(self, binary, args, timeout=120):
        caps = {"capabilities": {"alwaysMatch": {
            "webkitgtk:browserOptions": {"binary": binary, "args": args}}}}
        value = self.request("POST", "/session", caps, timeout=timeout)
        self.session = value["sessionId"]

    def s(self, path):
        return f"/session/{self.session}{path}"

    def script(self, source, *args):
        return self.request("POST", self.s("/execute/sync"), {"script": source, "args": list(args)})

    def async_script(self, source, *args):
        return self.request("POST", self.s("/execute/async"), {"script": source, "args": list(args)})

    def install_probe(self):
        """Puts a test client beside the page's own on window.nbrBridge: replies to the test's
        calls (ids from 10^12) go to the test, everything else still reaches the page."""
        self.script(PROBE)

    def call(self, method, *args):
        """Calls a bound method through the bridge; returns {'ok':..., 'value'|'error':...}."""
        self.install_probe()
        return self.async_script(
            "const done = arguments[arguments.length - 1];"
            "window.__e2e.call(arguments[0], arguments[1]).then(done);",
            method, list(args))

    def post(self, method, *args):
        """Posts a call without waiting for its answer (the page may be gone by then)."""
        self.install_probe()
        self.script("const [m, a] = arguments; setTimeout(() => window.__e2e.call(m, a), 50); return 1;",
                    method, list(args))

    def handles(self):
        return self.request("GET", self.s("/window/handles"))

    def switch(self, handle):
        self.request("POST", self.s("/window"), {"handle": handle})

    def screenshot(self, path):
        # The X server's picture of the screen: the driver's own capture waits for a composited
        # frame, which a window drawn without compositing (no GPU) never gives.
        subprocess.run(["import", "-window", "root", path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=30, check=False)

    def stop(self):
        if self.session:
            try:
                self.request("DELETE", self.s(""), timeout=20)
            except Exception:  # noqa: BLE001 - the program may already have quit
                pass
            self.session = None


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def frontend_pids(binary):
    real = os.path.realpath(binary)
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.path.realpath(f"/proc/{entry}/exe") == real:
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def on_wayland():
    return bool(os.environ.get("WAYLAND_DISPLAY")) and not os.environ.get("DISPLAY")


def viewable_main_windows():
    """Names of viewable top-level windows titled like the main window."""
    if on_wayland():
        out = subprocess.run([SYSTEM_PYTHON, os.path.join(HERE, "a11y_windows.py"), TITLE], capture_output=True,
                             text=True, timeout=30)
        return json.loads(out.stdout) if out.returncode == 0 else []
    out = subprocess.run(["xwininfo", "-root", "-tree"], capture_output=True, text=True).stdout
    ids = [line.split()[0] for line in out.splitlines() if f'"{TITLE}"' in line]
    viewable = []
    for wid in ids:
        info = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True).stdout
        if "Map State: IsViewable" in info:
            viewable.append(wid)
    return viewable


def suite_options(*programs):
    """A suite's command line: the path of each program (`--frontend`, ...) and `--artifacts`,
    whose folder is made."""
    parser = argparse.ArgumentParser()
    for name in programs:
        parser.add_argument(f"--{name}", required=True)
    parser.add_argument("--artifacts", required=True)
    opts = parser.parse_args()
    os.makedirs(opts.artifacts, exist_ok=True)
    return opts


# What quitting may wait for in the program: the window process writing its data out (killed
# after 5 s), then the daemon's status and the service snapshot (6 s each); on a busy machine
# each may take its whole time and the rest is slower too.
QUIT_TAKES_AT_MOST = 2 * (5 + 6 + 6)


def describe_process(pid):
    """A process's state and each thread's name and kernel wait, for a failure that says what
    the program was waiting for."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
        threads = []
        for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
            with open(f"/proc/{pid}/task/{tid}/comm") as f, open(f"/proc/{pid}/task/{tid}/wchan") as w:
                threads.append(f"{f.read().strip()}:{w.read().strip() or '-'}")
        kids = ", ".join(f"{name} {child}" for child, name in children(pid))
        return f"pid {pid} state {state}, threads {' '.join(threads)}; children: {kids or 'none'}"
    except OSError as e:
        return f"pid {pid}: {e}"


class Run:
    def __init__(self, frontend, artifacts, tray_host=True):
        self.frontend = os.path.realpath(frontend)
        self.artifacts = artifacts
        self.root = tempfile.mkdtemp(prefix="nbr-e2e-")
        home = os.path.join(self.root, "home")
        self.env = dict(os.environ)
        self.env.update({
            "HOME": home,
            "XDG_CONFIG_HOME": os.path.join(home, ".config"),
            "XDG_DATA_HOME": os.path.join(home, ".local", "share"),
            "XDG_CACHE_HOME": os.path.join(home, ".cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "run"),
        })
        for key in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
            os.makedirs(self.env[key], mode=0o700, exist_ok=True)
        self.driver_proc = None
        self.driver = None
        self.log = open(os.path.join(artifacts, "driver-and-program.log"), "w")
        # Without a tray host the program minimises where it would hide; suites that test that
        # start without one.
        self.watcher = None
        if tray_host:
            self.watcher = subprocess.Popen([SYSTEM_PYTHON, os.path.join(HERE, "sni_watcher.py")],
                                            stdout=subprocess.PIPE, stderr=self.log, text=True)
            check(self.watcher.stdout.readline().strip() == "ready", "the tray host did not start")

    def report_failure(self, error, screenshot):
        """Says why a suite failed and keeps a screenshot of the page when a session is open."""
        print(f"FAIL: {error}", file=sys.stderr)
        try:
            if self.driver and self.driver.session:
                self.driver.screenshot(os.path.join(self.artifacts, screenshot))
        except Exception:  # noqa: BLE001
            pass

    def start_driver(self):
        port = free_port()
        self.driver_proc = subprocess.Popen(["WebKitWebDriver", f"--port={port}"], env=self.env,
                                            stdout=self.log, stderr=subprocess.STDOUT)
        self.driver = WebDriver(port)
        wait_for("WebKitWebDriver", lambda: self.driver.request("GET", "/status", timeout=2) is not None, 15)

    def session(self, *extra):
        self.driver.start(self.frontend, ["--automation", *extra])
        return self.driver

    def second_start(self):
        proc = subprocess.run([self.frontend], env=self.env, stdout=self.log, stderr=subprocess.STDOUT, timeout=30)
        return proc.returncode

    def program_pids(self):
        """This run's processes of the program: another run's (or a stray one's) say nothing
        about this one."""
        mine = f"XDG_RUNTIME_DIR={self.env['XDG_RUNTIME_DIR']}".encode()
        pids = []
        for pid in frontend_pids(self.frontend):
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if mine in f.read().split(b"\0"):
                        pids.append(pid)
            except OSError:
                pass
        return pids

    def quit_program(self):
        d = self.driver
        try:
            d.post("ApplicationQuit")
        except RuntimeError:
            pass  # the program may go before the driver has read the answer
        try:
            wait_for("the program to exit", lambda: not self.program_pids(), QUIT_TAKES_AT_MOST)
        except Failure as e:
            raise Failure(f"{e}; still running: {'; '.join(describe_process(p) for p in self.program_pids())}") from None
        d.stop()

    def close(self):
        if self.driver:
            self.driver.stop()
        if self.driver_proc:
            self.driver_proc.terminate()
            try:
                self.driver_proc.wait(10)
            except subprocess.TimeoutExpired:
                self.driver_proc.kill()
        for pid in frontend_pids(self.frontend):
            try:
                os.kill(pid, 9)
            except OSError:
                pass
        if self.watcher:
            self.watcher.terminate()
            self.watcher.wait(10)
        self.log.close()
        shutil.rmtree(self.root, ignore_errors=True)


STORAGE_KEY = "nbr-e2e-mark"


def page_state(d):
    return d.script(
        "return {ready: document.readyState, href: location.href,"
        " name: window.nbrBridge.windowName, mark: localStorage.getItem(arguments[0]),"
        " visibility: document.visibilityState,"
        " modules: document.querySelectorAll('script[type=module]').length,"
        # The page shell shows a static frame until the application has mounted over it.
        " mounted: !document.getElementById('app') || document.getElementById('app').hasAttribute('data-v-app'),"
        " styled: document.styleSheets.length > 0 &&"
        "   [...document.styleSheets].every((s) => s.cssRules.length > 0)};", STORAGE_KEY)


def wait_ready(d, name=None, tour=False):
    """Waits for the page; unless the test drives the first-run tour, marks it done so that it
    never covers the page (one that started already is skipped)."""
    def ready():
        st = page_state(d)
        return st if st["ready"] == "complete" and st["mounted"] and (name is None or st["name"] == name) else None
    st = wait_for(f"page loaded{' in ' + name if name else ''}", ready)
    if not tour:
        d.script("localStorage.setItem(arguments[0], arguments[1]); return 1;", "nbr-v15-onboarding",
                 '{"version":1,"status":"completed"}')
    time.sleep(0.5)  # the page's own start-up (its handshake with the shell) follows the load
    if not tour:
        d.script("const b = document.querySelector('.tour .tour-card-head button'); if (b) b.click(); return 1;")
    return st


def set_mark(d, value):
    d.script("localStorage.setItem(arguments[0], arguments[1]); return 1;", STORAGE_KEY, value)


def switch_to_only_window(d, timeout=20):
    handles = wait_for("one window", lambda: (lambda h: h if len(h) == 1 else None)(d.handles()), timeout)
    d.switch(handles[0])


def test_first_start(run):
    d = run.session()
    st = wait_ready(d, "main-1")
    check(st["href"] == "app://localhost/", f"page not served from the embedded origin: {st['href']}")
    check(st["styled"], "the style sheets from the embedded files did not load")
    check(st["modules"] >= 1, "the page should load a module script")
    check(st["mark"] is None, "a fresh profile has no stored mark")
    set_mark(d, "1")
    check(st["visibility"] == "visible", "first window of a normal start must be visible")
    check(len(viewable_main_windows()) == 1, "exactly one main window must be viewable")
    d.screenshot(os.path.join(run.artifacts, "main-window.png"))
    print("ok: page loads from the embedded files")

    r = d.call("WindowName")
    check(r == {"ok": True, "value": "main-1"}, f"bridge round-trip failed: {r}")
    # A Wayland clipboard belongs to a seat, and headless Weston has none (no input devices);
    # gnome_shell_e2e checks it on mutter.
    if not on_wayland():
        r = d.call("ClipboardSetText", "剪贴板 ✓ \"quoted\"")
        check(r["ok"], f"clipboard set failed: {r}")
        r = d.call("ClipboardGetText")
        check(r == {"ok": True, "value": "剪贴板 ✓ \"quoted\""}, f"clipboard round-trip failed: {r}")
    r = d.call("ClaimAppLaunchStart")
    check(r == {"ok": True, "value": True}, f"first claim must win: {r}")
    r = d.call("ClaimAppLaunchStart")
    check(r == {"ok": True, "value": False}, f"second claim must lose: {r}")
    r = d.call("WindowGetSize")
    check(r == {"ok": True, "value": {"width": 1180, "height": 720}}, f"window size: {r}")
    check(d.call("WindowSetZoom", 1.25)["ok"], "zoom 1.25 must be accepted")
    width = d.script("return document.documentElement.clientWidth")
    check(abs(width - 1180 / 1.25) <= 2, f"zoom did not apply (layout width {width})")
    check(d.call("WindowSetZoom", 1)["ok"], "zoom 1 must be accepted")
    check(not d.call("WindowSetZoom", 100)["ok"], "an absurd zoom must be rejected")
    check(not d.call("WindowSetSize", 0, 10)["ok"], "an empty size must be rejected")
    r = d.call("NoSuchMethod")
    check(not r["ok"] and "unknown method" in r["error"], f"unknown method must reject: {r}")
    r = d.call("CompleteWindowStartup", 5)
    check(not r["ok"], f"bad arguments must reject: {r}")
    # Malformed posts answer with an error when they carry an id, and never break the bridge.
    r = d.async_script("window.__e2e.rawReply(arguments[0]).then(arguments[1]);",
                       '{"id": 1000000000042, "method": 17}')
    r = json.loads(r)
    check(r["id"] == 1000000000042 and r["ok"] is False, f"malformed call must be answered with an error: {r}")
    d.script("window.nbrBridge.post('not json'); window.nbrBridge.post('{\"cancel\": 999}'); return 1;")
    r = d.call("WindowName")
    check(r["ok"], f"bridge must survive malformed messages: {r}")
    big = "9007199254740993"  # beyond 2^53: must reach the page as exact text
    r = d.async_script("window.__e2e.rawReply(arguments[0]).then(arguments[1]);",
                       '{"id": 1000000000077, "method": "WindowName", "args": []}')
    check(json.loads(r) == {"id": 1000000000077, "ok": True, "result": "main-1"}, f"raw reply text wrong: {r}")
    r = d.async_script(
        "const done = arguments[0]; const t0 = Date.now();"
        "const c = window.__e2e.callWithId('AutomationWait', [20000]);"
        "c.promise.then((r) => done(r.ok ? 'resolved' : [r.error, Date.now() - t0]));"
        "setTimeout(() => window.__e2e.cancel(c.id), 100);")
    check(isinstance(r, list) and r[0] == "canceled" and r[1] < 5000, f"a cancelled call must reject at once: {r}")
    r = d.call("AutomationWait", 10)
    check(r["ok"], f"an uncancelled wait must resolve: {r}")
    print("ok: bridge calls round-trip; unknown methods and bad arguments are rejected; calls cancel")

    r = d.async_script(
        "const done = arguments[1];"
        "const seen = () => window.__e2e.events.find((e) => e.name === 'nbr:e2e-check');"
        "window.__e2e.call('AutomationEmit', ['nbr:e2e-check', {n: 1, big: arguments[0]}])"
        ".then(() => { const t0 = Date.now(); (function poll() {"
        "  if (seen()) return done(seen());"
        "  if (Date.now() - t0 > 5000) return done(null); setTimeout(poll, 20); })(); });", big)
    check(r == {"name": "nbr:e2e-check", "data": {"n": 1, "big": big}}, f"event did not reach the page: {r}")
    print("ok: an event reaches the page")

    # Only the embedded origin may be shown: other navigations and new windows are refused.
    try:
        d.request("POST", d.s("/url"), {"url": "http://127.0.0.1:9/"}, timeout=15)
    except Exception:  # noqa: BLE001 - a refused navigation may be reported as an error
        pass
    d.script("window.open('http://127.0.0.1:9/', '_blank'); return 1;")
    time.sleep(0.5)
    st = page_state(d)
    check(st["href"] == "app://localhost/", f"navigation left the embedded origin: {st['href']}")
    check(len(d.handles()) == 1, "a new window was opened")
    print("ok: navigation stays on the embedded origin, new windows are refused")

    # The title bar's window operations. A compositor answers a maximise (Weston does; an X server
    # without a window manager has no one to ask), and the page hears of it.
    for method in ("WindowCentre", "WindowStartDrag"):
        r = d.call(method)
        check(r["ok"], f"{method}: {r}")
    if on_wayland():
        check(d.call("WindowToggleMaximise")["ok"], "maximise must be accepted")
        wait_for("the compositor to maximise the window", lambda: d.call("WindowIsMaximised")["value"] is True, 10)
        wait_for("the page to hear of it",
                 lambda: d.script("return window.__e2e.events.some((e) => e.name === 'nbr:window-maximised')"), 10)
        size = d.call("WindowGetSize")["value"]
        check(size["width"] > 1180 and size["height"] > 720, f"a maximised window fills the output: {size}")
        check(d.call("WindowToggleMaximise")["ok"], "unmaximise must be accepted")
        wait_for("the window to be restored",
                 lambda: d.call("WindowGetSize")["value"] == {"width": 1180, "height": 720}, 10)
        check(d.call("WindowIsMaximised")["value"] is False, "the window must no longer be maximised")
        print("ok: maximise and restore go through the compositor; the page hears of them")
    # Last: on a desktop the window then sits minimised; the release below brings a new one.
    r = d.call("WindowMinimise")
    check(r["ok"], f"WindowMinimise: {r}")
    return d


def test_release_and_reshow(run, d):
    d.post("WindowClose")
    wait_for("the released window to go", lambda: d.handles() == [], 15)
    check(not viewable_main_windows(), "a released window must not be viewable")
    check(len(frontend_pids(run.frontend)) == 1, "closing the window must not end the program")
    rc = run.second_start()
    check(rc == 0, f"second start must exit 0, got {rc}")
    # The second start starts a window process before it knows it is one, and ends it on handing over.
    window_program = os.path.join(os.path.dirname(run.frontend), "frontend-window")
    check(len(frontend_pids(window_program)) == 1,
          f"a second start must leave no window process behind: {frontend_pids(window_program)}")
    switch_to_only_window(d)
    wait_ready(d, "main-2")
    st = wait_for("the re-created window to show once its page is ready",
                  lambda: (lambda st: st if st["visibility"] == "visible" else None)(page_state(d)), 15)
    check(st["mark"] == "1", f"local storage must survive a released window, got {st['mark']}")
    set_mark(d, "2")
    check(len(viewable_main_windows()) == 1, "the re-created window must be viewable")
    print("ok: close releases the window; a second start re-creates and shows it and exits 0")

    # With the release preference off, closing only hides.
    r = d.call("SetReleaseWebviewOnTray", "main-2", False)
    check(r["ok"], f"setting the release preference failed: {r}")
    d.post("WindowClose")
    wait_for("the window to hide", lambda: page_state(d)["visibility"] == "hidden", 15)
    check(not viewable_main_windows(), "a hidden window must not be viewable")
    check(len(d.handles()) == 1, "hide-only must keep the page")
    rc = run.second_start()
    check(rc == 0, f"second start must exit 0, got {rc}")
    wait_for("the hidden window to come back", lambda: page_state(d)["visibility"] == "visible", 15)
    st = page_state(d)
    check(st["name"] == "main-2", f"hide-only must keep the same window, got {st['name']}")
    check(len(viewable_main_windows()) == 1, "the shown window must be viewable")
    d.screenshot(os.path.join(run.artifacts, "main-window-reshown.png"))
    print("ok: with release off, close hides and a second start shows the same window")


def test_restart_keeps_storage(run, d):
    run.quit_program()
    d = run.session()
    st = wait_ready(d, "main-1")
    check(st["mark"] == "2", f"local storage must survive a restart, got {st['mark']}")
    set_mark(d, "3")
    r = d.call("ClaimAppLaunchStart")
    check(r == {"ok": True, "value": True}, f"a new process claims the launch start again: {r}")
    print("ok: local storage survives a restart")
    run.quit_program()


def test_startup_hidden(run):
    d = run.session("--startup-hidden")
    seen_viewable = []
    def released():
        seen_viewable.extend(viewable_main_windows())
        return d.handles() == []
    wait_for("the hidden start to release its window", released, 20)
    check(not seen_viewable, "a hidden start must never show a window")
    check(len(frontend_pids(run.frontend)) == 1, "the program must keep running after the release")
    rc = run.second_start()
    check(rc == 0, f"second start must exit 0, got {rc}")
    # The second start starts a window process before it knows it is one, and ends it on handing over.
    window_program = os.path.join(os.path.dirname(run.frontend), "frontend-window")
    check(len(frontend_pids(window_program)) == 1,
          f"a second start must leave no window process behind: {frontend_pids(window_program)}")
    switch_to_only_window(d)
    wait_ready(d, "main-2")
    st = wait_for("the window to show once its page is ready",
                  lambda: (lambda st: st if st["visibility"] == "visible" else None)(page_state(d)), 15)
    print("ok: --startup-hidden shows no window and releases it; opening creates main-2")
    check(st["mark"] == "3", f"local storage must survive a hidden start, got {st['mark']}")
    set_mark(d, "4")
    run.quit_program()


def children(pid):
    """(pid, command name) of the direct children of `pid`."""
    found = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                if int(fields[1]) == pid:
                    with open(f"/proc/{entry}/comm") as f:
                        found.append((int(entry), f.read().strip()))
            except OSError:
                pass
    return found


def descendants(pid):
    out, todo = [], [pid]
    while todo:
        for child in children(todo.pop()):
            out.append(child)
            todo.append(child[0])
    return out


def webkit_children(pid):
    """The web engine's processes under the program (they belong to its window process)."""
    return [name for _, name in descendants(pid) if name.startswith("WebKit")]


def window_processes(pid):
    return [child for child, name in children(pid) if name.startswith("frontend-window")]


# Libraries the resident program must never map: the web engine, its script engine, GL and the
# widget toolkit all belong to the window process.
FORBIDDEN_LIBRARIES = re.compile(
    r"/lib(webkit2gtk|javascriptcoregtk|LLVM|GL|GLX|GLdispatch|EGL|gbm|gtk-3|gdk-3|wpe|epoxy)[-.\w]*\.so")


def forbidden_mappings(pid):
    with open(f"/proc/{pid}/maps") as f:
        return sorted({m.group(0) for m in (FORBIDDEN_LIBRARIES.search(line) for line in f) if m})


def test_resident_maps_no_web_engine(run):
    proc = subprocess.Popen([run.frontend], env=run.env, stdout=run.log, stderr=subprocess.STDOUT)
    try:
        wait_for("the window", lambda: viewable_main_windows(), 30)
        check(window_processes(proc.pid), "the window must live in a window process")
        check(webkit_children(proc.pid), "the web engine must run under the window process")
        mapped = forbidden_mappings(proc.pid)
        check(not mapped, f"the resident program maps {mapped}")
        check(forbidden_mappings(window_processes(proc.pid)[0]), "the pattern must match the window process's maps")
    finally:
        proc.terminate()
        proc.wait(20)
    check(proc.returncode == 0, f"SIGTERM must quit cleanly, got {proc.returncode}")
    print("ok: the resident program maps no web engine, script engine, GL or widget toolkit")


def test_storage_survives_engine_release(run):
    # Without automation a released window takes the whole web engine (web and network
    # processes) with it; the data written before must still be there for the next window.
    proc = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log, stderr=subprocess.STDOUT)
    try:
        wait_for("the web engine to start", lambda: webkit_children(proc.pid), 20)
        wait_for("the web engine to end with the released window", lambda: not webkit_children(proc.pid), 20)
        wait_for("the released window's process to end", lambda: not window_processes(proc.pid), 30)
        check(proc.poll() is None, "the program must keep running after the release")
        check(run.second_start() == 0, "second start must exit 0")
        wait_for("the new window", lambda: viewable_main_windows(), 20)
        wait_for("the page to count its visit", lambda: webkit_children(proc.pid), 20)
        time.sleep(2)
    finally:
        proc.terminate()  # a session ending: the program quits in order
        proc.wait(20)
    check(proc.returncode == 0, f"SIGTERM must quit cleanly, got {proc.returncode}")
    d = run.session()
    st = wait_ready(d, "main-1")
    check(st["mark"] == "4", f"local storage must survive the engine's release, got {st['mark']}")
    print("ok: local storage survives the web engine's release and a SIGTERM quit")
    run.quit_program()


def test_no_automation_without_flag(run):
    # Without --automation the program must not accept a WebDriver session.
    # A session with the flag is up in a few seconds; without it none may come in 15 s.
    started = time.monotonic()
    running = False
    try:
        run.driver.start(run.frontend, [], timeout=15)
        ok = True
    except Exception:  # noqa: BLE001 - the refusal is the expected outcome
        ok = False
    finally:
        running = bool(frontend_pids(run.frontend))
        for pid in frontend_pids(run.frontend):
            os.kill(pid, 15)
        wait_for("the program to exit", lambda: not frontend_pids(run.frontend), 20)
    run.driver.session = None
    check(not ok, "a session was created without --automation")
    check(running, "the program should have been running while the driver waited")
    print(f"ok: no automation without the flag (refused after {time.monotonic() - started:.1f}s)")


def test_window_process_without_display(run):
    # A window process that cannot open the display ends at once with a clear error (the resident
    # program then reports its window lost) rather than hanging or aborting.
    window_program = os.path.join(os.path.dirname(run.frontend), "frontend-window")
    ours, theirs = socket.socketpair()
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    try:
        proc = subprocess.run([window_program, f"--channel-fd={theirs.fileno()}"], env=env, pass_fds=[theirs.fileno()],
                              stderr=subprocess.PIPE, text=True, timeout=20)
    finally:
        ours.close()
        theirs.close()
    check(proc.returncode == 1, f"expected exit 1 without a display, got {proc.returncode}: {proc.stderr}")
    check("cannot open the display" in proc.stderr, f"no clear error without a display: {proc.stderr}")
    print("ok: a window process without a display ends with a clear error")


def main():
    opts = suite_options("frontend")
    check(os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY"),
          "no display (run under xvfb-run or tests/e2e/weston-run)")
    check(os.environ.get("DBUS_SESSION_BUS_ADDRESS"), "no D-Bus session (run under dbus-run-session)")
    run = Run(opts.frontend, opts.artifacts)
    try:
        run.start_driver()
        d = test_first_start(run)
        test_release_and_reshow(run, d)
        test_restart_keeps_storage(run, d)
        test_startup_hidden(run)
        test_storage_survives_engine_release(run)
        test_resident_maps_no_web_engine(run)
        test_no_automation_without_flag(run)
        test_window_process_without_display(run)
    except Failure as e:
        run.report_failure(e, "failure.png")
        return 1
    finally:
        run.close()
    print("all end-to-end checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
