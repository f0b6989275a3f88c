// Shows the Vondrel Notes widgets as desktop widgets on GNOME Shell. The widget host draws and
// acts; this extension only starts it as a Wayland client of the shell, keeps its windows below
// every other window, on every workspace and out of the window list, places them, hands the
// focus back, and starts the host again when it crashes.
'use strict';

const { Gio, GLib, Meta } = imports.gi;
const Config = imports.misc.config;
const ExtensionUtils = imports.misc.extensionUtils;

const Me = ExtensionUtils.getCurrentExtension();
const State = Me.imports.state;

const OBJECT_PATH = '/com/vondrel/Notes/Widgets';
const INTERFACE = `<node>
  <interface name="com.vondrel.Notes.Widgets">
    <method name="GetState"><arg type="s" direction="out" name="state"/></method>
    <signal name="Moved">
      <arg type="s" name="kind"/><arg type="d" name="top"/><arg type="d" name="right"/>
    </signal>
  </interface>
</node>`;

// The kinds in the order the host stacks them by default, and the gap of that stack.
const KINDS = ['VondrelNotesTasksWidget', 'VondrelNotesNotesWidget', 'VondrelNotesCombinedWidget'];
const GAP = 16;

const SIGTERM = 15;
const FIRST_DELAY_MS = 1000;
const LONGEST_DELAY_MS = 60000;
// A host that ran this long before it crashed starts again after the first delay.
const STEADY_US = 60 * 1000 * 1000;

// The prefix the extension was installed under: PREFIX/share/gnome-shell/extensions/UUID.
function hostProgram() {
  const prefix = Me.dir.get_parent().get_parent().get_parent().get_parent();
  return prefix.resolve_relative_path('libexec/vondrel-notes/VondrelNotesWidget').get_path();
}

// The host's remembered places per kind ({top, right} in points from the work area's top-right
// corner); one record that is not two non-negative numbers makes all of them defaults, as in the host.
function readPlaces() {
  const file = GLib.build_filenamev([GLib.get_user_state_dir(), 'vondrel-notes', 'desktop-widgets.json']);
  let places = {};
  try {
    const [, bytes] = GLib.file_get_contents(file);
    const parsed = JSON.parse(new TextDecoder().decode(bytes));
    for (const [kind, place] of Object.entries(parsed)) {
      const valid = place && Number.isFinite(place.top) && Number.isFinite(place.right) &&
        place.top >= 0 && place.right >= 0;
      if (!valid)
        return {};
      places[kind] = { top: place.top, right: place.right };
    }
  } catch (e) {
    return {};
  }
  return places;
}

class WidgetsExtension {
  enable() {
    this._windows = new Map();  // our window -> its signal ids
    this._places = readPlaces();
    this._lastApplication = null;
    this._delay = FIRST_DELAY_MS;
    this._restartId = 0;
    this._focusIdleId = 0;
    this._displayIds = [
      global.display.connect('window-created', (display, window) => this._adopt(window)),
      global.display.connect('restacked', () => this._keepBelow()),
      global.display.connect('notify::focus-window', () => this._focusChanged()),
      global.display.connect('grab-op-end', (display, window) => this._moved(window)),
      // The panel's strut arrives late in the shell's start-up; the places are kept in the work area.
      global.display.connect('workareas-changed', () => this._placeAll()),
    ];
    this._workspaceId = global.workspace_manager.connect('active-workspace-changed', () => this._focusChanged());
    this._dbus = Gio.DBusExportedObject.wrapJSObject(INTERFACE, this);
    this._dbus.export(Gio.DBus.session, OBJECT_PATH);
    this._start();
  }

  disable() {
    if (this._restartId)
      GLib.source_remove(this._restartId);
    if (this._focusIdleId)
      GLib.source_remove(this._focusIdleId);
    this._restartId = this._focusIdleId = 0;
    for (const id of this._displayIds)
      global.display.disconnect(id);
    global.workspace_manager.disconnect(this._workspaceId);
    for (const [window, ids] of this._windows)
      ids.forEach(id => window.disconnect(id));
    this._windows.clear();
    this._dbus.unexport();
    this._dbus = null;
    // Forgotten first, so its end is not taken for a crash.
    const host = this._host;
    this._host = this._client = this._lastApplication = null;
    if (host)
      host.send_signal(SIGTERM);
  }

  // The D-Bus object's one method: what the shell sees of every window, as JSON.
  GetState() {
    const state = State.describe(window => this._windows.has(window));
    state.hostPid = this._host ? Number(this._host.get_identifier()) : 0;
    return JSON.stringify(state);
  }

