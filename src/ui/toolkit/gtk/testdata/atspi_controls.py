#!/usr/bin/env python3
# Finds a window by its title through AT-SPI and prints the screen extents of
# the window and of the named controls in it:
#   atspi_controls.py TITLE NAME...   ->   "frame x y w h" and "NAME x y w h"
# Exits 1 when they do not all appear within 20 seconds.
import sys
import time

import pyatspi


def collect(accessible, found, depth=0):
    if accessible is None or depth > 40:
        return
    try:
        name = accessible.name
        count = accessible.childCount
    except Exception:
        return
    if name and name not in found:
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
    title, wanted = sys.argv[1], sys.argv[2:]
    deadline = time.time() + 20
    missing = wanted
    while time.time() < deadline:
        for app in pyatspi.Registry.getDesktop(0):
            if app is None:
                continue
            for frame in app:
                if frame is None or frame.name != title:
                    continue
                found = {}
                collect(frame, found)
                missing = [w for w in wanted if w not in found]
                if not missing:
                    print("frame " + extents(frame))
                    for w in wanted:
                        print(w + " " + extents(found[w]))
                    return 0
        time.sleep(0.2)
    print("not found through AT-SPI: %s" % " ".join(missing), file=sys.stderr)
    return 1


sys.exit(main())
