#!/usr/bin/env python3
# Waits through AT-SPI until one top-level window shows every named control
# (by accessible name, which is the control's skin name) and none of the
# names given with a leading "-", then prints the screen extents of that
# window and of the shown controls:
#   atspi_wait.py SECONDS NAME... [-NAME...]   ->   "frame x y w h", "NAME x y w h"
# Exits 1 when no window matches within SECONDS.
import sys
import time

import pyatspi


def collect(accessible, found, depth=0):
    if accessible is None or depth > 40:
        return
    try:
        name = accessible.name
        count = accessible.childCount
        showing = accessible.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return
    if name and showing and name not in found:
        found[name] = accessible
    for i in range(count):
        try:
            collect(accessible.getChildAtIndex(i), found, depth + 1)
        except Exception:
            pass


def extents(accessible):
    e = accessible.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
    return "%d %d %d %d" % (e.x, e.y, e.width, e.height)


def main():
    seconds = float(sys.argv[1])
    wanted = [a for a in sys.argv[2:] if not a.startswith("-")]
    unwanted = [a[1:] for a in sys.argv[2:] if a.startswith("-")]
    deadline = time.time() + seconds
    seen = ""
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            for frame in app:
                if frame is None:
                    continue
                found = {}
                collect(frame, found)
                if not all(w in found for w in wanted) or any(u in found for u in unwanted):
                    if any(w in found for w in wanted):
                        seen = " ".join(sorted(found))
                    continue
                try:
                    lines = ["frame " + extents(frame)] + [w + " " + extents(found[w]) for w in wanted]
                except Exception:
                    continue
                print("\n".join(lines))
                return 0
        time.sleep(0.1)
    print("no window shows [%s] without [%s]; last one seen shows: %s" %
          (" ".join(wanted), " ".join(unwanted), seen), file=sys.stderr)
    return 1


sys.exit(main())