  _start() {
    const argv = [hostProgram(), 'desktop'];
    let host, client = null;
    const launcher = new Gio.SubprocessLauncher({ flags: Gio.SubprocessFlags.NONE });
    // Tells the host that the shell started it, so it does not leave for the shell's own host.
    launcher.setenv('VONDREL_NOTES_WIDGETS_FROM_SHELL', '1', true);
    try {
      if (Meta.is_wayland_compositor()) {
        const major = parseInt(Config.PACKAGE_VERSION.split('.')[0]);
        client = major >= 44 ? Meta.WaylandClient.new(global.context, launcher) : Meta.WaylandClient.new(launcher);
        host = client.spawnv(global.display, argv);
      } else {
        // On X11 the host keeps its windows below and out of the window list itself.
        host = launcher.spawnv(argv);
      }
    } catch (e) {
      logError(e, 'Vondrel Notes widgets: cannot start the widget host');
      this._scheduleRestart();
      return;
    }
    this._host = host;
    this._client = client;
    const started = GLib.get_monotonic_time();
    host.wait_async(null, (process, result) => {
      try {
        process.wait_finish(result);
      } catch (e) {
      }
      if (this._host !== process)
        return;
      this._host = this._client = null;
      // A host that quits (the menu's quit, a session's SIGTERM) stays gone.
      const quit = process.get_if_exited() ? process.get_exit_status() === 0 : process.get_term_sig() === SIGTERM;
      if (quit)
        return;
      if (GLib.get_monotonic_time() - started > STEADY_US)
        this._delay = FIRST_DELAY_MS;
      this._scheduleRestart();
    });
  }

  _scheduleRestart() {
    const delay = this._delay;
    this._delay = Math.min(this._delay * 2, LONGEST_DELAY_MS);
    this._restartId = GLib.timeout_add(GLib.PRIORITY_DEFAULT, delay, () => {
      this._restartId = 0;
      this._start();
      return GLib.SOURCE_REMOVE;
    });
  }

  _adopt(window) {
    if (!this._client || !this._client.owns_window(window) || this._windows.has(window))
      return;
    this._client.hide_from_window_list(window);
    window.stick();
    // Placed once mutter has placed it on showing it, and again when its title arrives.
    const ids = [
      window.connect('raised', () => this._keepBelow()),
      window.connect('shown', () => this._placeAll()),
      window.connect('notify::title', () => this._placeAll()),
      window.connect('unmanaged', () => {
        ids.forEach(id => window.disconnect(id));
        this._windows.delete(window);
      }),
    ];
    this._windows.set(window, ids);
    this._keepBelow();
  }

  _workArea(window) {
    const monitor = window.get_monitor() >= 0 ? window.get_monitor() : global.display.get_primary_monitor();
    return global.workspace_manager.get_active_workspace().get_work_area_for_monitor(monitor);
  }

  // Remembered places where there are any; the others stacked top-right in kind order, as the
  // host stacks them where it places its windows itself.
  _placeAll() {
    const ours = [...this._windows.keys()].filter(w => KINDS.includes(w.get_title()));
    ours.sort((a, b) => KINDS.indexOf(a.get_title()) - KINDS.indexOf(b.get_title()));
    let stackedTop = GAP;
    for (const window of ours) {
      const frame = window.get_frame_rect();
      const area = this._workArea(window);
      const place = this._places[window.get_title()] || { top: stackedTop, right: GAP };
      stackedTop += frame.height + GAP;
      const x = Math.round(area.x + area.width - place.right - frame.width);
      const y = Math.round(area.y + place.top);
      if (frame.x !== x || frame.y !== y)
        window.move_frame(true, x, y);
    }
  }

  // Mutter 11 has no "below" for Wayland windows: ours go back under every other window of
  // the normal layer whenever one of them ends up above another.
  _keepBelow() {
    if (this._windows.size === 0 || this._lowering)
      return;
    const stacked = global.display.sort_windows_by_stacking(global.display.list_all_windows());
    let othersBelow = false;
    const raised = [];
    for (const window of stacked) {
      if (window.get_layer() !== Meta.StackLayer.NORMAL)
        continue;
      if (!this._windows.has(window))
        othersBelow = true;
      else if (othersBelow)
        raised.push(window);
    }
    this._lowering = true;
    raised.reverse().forEach(window => window.lower());
    this._lowering = false;
  }

  // A widget never keeps the focus: it goes back to the last application window, in an idle
  // callback since mutter is still handing it over when it tells us.
  _focusChanged() {
    const focus = global.display.focus_window;
    if (focus && !this._windows.has(focus)) {
      this._lastApplication = focus;
      return;
    }
    if (!focus || this._focusIdleId)
      return;
    this._focusIdleId = GLib.idle_add(GLib.PRIORITY_DEFAULT, () => {
      this._focusIdleId = 0;
      const current = global.display.focus_window;
      if (!current || !this._windows.has(current))
        return GLib.SOURCE_REMOVE;
      const time = global.get_current_time();
      const last = this._lastApplication;
      const active = global.workspace_manager.get_active_workspace();
      if (last && global.display.list_all_windows().includes(last) && last.located_on_workspace(active))
        last.focus(time);
      else
        global.display.unset_input_focus(time);
      return GLib.SOURCE_REMOVE;
    });
  }

  // The compositor moved a widget for the host: the host learns its new place and remembers it.
  _moved(window) {
    if (!window || !this._windows.has(window))
      return;
    const frame = window.get_frame_rect();
    const area = this._workArea(window);
    const top = Math.max(0, frame.y - area.y);
    const right = Math.max(0, area.x + area.width - frame.x - frame.width);
    this._places[window.get_title()] = { top, right };
    this._dbus.emit_signal('Moved', new GLib.Variant('(sdd)', [window.get_title(), top, right]));
    // Mutter focuses the window it moved once the move ends.
    this._focusChanged();
  }
}

function init() {
  return new WidgetsExtension();
}
