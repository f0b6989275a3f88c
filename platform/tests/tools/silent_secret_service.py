#!/usr/bin/python3
"""A Secret Service that takes its name on the session bus and then never answers anything.

It owns org.freedesktop.secrets and exports the service object, but never runs a main loop, so
every call to it (properties, sessions, searches) waits for ever. Prints "ready" once the name is
owned; ends on SIGTERM.
"""
import signal
import sys
import time

import gi

gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib  # noqa: E402

INTERFACE = """<node><interface name="org.freedesktop.Secret.Service">
<method name="OpenSession"><arg type="s" direction="in"/><arg type="v" direction="in"/>
<arg type="v" direction="out"/><arg type="o" direction="out"/></method>
<method name="SearchItems"><arg type="a{ss}" direction="in"/><arg type="ao" direction="out"/>
<arg type="ao" direction="out"/></method>
<property name="Collections" type="ao" access="read"/>
</interface></node>"""

signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
connection = Gio.bus_get_sync(Gio.BusType.SESSION, None)
info = Gio.DBusNodeInfo.new_for_xml(INTERFACE).interfaces[0]
connection.register_object("/org/freedesktop/secrets", info, None, None, None)
reply = connection.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                             GLib.Variant("(su)", ("org.freedesktop.secrets", 4)), None, Gio.DBusCallFlags.NONE, -1,
                             None)
if reply.unpack()[0] != 1:
    sys.exit("the name is taken")
print("ready", flush=True)
while True:
    time.sleep(3600)
