#!/usr/bin/python3
"""A desktop Settings portal for tests: org.freedesktop.appearance with "color-scheme" and
"contrast" (uint32), read with ReadOne or Read. The first argument is the colour scheme to start
with; SIGUSR1 switches it to 2 (prefer light), SIGUSR2 sets "contrast" to 1 (higher), each
announced with SettingChanged. Ends on SIGTERM.
"""
import signal
import sys

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

XML = """<node><interface name="org.freedesktop.portal.Settings">
<method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
<signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
<property name="version" type="u" access="read"/>
</interface></node>"""
NAMESPACE = "org.freedesktop.appearance"
PATH = "/org/freedesktop/portal/desktop"
values = {"color-scheme": int(sys.argv[1]) if len(sys.argv) > 1 else 0, "contrast": 0}
loop = GLib.MainLoop()
connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(conn, sender, path, interface, method, parameters, invocation):
    namespace, key = parameters.unpack()
    if namespace != NAMESPACE or key not in values:
        invocation.return_dbus_error("org.freedesktop.portal.Error.NotFound", "no such setting")
        return
    value = GLib.Variant("u", values[key])
    if method == "Read":
        value = GLib.Variant("v", value)
    invocation.return_value(GLib.Variant("(v)", (value,)))


def change(key, value):
    values[key] = value
    connection.emit_signal(None, PATH, "org.freedesktop.portal.Settings", "SettingChanged",
                           GLib.Variant("(ssv)", (NAMESPACE, key, GLib.Variant("u", value))))
    return GLib.SOURCE_CONTINUE


info = Gio.DBusNodeInfo.new_for_xml(XML).interfaces[0]
connection.register_object(PATH, info, call, lambda *_: GLib.Variant("u", 2), None)
Gio.bus_own_name_on_connection(connection, "org.freedesktop.portal.Desktop", Gio.BusNameOwnerFlags.NONE, None, None)
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR1, lambda: change("color-scheme", 2))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGUSR2, lambda: change("contrast", 1))
GLib.unix_signal_add(GLib.PRIORITY_DEFAULT, signal.SIGTERM, lambda: loop.quit())
loop.run()
