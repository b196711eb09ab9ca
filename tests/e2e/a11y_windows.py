#!/usr/bin/python3
"""Prints, as JSON, the top-level windows titled like argv[1] that are showing, as the
accessibility bus sees them: on Wayland no client may list another's windows, so the end-to-end
suites ask there. Needs Debian's python3 with gi and at-spi2-core."""

import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402


def main():
    title = sys.argv[1]
    desktop = Atspi.get_desktop(0)
    found = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is None:
            continue
        for j in range(app.get_child_count()):
            frame = app.get_child_at_index(j)
            if frame is None or frame.get_name() != title:
                continue
            if frame.get_state_set().contains(Atspi.StateType.SHOWING):
                found.append(f"{app.get_process_id()}:{j}")
    print(json.dumps(found))
    return 0


if __name__ == "__main__":
    sys.exit(main())
