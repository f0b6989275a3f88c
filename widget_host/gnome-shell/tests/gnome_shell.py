# A real GNOME Shell 43 of a test's own, headless, as an unprivileged user: private session and
# system buses, a scratch home with the shell's settings in a key file, Xwayland's socket folder
# in a mount namespace of its own (root only), input through Mutter's RemoteDesktop interface and
# the window state from a D-Bus object an extension exports.
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tools"))
from desktop_testing import eventually, give_to, install_widgets, sanitizer_environment, start_xvfb, stop_processes  # noqa: E402, F401

NOBODY = 65534
STATE_PATH = "/com/vondrel/Notes/Widgets"
STATE_INTERFACE = "com.vondrel.Notes.Widgets"
PROBE_PATH = "/com/vondrel/Notes/WidgetsProbe"
PROBE_INTERFACE = "com.vondrel.Notes.WidgetsProbe"
PROBE_UUID = "vondrel-notes-desktop-probe@tests.vondrel.com"
BTN_LEFT = 0x110


class GnomeShell:
    """One shell for a group of tests. `extensions` are (uuid, folder) pairs copied into the
    home before the shell starts and enabled; the widget programs of the build tree `build` are
    copied to ~/.local/libexec/vondrel-notes/ (`programs`), where the extension finds the host
    as it would under an install prefix of ~/.local; `tools` are copied beside them."""

    def __init__(self, extensions, build, tools=(), x11=False, width=1280, height=800):
        self.root = tempfile.mkdtemp(prefix="gnome-shell-test-")
        os.chmod(self.root, 0o755)
        self.home = os.path.join(self.root, "home")
        self.runtime = os.path.join(self.root, "runtime")
        self.processes = []
        self.xvfb = None
        self.unprivileged = os.geteuid() == 0
        for folder in (self.home, self.runtime):
            os.makedirs(folder, mode=0o700)
        self.config = os.path.join(self.home, ".config")
        self.state_home = os.path.join(self.home, ".local", "state")
        self.store = os.path.join(self.root, "store")
        os.makedirs(self.store, mode=0o700)
        extensions_dir = os.path.join(self.home, ".local", "share", "gnome-shell", "extensions")
        for uuid, folder in extensions:
            shutil.copytree(folder, os.path.join(extensions_dir, uuid))
        self.programs = install_widgets(build, os.path.join(self.home, ".local"))
        self.tools = os.path.join(self.root, "tools")
        os.makedirs(self.tools)
        for tool in tools:
            shutil.copy(tool, self.tools)
        settings = os.path.join(self.config, "glib-2.0", "settings")
        os.makedirs(settings)
        uuids = ", ".join("'%s'" % uuid for uuid, _ in extensions)
        with open(os.path.join(settings, "keyfile"), "w") as keyfile:
            keyfile.write(
                "[org/gnome/shell]\nenabled-extensions=[%s]\ndisable-user-extensions=false\n"
                "welcome-dialog-last-shown-version='999'\n"
                "[org/gnome/desktop/interface]\nenable-animations=false\n" % uuids
            )
        if self.unprivileged:
            give_to(self.root, NOBODY)

        self.session_bus = "unix:path=" + os.path.join(self.runtime, "bus")
        self.system_bus = "unix:path=" + os.path.join(self.root, "system_bus")
        # The session bus's own rules, and the test (root) may connect to the user's buses too.
        bus_config = os.path.join(self.root, "bus.conf")
        with open(bus_config, "w") as config:
            config.write('<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN" '
                         '"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">\n'
                         '<busconfig><include>/usr/share/dbus-1/session.conf</include>'
                         '<policy context="default"><allow user="*"/></policy></busconfig>\n')
        for address in (self.session_bus, self.system_bus):
            self._spawn(["dbus-daemon", "--config-file=" + bus_config, "--nofork", "--nopidfile", "--address=" + address])
        eventually(lambda: os.path.exists(self.session_bus[10:]) and os.path.exists(self.system_bus[10:]), 10)

        if x11:
            shell = ["gnome-shell", "--x11", "--replace"]
            self.xvfb = self._spawn_display()
            self.display = self.xvfb
        else:
            shell = ["gnome-shell", "--headless", "--wayland", "--virtual-monitor", "%dx%d" % (width, height)]
        # Mutter wants a world-writable, sticky /tmp/.X11-unix for Xwayland's sockets, as every X
        # server makes it. Where another user's server made it otherwise, the shell gets a private
        # one in a mount namespace of its own; clients outside reach the abstract socket.
        if self.unprivileged and not os.path.exists("/tmp/.X11-unix"):
            os.mkdir("/tmp/.X11-unix")
            os.chmod("/tmp/.X11-unix", 0o1777)
        usable = os.stat("/tmp/.X11-unix").st_mode & 0o1777 == 0o1777
        if self.unprivileged and not x11 and not usable:
            shell = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                     'mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix && exec "$@"', "sh"] + \
                self._as_user([]) + shell
        else:
            shell = self._as_user(shell)
        self.shell_log = open(os.path.join(self.root, "shell.log"), "w")
        self.shell = subprocess.Popen(shell, env=self.environment(), stdout=self.shell_log, stderr=subprocess.STDOUT)
        self.processes.append(self.shell)
        self.bus = Gio.DBusConnection.new_for_address_sync(
            self.session_bus,
            Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
            None, None)
        self.remote = None
        if not eventually(lambda: self._has_name("org.gnome.Shell"), 30):
            self._give_up("GNOME Shell did not start")
        if not x11:
            self.display = eventually(self._x_display, 10)
            if not self.display:
                self._give_up("no Xwayland display")

    def _give_up(self, why):
        log = self.log()
        self.close()
        raise RuntimeError(why + ":\n" + log)

    def settle(self, probe):
        """Waits for the end of the shell's start-up and hides the overview it ends with: the
        desktop is what the tests look at."""
        if not eventually(lambda: (self.state(probe) or {}).get("startingUp") is False, 30):
            self._give_up("GNOME Shell did not finish starting")
        def hidden():
            if self.state(probe)["overview"]:
                self._hide_overview()
                return False
            return True
        eventually(hidden, 10)

    def _as_user(self, argv):
        if not self.unprivileged:
            return argv
        return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"] + argv

    def _spawn(self, argv, env=None, **kwargs):
        process = subprocess.Popen(self._as_user(argv), env=env or self.environment(), stdout=subprocess.DEVNULL,
                                   stderr=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def _spawn_display(self):
        process, display = start_xvfb("1280x800")
        self.processes.append(process)
        return display

    def environment(self, extra=None):
        env = {
            "PATH": "/usr/bin:/bin",
            "HOME": self.home,
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_CONFIG_HOME": self.config,
            "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"),
            "XDG_STATE_HOME": self.state_home,
            "XDG_CACHE_HOME": os.path.join(self.home, ".cache"),
            "DBUS_SESSION_BUS_ADDRESS": self.session_bus,
            "DBUS_SYSTEM_BUS_ADDRESS": self.system_bus,
            "GSETTINGS_BACKEND": "keyfile",
            "VONDREL_NOTES_WIDGET_DIR": self.store,
            "NO_AT_BRIDGE": "1",
            "GDK_GL": "disable",
            "LANG": "C.UTF-8",
        }
        if self.xvfb:
            env["DISPLAY"] = self.xvfb
        env.update(sanitizer_environment())
        env.update(extra or {})
        return env

    def client_environment(self):
        """What an application started in this session sees: the shell's Wayland socket and X display."""
        env = self.environment({"DISPLAY": self.display})
        if not self.xvfb:
            env["WAYLAND_DISPLAY"] = "wayland-0"
            auths = [os.path.join(self.runtime, n) for n in os.listdir(self.runtime) if n.startswith(".mutter-Xwaylandauth.")]
            if auths:
                env["XAUTHORITY"] = max(auths, key=os.path.getmtime)
        return env

    def start(self, argv, env=None, stderr=None):
        """Starts a program of the session as the session's user."""
        process = subprocess.Popen(self._as_user(argv), env=env or self.client_environment(), stdout=subprocess.DEVNULL,
                                   stderr=stderr or subprocess.DEVNULL)
        self.processes.append(process)
        return process

    def run(self, argv, env=None, timeout=30):
        return subprocess.run(self._as_user(argv), env=env or self.client_environment(), capture_output=True, text=True,
                              timeout=timeout)

    def log(self):
        self.shell_log.flush()
        with open(os.path.join(self.root, "shell.log")) as log:
            return log.read()[-4000:]

    def _call(self, name, path, interface, method, args=None, reply=None, timeout=5000):
        return self.bus.call_sync(name, path, interface, method, args, GLib.VariantType(reply) if reply else None,
                                  Gio.DBusCallFlags.NONE, timeout, None)

    def _has_name(self, name):
        try:
            return self._call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                              GLib.Variant("(s)", (name,)), "(b)").unpack()[0]
        except GLib.Error:
            return False

    def _x_display(self):
        # Mutter names its Xwayland display in the environment it hands to the session's services.
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    argv = f.read().split(b"\0")
                with open("/proc/%s/environ" % name, "rb") as f:
                    env = f.read()
            except OSError:
                continue
            if argv and argv[0].endswith(b"Xwayland") and ("XDG_RUNTIME_DIR=" + self.runtime).encode() in env:
                for a in argv[1:]:
                    if a.startswith(b":"):
                        return a.decode()
        return None

    def _hide_overview(self):
        try:
            self._call("org.gnome.Shell", "/org/gnome/Shell", "org.freedesktop.DBus.Properties", "Set",
                       GLib.Variant("(ssv)", ("org.gnome.Shell", "OverviewActive", GLib.Variant("b", False))))
            return True
        except GLib.Error:
            return False

    def state(self, probe=False):
        """The extension's view of every window, or None while it does not answer."""
        path, interface = (PROBE_PATH, PROBE_INTERFACE) if probe else (STATE_PATH, STATE_INTERFACE)
        try:
            return json.loads(self._call("org.gnome.Shell", path, interface, "GetState", None, "(s)").unpack()[0])
        except GLib.Error:
            return None

    def extension(self, uuid, enabled):
        self._call("org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell.Extensions",
                   "EnableExtension" if enabled else "DisableExtension", GLib.Variant("(s)", (uuid,)), "(b)")

    # Input through Mutter's RemoteDesktop interface, without a screen-cast stream: relative
    # motion only, so the pointer is first pushed into the bottom-right corner (the top-left one
    # opens the overview) and moved from there.
    def _remote(self, method, args):
        if self.remote is None:
            path = self._call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                              "org.gnome.Mutter.RemoteDesktop", "CreateSession", None, "(o)").unpack()[0]
            self._call("org.gnome.Mutter.RemoteDesktop", path, "org.gnome.Mutter.RemoteDesktop.Session", "Start")
            self.remote = path
        self._call("org.gnome.Mutter.RemoteDesktop", self.remote, "org.gnome.Mutter.RemoteDesktop.Session", method, args)

    def pointer_to(self, x, y, size=(1280, 800)):
        self._remote("NotifyPointerMotionRelative", GLib.Variant("(dd)", (4 * size[0], 4 * size[1])))
        self._remote("NotifyPointerMotionRelative", GLib.Variant("(dd)", (x - size[0] + 1, y - size[1] + 1)))
        time.sleep(0.05)

    def pointer_by(self, dx, dy):
        self._remote("NotifyPointerMotionRelative", GLib.Variant("(dd)", (dx, dy)))
        time.sleep(0.05)

    def button(self, pressed):
        self._remote("NotifyPointerButton", GLib.Variant("(ib)", (BTN_LEFT, pressed)))
        time.sleep(0.05)

    def click(self, x, y):
        self.pointer_to(x, y)
        self.button(True)
        self.button(False)

    def keys(self, *keysyms):
        for keysym in keysyms:
            self._remote("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, True)))
        for keysym in reversed(keysyms):
            self._remote("NotifyKeyboardKeysym", GLib.Variant("(ub)", (keysym, False)))
        time.sleep(0.05)

    def screenshot(self, path):
        """The whole screen into `path` (a PNG); the shell answers only the owner of org.gnome.Screenshot."""
        Gio.bus_own_name_on_connection(self.bus, "org.gnome.Screenshot", Gio.BusNameOwnerFlags.NONE, None, None)
        eventually(lambda: self._has_name("org.gnome.Screenshot"), 5)
        target = os.path.join(self.runtime, "shot.png")
        self._call("org.gnome.Shell.Screenshot", "/org/gnome/Shell/Screenshot", "org.gnome.Shell.Screenshot", "Screenshot",
                   GLib.Variant("(bbs)", (False, False, target)), "(bs)")
        shutil.copyfile(target, path)

    def close(self):
        stop_processes(self.processes)
        self.shell_log.close()
        shutil.rmtree(self.root, ignore_errors=True)
