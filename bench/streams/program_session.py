"""The program against the simulated daemon, as the window benches start it: the daemon with the
load a bench asks for, the program under WebDriver with its main window ready, and both ended
again whatever happens. Also the program's start to the tray without automation, as at a user's
login."""

import contextlib
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "e2e"))
from control_e2e import start_daemon  # noqa: E402
from frontend_e2e import Run, frontend_pids, wait_for, wait_ready, window_processes  # noqa: E402


@contextlib.contextmanager
def program_against_daemon(frontend, simdaemon, daemon_args, env=None):
    """Yields (run, daemon, driver session, the program's pid). `daemon_args` may name files in
    the run's folder through the callable form: daemon_args(run.root)."""
    artifacts = os.path.join(os.path.dirname(os.path.realpath(frontend)), "bench-artifacts")
    os.makedirs(artifacts, exist_ok=True)
    run = Run(frontend, artifacts)
    run.env.update(env or {})
    daemon = None
    try:
        args = daemon_args(run.root) if callable(daemon_args) else daemon_args
        daemon, descriptor, token = start_daemon(simdaemon, run.root, run.log, args)
        run.env["NBR_CONTROL_DESCRIPTOR"] = descriptor
        run.env["NBR_CONTROL_TOKEN"] = token
        run.start_driver()
        d = run.session()
        wait_ready(d, "main-1")
        yield run, daemon, d, frontend_pids(run.frontend)[0]
    finally:
        run.close()
        if daemon and daemon.poll() is None:
            daemon.terminate()
            daemon.wait(10)


@contextlib.contextmanager
def hidden_start(run, settle):
    """Starts the program to the tray without automation (which would keep the window process for
    the driver) and yields its pid once its window process has ended, as a user's does once the
    page has reported ready, and `settle` seconds more."""
    hidden = subprocess.Popen([run.frontend, "--startup-hidden"], env=run.env, stdout=run.log,
                              stderr=subprocess.STDOUT)
    try:
        wait_for("the hidden start's window process", lambda: window_processes(hidden.pid), 20, 0.05)
        wait_for("the hidden start's window to be released", lambda: not window_processes(hidden.pid), 30)
        time.sleep(settle)
        yield hidden.pid
    finally:
        hidden.terminate()
        hidden.wait(20)
