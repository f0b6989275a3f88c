# accessible_elements.py TITLE [ACTION_INDEX]: prints the buttons and links that AT-SPI shows in
# the window titled TITLE, one line each: role, extents in window coordinates, name; then runs
# the default action of the ACTION_INDEXth of them. Exit status 1 when no such window appears.
import sys
import time

import pyatspi


def window(title):
    for application in pyatspi.Registry.getDesktop(0):
        if application is None:
            continue
        for child in application:
            if child is not None and child.name == title:
                return child
    return None


def elements(node):
    for child in node:
        if child is None:
            continue
        if child.getRoleName() in ("push button", "link"):
            yield child
        yield from elements(child)


deadline = time.time() + 10
found = window(sys.argv[1])
while found is None and time.time() < deadline:
    time.sleep(0.05)
    found = window(sys.argv[1])
if found is None:
    sys.exit(1)
listed = list(elements(found))
for element in listed:
    extents = element.queryComponent().getExtents(pyatspi.WINDOW_COORDS)
    print(element.getRoleName(), extents.x, extents.y, extents.width, extents.height, element.name, sep="\t")
sys.stdout.flush()
if len(sys.argv) > 2:
    listed[int(sys.argv[2])].queryAction().doAction(0)
