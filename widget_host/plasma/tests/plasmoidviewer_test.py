# The Plasma applet in plasmoidviewer on an X server of the test's own, as an unprivileged user:
# it shows its kind as the widget host draws it, and a click on a checkbox completes the to-do
# through the host's press path. Run with the build tree in VONDREL_BUILD_DIR;
# VONDREL_SCREENSHOT_DIR, when set, receives a screenshot.
import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import gi

gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "tools"))
from desktop_testing import eventually, give_to, install_widgets, sanitizer_environment, scratch_session, start_xvfb  # noqa: E402

BUILD = os.environ.get("VONDREL_BUILD_DIR", "")
APPLET = os.path.join(BUILD, "share", "plasma", "plasmoids", "com.vondrel.notes.widget")
NOBODY = 65534
SNAPSHOT = ('{"schema":1,"generatedAt":"2025-03-14T08:30:00Z","language":"de","tasks":['
            '{"id":"t1","title":"Brot","overdue":false,"priority":1},{"id":"t2","title":"Zwei","overdue":false,"priority":1}],'
            '"notes":[]}')


def widget_box(png):
    """The bounding box (x, y, width, height) of the widget's dark violet background in a screenshot."""
    pixbuf = GdkPixbuf.Pixbuf.new_from_file(png)
    data, stride, channels = pixbuf.get_pixels(), pixbuf.get_rowstride(), pixbuf.get_n_channels()
    xs, ys = [], []
    for y in range(0, pixbuf.get_height()):
        row = data[y * stride:y * stride + pixbuf.get_width() * channels]
        for x in range(0, pixbuf.get_width()):
            r, g, b = row[x * channels], row[x * channels + 1], row[x * channels + 2]
            if 8 < r < 60 and abs(r - g) <= 8 and b > g + 3 and b < 80:
                xs.append(x)
                ys.append(y)
    if len(xs) < 1000:
        return None
    return min(xs), min(ys), max(xs) - min(xs) + 1, max(ys) - min(ys) + 1


@unittest.skipUnless(shutil.which("plasmoidviewer") and shutil.which("Xvfb") and shutil.which("xdotool") and
                     os.path.isdir(APPLET), "plasmoidviewer, Xvfb, xdotool or the built applet is missing")
class PlasmoidViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root, cls.home, cls.runtime, cls.store = scratch_session("plasmoidviewer-test-")
        # The applet and the programs in the install layout under ~/.local, where the applet finds
        # the host, in copies the session's user can read wherever the build tree is.
        cls.programs = install_widgets(BUILD, os.path.join(cls.home, ".local"))
        cls.applet = os.path.join(cls.home, ".local", "share", "plasma", "plasmoids", os.path.basename(APPLET))
        shutil.copytree(APPLET, cls.applet)
        cls.as_user = []
        if os.geteuid() == 0:
            cls.as_user = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "--"]
            give_to(cls.root, NOBODY)
        cls.processes = []
        xvfb, cls.display = start_xvfb("1024x768")
        cls.processes.append(xvfb)
        cls.env = {
            "PATH": "/usr/bin:/bin", "HOME": cls.home, "XDG_RUNTIME_DIR": cls.runtime, "DISPLAY": cls.display,
            "VONDREL_NOTES_WIDGET_DIR": cls.store, "QT_QPA_PLATFORM": "xcb", "QT_QUICK_BACKEND": "software",
            "LANG": "C.UTF-8",
        }
        cls.env.update(sanitizer_environment())
        cls.user(["VondrelNotesWidgetBridge", "write-snapshot"], SNAPSHOT)
        cls.log = open(os.path.join(cls.root, "viewer.log"), "w")
        # In a session of its own, so that the viewer and its bus end together.
        cls.viewer = subprocess.Popen(cls.as_user + ["dbus-run-session", "--", "plasmoidviewer", "-a", cls.applet],
                                      env=cls.env, stdout=cls.log, stderr=subprocess.STDOUT, start_new_session=True)

    @classmethod
    def tearDownClass(cls):
        os.killpg(cls.viewer.pid, signal.SIGTERM)
        cls.viewer.wait()
        for process in cls.processes:
            process.terminate()
            process.wait()
        cls.log.close()
        shutil.rmtree(cls.root, ignore_errors=True)

    @classmethod
    def user(cls, argv, text=""):
        done = subprocess.run(cls.as_user + [os.path.join(cls.programs, argv[0])] + argv[1:], env=cls.env, input=text,
                              capture_output=True, text=True, timeout=30)
        assert done.returncode == 0, done.stderr
        return done.stdout

    def screenshot(self):
        shot = os.path.join(self.root, "shot.png")
        done = subprocess.run(["import", "-window", "root", shot], env=self.env, capture_output=True)
        return shot if done.returncode == 0 else None

    def tasks(self):
        return json.loads(self.user(["VondrelNotesWidgetBridge", "read-snapshot"]))["tasks"]

    def test_the_applet_shows_its_kind_drawn_by_the_host_and_a_click_completes_a_to_do(self):
        # The viewer lays its window out more than once at start: the box counts once it stays put.
        boxes = []
        def shown():
            shot = self.screenshot()
            boxes.append(shot and widget_box(shot))
            return boxes[-1] if len(boxes) > 1 and boxes[-1] and boxes[-1] == boxes[-2] else None
        box = eventually(shown, 30, step=0.3)
        if not box and os.environ.get("VONDREL_SCREENSHOT_DIR"):
            shutil.copy(self.screenshot(), os.path.join(os.environ["VONDREL_SCREENSHOT_DIR"], "kde-applet-missing.png"))
        self.log.flush()
        with open(self.log.name) as log:
            self.assertTrue(box, "no widget on the screen:\n" + log.read()[-2000:])
        x, y, width, height = box
        # The small widget at the containment's scale, drawn whole.
        self.assertAlmostEqual(width / height, 1.0, delta=0.05)
        scale = width / 170
        tree = json.loads(self.user(["VondrelNotesWidget", "inspect", "--kind", "VondrelNotesTasksWidget"]))
        def buttons(node):
            if node.get("role") == "button":
                yield node
            for child in node.get("children", []):
                yield from buttons(child)
        button = next(buttons(tree))
        at = (round(x + (button["x"] + button["width"] / 2) * scale), round(y + (button["y"] + button["height"] / 2) * scale))
        subprocess.run(["xdotool", "mousemove", str(at[0]), str(at[1]), "click", "1"], env=self.env, check=True)
        self.assertTrue(eventually(lambda: self.tasks()[0].get("completed") is True or len(self.tasks()) == 1, 10),
                        "clicked at %s in the widget at %s" % (at, box))
        folder = os.environ.get("VONDREL_SCREENSHOT_DIR")
        if folder:
            time.sleep(0.8)
            shutil.copy(self.screenshot(), os.path.join(folder, "kde-applet.png"))
        # The intent hides the completed to-do after its wait; the applet draws the rest.
        self.assertTrue(eventually(lambda: [t["id"] for t in self.tasks()] == ["t2"], 15))


if __name__ == "__main__":
    unittest.main(verbosity=2)
