# The widgets on a real GNOME Shell 43, headless: with the extension (Wayland), without it (the
# host picks Xwayland) and on Xorg. Each group starts its shell once. Run with the build tree in
# VONDREL_BUILD_DIR; VONDREL_SCREENSHOT_DIR, when set, receives a screenshot of each session.
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gnome_shell import PROBE_UUID, GnomeShell, eventually  # noqa: E402

BUILD = os.environ.get("VONDREL_BUILD_DIR", "")
UUID = "vondrel-notes-widgets@vondrel.com"
EXTENSION = os.path.join(BUILD, "share", "gnome-shell", "extensions", UUID)
HERE = os.path.dirname(os.path.abspath(__file__))
ORDINARY = os.path.join(HERE, "..", "..", "tests", "tools", "ordinary_window.py")
KINDS = ["VondrelNotesTasksWidget", "VondrelNotesNotesWidget", "VondrelNotesCombinedWidget"]
SIZES = {"VondrelNotesTasksWidget": (170, 170), "VondrelNotesNotesWidget": (170, 170), "VondrelNotesCombinedWidget": (364, 170)}
SNAPSHOT = ('{"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":['
            '{"id":"t1","title":"Brot","overdue":false,"priority":1},{"id":"t2","title":"Zwei","overdue":false,"priority":1}],'
            '"notes":[{"id":"n1","title":"Einkauf","excerpt":"Milch, Eier","modifiedAt":"2025-03-14T08:00:00Z"}]}')
# Mutter's stack layers: a desktop window (0) or a kept-below one (1) is under every normal one (2).
X11_LAYERS, NORMAL_LAYERS = (0, 1), (2,)
XK_SUPER_L, XK_PAGE_DOWN, XK_PAGE_UP = 0xFFEB, 0xFF56, 0xFF55


def available():
    return shutil.which("gnome-shell") and os.path.isdir(EXTENSION) and os.path.exists("/usr/bin/python3")


def ended(pid):
    """Whether process `pid` has ended (gone, or a zombie its parent has not reaped yet)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def probe_extension(folder):
    """The state-only extension, with the widgets extension's state.js beside it."""
    shutil.copytree(os.path.join(HERE, "probe"), folder)
    shutil.copy(os.path.join(EXTENSION, "state.js"), folder)
    return folder


