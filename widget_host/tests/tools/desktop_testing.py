# What the desktop integration tests share: waiting for a condition and a free X display number.
import os
import re
import time


def eventually(check, seconds=20.0, step=0.05):
    """Calls `check` until it gives a true value or `seconds` pass; gives its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_display():
    """A display number with neither a lock file nor a listening socket, file or abstract: an X
    server in another mount namespace leaves no lock file here, yet holds its abstract socket,
    which clients try first."""
    with open("/proc/net/unix") as sockets:
        taken = set(re.findall(r"/tmp/\.X11-unix/X(\d+)", sockets.read()))
    for number in range(20, 400):
        if str(number) not in taken and not os.path.exists("/tmp/.X%d-lock" % number) and \
                not os.path.exists("/tmp/.X11-unix/X%d" % number):
            return number
    raise RuntimeError("no free X display number")
