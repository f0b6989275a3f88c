# What the desktop integration tests share: waiting for a condition, an X server of their own,
# the sanitizer settings.
import atexit
import os
import random
import re
import shutil
import signal
import subprocess
import tempfile
import time


def eventually(check, seconds=20.0, step=0.05):
    """Calls `check` until it gives a true value or `seconds` pass; gives its last value."""
    deadline = time.monotonic() + seconds
    while True:
        value = check()
        if value or time.monotonic() > deadline:
            return value
        time.sleep(step)


def free_displays():
    """Display numbers, in random order, with neither a lock file nor a listening socket, file or
    abstract: an X server in another mount namespace leaves no lock file here, yet holds its
    abstract socket, which clients try first."""
    with open("/proc/net/unix") as sockets:
        taken = set(re.findall(r"/tmp/\.X11-unix/X(\d+)", sockets.read()))
    numbers = [n for n in range(20, 400) if str(n) not in taken and not os.path.exists("/tmp/.X%d-lock" % n)
               and not os.path.exists("/tmp/.X11-unix/X%d" % n)]
    random.shuffle(numbers)
    return numbers


def start_xvfb(size):
    """An Xvfb of the caller's own with one screen of `size` ("1280x800"): (process, display).
    Another test may take the same free number at the same moment; then the next one is tried."""
    for number in free_displays()[:10]:
        read, write = os.pipe()
        process = subprocess.Popen(["Xvfb", ":%d" % number, "-displayfd", str(write), "-screen", "0", size + "x24",
                                    "-nolisten", "tcp", "-noreset"], pass_fds=(write,), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL)
        os.close(write)
        ready = os.read(read, 32).decode().strip()
        os.close(read)
        # Under load the server names its display a moment before it answers clients.
        if ready and eventually(lambda: subprocess.run(["xdpyinfo", "-display", ":" + ready], stdout=subprocess.DEVNULL,
                                                       stderr=subprocess.DEVNULL).returncode == 0, 10, 0.1):
            return process, ":" + ready
        process.kill()
        process.wait()
    raise RuntimeError("Xvfb did not start")


def scratch_session(prefix):
    """A scratch folder that a session user can enter, with its private home, runtime folder and
    widget store: (root, home, runtime, store)."""
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    folders = [os.path.join(root, name) for name in ("home", "runtime", "store")]
    for folder in folders:
        os.makedirs(folder, mode=0o700)
    return (root, *folders)


def stop_processes(processes):
    """Ends what a test started, last first: SIGTERM, then SIGKILL after 10 s."""
    for process in reversed(processes):
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def sanitizer_environment():
    """The sanitizer settings of the test's own environment, for the programs it starts in a clean
    one (in the sanitizer build, LeakSanitizer's suppressions). The suppressions file is handed
    on as a readable copy, since a session user may not read the build tree's folder."""
    env = {name: os.environ[name] for name in ("ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS") if name in os.environ}
    if "LSAN_OPTIONS" in env:
        def readable(match):
            copy = os.path.join(tempfile.gettempdir(), "vondrel-lsan-%d.supp" % os.getpid())
            shutil.copyfile(match.group(2), copy)
            os.chmod(copy, 0o644)
            atexit.register(lambda: os.path.exists(copy) and os.remove(copy))
            return match.group(1) + "suppressions=" + copy
        env["LSAN_OPTIONS"] = re.sub(r"(^|:)suppressions=([^:]+)", readable, env["LSAN_OPTIONS"])
    return env


WIDGET_PROGRAMS = ("VondrelNotesWidget", "VondrelNotesIntents", "VondrelNotesWidgetBridge", "libvondrel-desktop.so",
                   "libvondrel-keyring.so")


def install_widgets(build, prefix):
    """Copies the widget host, the programs it starts and its logo from the build tree into
    `prefix` in the install layout (libexec/vondrel-notes/, share/vondrel-notes/), so a user
    other than the build's owner can run them (a build tree in root's home is private), and
    gives the folder of the programs."""
    programs = os.path.join(prefix, "libexec", "vondrel-notes")
    data = os.path.join(prefix, "share", "vondrel-notes")
    os.makedirs(programs, exist_ok=True)
    os.makedirs(data, exist_ok=True)
    for name in WIDGET_PROGRAMS:
        shutil.copy2(os.path.join(build, "libexec", "vondrel-notes", name), programs)
    shutil.copy2(os.path.join(build, "share", "vondrel-notes", "icon.png"), data)
    return programs


def give_to(folder, uid):
    """Makes everything under `folder` the user's."""
    for path, _, files in os.walk(folder):
        os.chown(path, uid, uid)
        for name in files:
            os.chown(os.path.join(path, name), uid, uid)