class Session:
    """What every group does with its shell: the store, an ordinary window, the widgets' state."""

    probe = True

    @classmethod
    def open(cls, extensions, x11=False):
        cls.scratch = tempfile.mkdtemp(prefix="gnome-shell-extensions-")
        if cls.probe:
            extensions = extensions + [(PROBE_UUID, probe_extension(os.path.join(cls.scratch, "probe")))]
        cls.shell = GnomeShell(extensions, BUILD, tools=[ORDINARY], x11=x11)
        cls.shell.settle(cls.probe)
        cls.bridge("write-snapshot", SNAPSHOT)
        # Wide enough to cover part of the combined widget, clear of the to-dos widget's checkboxes.
        cls.ordinary = cls.shell.start(["/usr/bin/python3", os.path.join(cls.shell.tools, "ordinary_window.py"), "960", "360"])

    @classmethod
    def tearDownClass(cls):
        cls.shell.close()
        shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def bridge(cls, command, text=""):
        import subprocess
        done = subprocess.run(cls.shell._as_user([os.path.join(cls.shell.programs, "VondrelNotesWidgetBridge"), command]), input=text,
                              env=cls.shell.environment(), capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def state(self):
        return self.shell.state(probe=self.probe)

    def windows(self, state=None):
        state = state or self.state() or {"windows": []}
        return {w["title"]: w for w in state["windows"]}

    def widgets_shown(self, placed=True):
        """The state once all three widgets and the ordinary window are mapped (where they belong)."""
        def ready():
            state = self.state()
            if not state:
                return None
            windows = self.windows(state)
            if not all(k in windows and windows[k]["frame"]["width"] == SIZES[k][0] for k in KINDS) or "ordinary" not in windows:
                return None
            return state if not placed or all(self.placed_default(windows[k], state["workArea"]) for k in KINDS) else None
        state = eventually(ready, 30)
        self.assertTrue(state, json.dumps(self.state()))
        return state

    @staticmethod
    def placed_default(window, area):
        top = 16 + sum(SIZES[k][1] + 16 for k in KINDS[:KINDS.index(window["title"])])
        frame = window["frame"]
        return frame["x"] == area["x"] + area["width"] - 16 - frame["width"] and frame["y"] == area["y"] + top

    def checkbox(self, window):
        """The screen point of the first to-do's checkbox in the to-dos widget."""
        # As the store's owner: the store reads no file of another user.
        tree = json.loads(self.shell.run([os.path.join(self.shell.programs, "VondrelNotesWidget"), "inspect", "--kind", KINDS[0]]).stdout)
        def buttons(node):
            if node.get("role") == "button":
                yield node
            for child in node.get("children", []):
                yield from buttons(child)
        button = next(buttons(tree))
        frame = window["frame"]
        return frame["x"] + button["x"] + button["width"] / 2, frame["y"] + button["y"] + button["height"] / 2

    def focus_ordinary(self):
        frame = self.windows()["ordinary"]["frame"]
        self.shell.click(frame["x"] + 100, frame["y"] + 100)
        self.assertTrue(eventually(lambda: (self.state() or {}).get("focus") == "ordinary", 10))

    def tasks(self):
        return json.loads(self.bridge("read-snapshot"))["tasks"]

    def check_desktop_widgets(self, layer, placed=True):
        """Below the ordinary window, out of Alt+Tab and the dash, on every workspace, top-right."""
        state = self.widgets_shown(placed)
        windows = self.windows(state)
        order = [w["title"] for w in state["windows"]]
        for kind in KINDS:
            widget = windows[kind]
            with self.subTest(kind=kind):
                self.assertIn(widget["layer"], layer)
                self.assertLess(order.index(kind), order.index("ordinary"))
                self.assertEqual((widget["skipTaskbar"], widget["inAltTab"], widget["inDash"], widget["sticky"]),
                                 (True, False, False, True))
        self.assertTrue(windows["ordinary"]["inAltTab"])

    def check_click_ticks_and_focus_stays(self):
        self.focus_ordinary()
        self.shell.click(*self.checkbox(self.windows()[KINDS[0]]))
        self.assertTrue(eventually(lambda: self.tasks()[0].get("completed") is True or len(self.tasks()) == 1, 15))
        time.sleep(0.3)
        self.assertEqual(self.state()["focus"], "ordinary")
        # The intent hides the completed to-do after its wait.
        self.assertTrue(eventually(lambda: [t["id"] for t in self.tasks()] == ["t2"], 15))

    def shoot(self, name):
        folder = os.environ.get("VONDREL_SCREENSHOT_DIR")
        if folder:
            time.sleep(1)  # the ordinary window's first frame
            self.shell.screenshot(os.path.join(folder, name))


@unittest.skipUnless(available(), "GNOME Shell or the built extension is missing")
class WaylandWithTheExtension(Session, unittest.TestCase):
    probe = False

    @classmethod
    def setUpClass(cls):
        cls.started = time.monotonic()
        cls.open([(UUID, EXTENSION)])

    def test_1_widgets_are_desktop_widgets_on_every_workspace_and_a_click_keeps_the_focus(self):
        self.check_desktop_widgets(NORMAL_LAYERS)
        self.shoot("gnome-wayland-extension.png")
        state = self.state()
        self.assertTrue(all(w["wayland"] and w["ours"] for w in state["windows"] if w["title"] in KINDS))
        # Raising a widget puts it back below.
        self.check_click_ticks_and_focus_stays()
        windows = self.windows()
        order = [w["title"] for w in self.state()["windows"]]
        self.assertLess(order.index(KINDS[0]), order.index("ordinary"), order)

        # Workspace 2 shows them too, and the switch leaves no widget focused.
        self.shell.keys(XK_SUPER_L, XK_PAGE_DOWN)
        self.assertTrue(eventually(lambda: self.state()["activeWorkspace"] == 1, 10))
        windows = self.windows()
        self.assertTrue(all(windows[k]["onActiveWorkspace"] for k in KINDS))
        self.assertFalse(windows["ordinary"]["onActiveWorkspace"])
        time.sleep(0.3)
        self.assertNotIn(self.state()["focus"], KINDS)
        self.shell.keys(XK_SUPER_L, XK_PAGE_UP)
        self.assertTrue(eventually(lambda: self.state()["activeWorkspace"] == 0, 10))

    def test_2_a_widget_dragged_by_its_header_is_remembered_by_the_host(self):
        self.widgets_shown()
        record = os.path.join(self.shell.state_home, "vondrel-notes", "desktop-widgets.json")
        frame = self.windows()[KINDS[0]]["frame"]
        self.shell.pointer_to(frame["x"] + 85, frame["y"] + 20)
        self.shell.button(True)
        for _ in range(10):
            self.shell.pointer_by(-20, 10)
        self.shell.button(False)
        def remembered():
            try:
                with open(record) as f:
                    return json.load(f).get(KINDS[0])
            except (OSError, ValueError):
                return None
        place = eventually(remembered, 10)
        self.assertTrue(place, self.shell.log())
        moved = self.windows()[KINDS[0]]["frame"]
        area = self.state()["workArea"]
        self.assertEqual(place, {"top": moved["y"] - area["y"], "right": area["x"] + area["width"] - moved["x"] - moved["width"]})
        self.assertGreater(place["right"], 100)
        time.sleep(0.3)
        self.assertNotIn(self.state()["focus"], KINDS)

    def test_3_a_killed_host_comes_back_and_disabling_ends_it(self):
        self.widgets_shown(placed=False)
        pid = self.state()["hostPid"]
        os.kill(pid, signal.SIGKILL)
        self.assertTrue(eventually(lambda: self.state()["hostPid"] not in (0, pid), 10))
        self.assertTrue(eventually(lambda: all(k in self.windows() for k in KINDS), 20))

        # Beside the extension's host a host started by the session leaves at once, with status 0.
        import subprocess
        session_host = self.shell.run([os.path.join(self.shell.programs, "VondrelNotesWidget"), "desktop"])
        self.assertEqual((session_host.returncode, session_host.stderr),
                         (0, "VondrelNotesWidget: desktop: the GNOME Shell extension shows the widgets with a host of its "
                             "own; this one is not needed\n"))

        pid = self.state()["hostPid"]
        self.shell.extension(UUID, False)
        self.assertTrue(eventually(lambda: ended(pid), 10))
        self.shell.extension(UUID, True)
        self.assertTrue(eventually(lambda: (self.state() or {}).get("hostPid", 0) not in (0, pid), 10))
        self.widgets_shown(placed=False)
        print("\n%.1f s with the shell" % (time.monotonic() - self.started), file=sys.stderr)


@unittest.skipUnless(available(), "GNOME Shell or the built extension is missing")
class WaylandWithoutTheExtension(Session, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.open([])
        cls.errors = open(os.path.join(cls.scratch, "host.err"), "w+")
        cls.host = cls.shell.start([os.path.join(cls.shell.programs, "VondrelNotesWidget"), "desktop"], stderr=cls.errors)

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.errors.close()

    def test_the_host_picks_xwayland_and_its_windows_are_desktop_widgets(self):
        self.check_desktop_widgets(X11_LAYERS)
        self.shoot("gnome-wayland-xwayland.png")
        self.assertTrue(all(not w["wayland"] for w in self.state()["windows"] if w["title"] in KINDS))
        self.check_click_ticks_and_focus_stays()
        self.errors.seek(0)
        self.assertEqual(self.errors.read(), "VondrelNotesWidget: desktop: X11 through Xwayland (the compositor offers no layer shell)\n")


@unittest.skipUnless(available() and shutil.which("Xvfb"), "GNOME Shell, Xvfb or the built extension is missing")
class XorgWithTheExtension(Session, unittest.TestCase):
    probe = False

    @classmethod
    def setUpClass(cls):
        cls.open([(UUID, EXTENSION)], x11=True)

    def test_the_extensions_host_runs_its_x11_windows(self):
        self.check_desktop_widgets(X11_LAYERS)
        self.assertTrue(all(not w["wayland"] for w in self.state()["windows"] if w["title"] in KINDS))
        self.assertNotEqual(self.state()["hostPid"], 0)


@unittest.skipUnless(available() and shutil.which("Xvfb"), "GNOME Shell, Xvfb or the built extension is missing")
class Xorg(Session, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.open([], x11=True)
        cls.host = cls.shell.start([os.path.join(cls.shell.programs, "VondrelNotesWidget"), "desktop"])

    def test_the_widgets_are_in_the_bottom_layer_and_out_of_alt_tab(self):
        self.check_desktop_widgets(X11_LAYERS)
        self.shoot("gnome-xorg.png")


if __name__ == "__main__":
    unittest.main(verbosity=2)
