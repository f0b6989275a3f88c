# kwin_screenshot.py OUT.png: the whole workspace of the KWin on the session bus, through
# org.kde.KWin.ScreenShot2 (KWin started with KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1).
import os
import sys

import gi

gi.require_version("Gio", "2.0")
gi.require_version("GdkPixbuf", "2.0")
from gi.repository import GdkPixbuf, Gio, GLib  # noqa: E402

bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
read, write = os.pipe()
fds = Gio.UnixFDList.new_from_array([write])
reply, _ = bus.call_with_unix_fd_list_sync(
    "org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2", "CaptureWorkspace",
    GLib.Variant("(a{sv}h)", ({}, 0)), GLib.VariantType("(a{sv})"), Gio.DBusCallFlags.NONE, 10000, fds, None)
os.close(write)
meta = reply.unpack()[0]
data = b""
while True:
    chunk = os.read(read, 1 << 20)
    if not chunk:
        break
    data += chunk
width, height, stride = meta["width"], meta["height"], meta["stride"]
# QImage::Format_ARGB32 (or RGB32) on a little-endian machine: B, G, R, A in memory.
rgba = bytearray(width * height * 4)
for y in range(height):
    row = data[y * stride:y * stride + width * 4]
    out = rgba[y * width * 4:(y + 1) * width * 4]
    out[0::4], out[1::4], out[2::4], out[3::4] = row[2::4], row[1::4], row[0::4], b"\xff" * width
    rgba[y * width * 4:(y + 1) * width * 4] = out
GdkPixbuf.Pixbuf.new_from_bytes(GLib.Bytes.new(bytes(rgba)), GdkPixbuf.Colorspace.RGB, True, 8, width, height,
                                width * 4).savev(sys.argv[1], "png", [], [])
