# ordinary_window.py: an ordinary application window filled with pure red, for tests that check
# what shows in front of what. Runs until it is terminated.
import gi

gi.require_version("Gtk", "3.0")
gi.require_version("Gdk", "3.0")
from gi.repository import Gdk, Gtk  # noqa: E402

style = Gtk.CssProvider()
style.load_from_data(b"window { background: #ff0000; }")
Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), style, Gtk.STYLE_PROVIDER_PRIORITY_USER)
window = Gtk.Window(title="ordinary")
window.set_default_size(1280, 720)
window.connect("destroy", Gtk.main_quit)
window.show_all()
Gtk.main()
