# The widgets on a real KWin 5.27 (`kwin_wayland --virtual`), as an unprivileged user on a session
# bus of the test's own, started once for the group: the host's layer-shell surfaces below an
# ordinary window, out of the task bar, switcher and pager, on every desktop, stacked top-right.
# KWin reports its windows through a script it runs; its screenshot interface gives the picture.
# Run with the build tree in VONDREL_BUILD_DIR; VONDREL_SCREENSHOT_DIR, when set, receives one.
import json
import os
import shutil
import subprocess
import sys
import time
import unittest

BUILD = os.environ.get("VONDREL_BUILD_DIR", "")
TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "tools")
sys.path.insert(0, TOOLS)
from desktop_testing import eventually, give_to, install_widgets, sanitizer_environment, scratch_session, stop_processes  # noqa: E402
NOBODY = 65534
SNAPSHOT = ('{"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":['
            '{"id":"t1","title":"Brot","overdue":false,"priority":1},{"id":"t2","title":"Zwei","overdue":false,"priority":1}],'
            '"notes":[{"id":"n1","title":"Einkauf","excerpt":"Milch, Eier","modifiedAt":"2025-03-14T08:00:00Z"}]}')
# The widgets in the order the host stacks them, by their size in points.
WIDGETS = [(170, 170), (170, 170), (364, 170)]
STATE_SCRIPT = """
print("STATE %s " + JSON.stringify(workspace.clientList().map(c => ({
  caption: c.caption, pid: c.pid, layer: c.layer, stackingOrder: c.stackingOrder, skipTaskbar: c.skipTaskbar,
  skipSwitcher: c.skipSwitcher, skipPager: c.skipPager, onAllDesktops: c.onAllDesktops,
  x: c.frameGeometry.x, y: c.frameGeometry.y, width: c.frameGeometry.width, height: c.frameGeometry.height}))));
"""


@unittest.skipUnless(os.path.exists("/usr/bin/kwin_wayland") and os.path.isdir(os.path.join(BUILD, "libexec")),
                     "KWin or the build is missing")
