// The window state of the widgets extension without the extension itself: the tests copy the
// extension's state.js beside this file.
'use strict';

const { Gio } = imports.gi;
const Me = imports.misc.extensionUtils.getCurrentExtension();

const INTERFACE = `<node><interface name="com.vondrel.Notes.WidgetsProbe">
  <method name="GetState"><arg type="s" direction="out" name="state"/></method>
</interface></node>`;

class Probe {
  enable() {
    this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
    this._dbus.export(Gio.DBus.session, '/com/vondrel/Notes/WidgetsProbe');
  }

  disable() {
    this._dbus.unexport();
    this._dbus = null;
  }

  GetState() {
    return JSON.stringify(Me.imports.state.describe(() => false));
  }
}

function init() {
  return new Probe();
}
