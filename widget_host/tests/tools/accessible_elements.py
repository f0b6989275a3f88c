# accessible_elements.py TITLE [ACTION_INDEX]: prints the buttons, check boxes, links and labels
# that AT-SPI shows in the window titled TITLE, in its order, one line each: role, extents in
# window coordinates, name, and "checked" or "-"; then runs the default action of the
# ACTION_INDEXth of them. Exit status 1 when no such window appears.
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
        if child.getRoleName() in ("push button", "check box", "link", "label"):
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
    checked = element.getState().contains(pyatspi.STATE_CHECKED)
    print(element.getRoleName(), extents.x, extents.y, extents.width, extents.height, element.name,
          "checked" if checked else "-", sep="\t")
sys.stdout.flush()
if len(sys.argv) > 2:
    listed[int(sys.argv[2])].queryAction().doAction(0)