class KWinWayland(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, cls.home, cls.runtime, cls.store = scratch_session("kwin-test-")
        # The installed binary carries a file capability that a container's bounding set may lack;
        # a plain copy has none.
        cls.kwin = os.path.join(cls.root, "kwin_wayland")
        shutil.copy("/usr/bin/kwin_wayland", cls.kwin)
        # Copies the session's user can read, wherever the build tree is.
        cls.programs = install_widgets(BUILD, os.path.join(cls.home, ".local"))
        cls.tools = os.path.join(cls.root, "tools")
        os.makedirs(cls.tools)
        for tool in ["ordinary_window.py", "kwin_screenshot.py"]:
            shutil.copy(os.path.join(TOOLS, tool), cls.tools)
        cls.fake_input = None
        if os.environ.get("VONDREL_FAKE_INPUT"):
            cls.fake_input = shutil.copy(os.environ["VONDREL_FAKE_INPUT"], cls.tools)
        cls.as_user = []
        if os.geteuid() == 0:
            cls.as_user = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
            give_to(cls.root, NOBODY)
        cls.bus = "unix:path=" + os.path.join(cls.runtime, "bus")
        cls.env = {
            "PATH": "/usr/bin:/bin", "HOME": cls.home, "XDG_RUNTIME_DIR": cls.runtime,
            "XDG_STATE_HOME": os.path.join(cls.home, ".local", "state"), "DBUS_SESSION_BUS_ADDRESS": cls.bus,
            "VONDREL_NOTES_WIDGET_DIR": cls.store, "WAYLAND_DISPLAY": "kwin-test", "QT_QPA_PLATFORM": "wayland",
            "KWIN_SCREENSHOT_NO_PERMISSION_CHECKS": "1", "KWIN_WAYLAND_NO_PERMISSION_CHECKS": "1",
            "GDK_GL": "disable", "NO_AT_BRIDGE": "1", "LANG": "C.UTF-8",
        }
        cls.env.update(sanitizer_environment())
        cls.processes = []
        cls.start(["dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + cls.bus])
        assert eventually(lambda: os.path.exists(cls.bus[10:]), 10)
        cls.log = os.path.join(cls.root, "kwin.log")
        with open(cls.log, "w") as log:
            cls.start([cls.kwin, "--virtual", "--width", "1280", "--height", "800", "--socket", "kwin-test"], stderr=log)
        if not eventually(lambda: os.path.exists(os.path.join(cls.runtime, "kwin-test")), 30):
            log = cls.kwin_log()
            cls.errors = open(os.devnull, "w")
            cls.tearDownClass()
            raise RuntimeError("KWin did not start:\n" + log)
        cls.run_as_user([os.path.join(cls.programs, "VondrelNotesWidgetBridge"), "write-snapshot"], SNAPSHOT)
        cls.errors = open(os.path.join(cls.root, "host.err"), "w+")
        cls.start([os.path.join(cls.programs, "VondrelNotesWidget"), "desktop"], stderr=cls.errors)
        cls.start(["/usr/bin/python3", os.path.join(cls.tools, "ordinary_window.py"), "960", "360"])
        cls.scripts = 0

    @classmethod
    def tearDownClass(cls):
        stop_processes(cls.processes)
        cls.errors.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def kwin_log(cls):
        with open(cls.log) as log:
            return log.read()[-3000:]

    @classmethod
    def start(cls, argv, stderr=None):
        process = subprocess.Popen(cls.as_user + argv, env=cls.env, stdout=subprocess.DEVNULL,
                                   stderr=stderr or subprocess.DEVNULL)
        cls.processes.append(process)
        return process

    @classmethod
    def run_as_user(cls, argv, text=""):
        done = subprocess.run(cls.as_user + argv, env=cls.env, input=text, capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def windows(self):
        """KWin's windows, by a script that prints them into KWin's log."""
        type(self).scripts += 1
        token = "w%d" % self.scripts
        script = os.path.join(self.root, token + ".js")
        with open(script, "w") as f:
            f.write(STATE_SCRIPT % token)
        os.chmod(script, 0o644)
        gdbus = self.as_user + ["gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                                "--method"]
        for call in (["org.kde.kwin.Scripting.loadScript", script, token], ["org.kde.kwin.Scripting.start"]):
            # KWin takes its bus name a little after its Wayland socket appears.
            if subprocess.run(gdbus + call, env=self.env, capture_output=True, timeout=30).returncode != 0:
                return None
        def printed():
            with open(self.log) as log:
                for line in log:
                    if line.startswith("js: STATE %s " % token):
                        return json.loads(line.split(" ", 3)[3])
            return None
        return eventually(printed, 10)

    def test_1_layer_shell_widgets_sit_below_windows_on_every_desktop_out_of_task_bar_switcher_and_pager(self):
        def shown():
            windows = self.windows() or []
            widgets = [w for w in windows if w["caption"] != "ordinary"]
            ordinary = [w for w in windows if w["caption"] == "ordinary"]
            return (widgets, ordinary[0]) if len(widgets) == 3 and ordinary else None
        found = eventually(shown, 30)
        self.assertTrue(found, self.kwin_log())
        widgets, ordinary = found
        widgets.sort(key=lambda w: w["y"])
        top = 16
        for widget, (width, height) in zip(widgets, WIDGETS):
            with self.subTest(y=widget["y"]):
                self.assertEqual((widget["width"], widget["height"]), (width, height))
                self.assertEqual((widget["x"], widget["y"]), (1280 - 16 - width, top))
                top += height + 16
                self.assertLess(widget["stackingOrder"], ordinary["stackingOrder"])
                self.assertLess(widget["layer"], ordinary["layer"])
                self.assertEqual((widget["skipTaskbar"], widget["skipSwitcher"], widget["skipPager"], widget["onAllDesktops"]),
                                 (True, True, True, True))
        self.errors.seek(0)
        self.assertEqual(self.errors.read(), "VondrelNotesWidget: desktop: Wayland layer shell, on the bottom layer\n")
        folder = os.environ.get("VONDREL_SCREENSHOT_DIR")
        if folder:
            time.sleep(1)
            shot = os.path.join(self.root, "shot.png")
            self.run_as_user(["/usr/bin/python3", os.path.join(self.tools, "kwin_screenshot.py"), shot])
            shutil.copy(shot, os.path.join(folder, "kde-wayland.png"))

    @unittest.skipUnless(os.environ.get("VONDREL_FAKE_INPUT"), "no fake-input client built")
    def test_2_a_widget_dragged_by_its_header_keeps_its_place(self):
        record = os.path.join(self.env["XDG_STATE_HOME"], "vondrel-notes", "desktop-widgets.json")
        def tasks_widget():
            return next((w for w in self.windows() or [] if (w["x"], w["y"]) == (1280 - 16 - 170, 16)), None)
        self.assertTrue(eventually(tasks_widget, 30))
        steps = ["move", "1179", "36", "wait", "50", "down"]
        # Relative motion, as a mouse gives it: the host follows the compositor's relative pointer.
        for _ in range(10):
            steps += ["wait", "30", "by", "-20", "10"]
        steps += ["wait", "50", "up"]
        def remembered():
            try:
                with open(record) as f:
                    return json.load(f)
            except (OSError, ValueError):
                return None
        def moved():
            place = (remembered() or {}).get("VondrelNotesTasksWidget", {})
            return place if place.get("top") != 16 else None
        # On a loaded machine the widget can be listed before its surface takes the pointer; a
        # press it never saw moves nothing and writes nothing, so that drag is made again.
        place = {}
        for attempt in range(3):
            self.run_as_user([self.fake_input] + steps)
            place = eventually(moved, 10 if attempt == 2 else 4)
            if place or remembered() is not None:
                break
        place = place or {}
        self.assertEqual((place.get("top"), place.get("right")), (116, 216), remembered())
        self.assertTrue(eventually(lambda: any((w["x"], w["y"]) == (1280 - 216 - 170, 116) for w in self.windows() or []), 10))


if __name__ == "__main__":
    unittest.main(verbosity=2)
