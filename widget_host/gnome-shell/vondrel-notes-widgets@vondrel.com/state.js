// The shell's view of every window as plain data: stacking, layer, flags, workspace, focus and
// frame. It only reads.
'use strict';

const { Meta, Shell } = imports.gi;
const Main = imports.ui.main;

function frameOf(window) {
  const rect = window.get_frame_rect();
  return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
}

// `ownsWindow` tells the extension's own windows apart.
function describe(ownsWindow) {
  const display = global.display;
  const workspaces = global.workspace_manager;
  const active = workspaces.get_active_workspace();
  const tabList = display.get_tab_list(Meta.TabList.NORMAL, active);
  const tracker = Shell.WindowTracker.get_default();
  // The dash shows the running applications: those with a window that belongs in a window list.
  const running = Shell.AppSystem.get_default().get_running();
  const focus = display.focus_window;
  const stacked = display.sort_windows_by_stacking(display.list_all_windows());
  const primary = display.get_primary_monitor();
  return {
    // The shell shows the overview at the end of its start-up.
    startingUp: Main.layoutManager._startingUp,
    overview: Main.overview.visible,
    activeWorkspace: active.index(),
    workspaces: workspaces.get_n_workspaces(),
    workArea: frameOfRect(active.get_work_area_for_monitor(primary)),
    focus: focus ? focus.get_title() : null,
    // Bottom to top.
    windows: stacked.map(window => {
      const workspace = window.get_workspace();
      return {
        title: window.get_title(),
        ours: ownsWindow(window),
        pid: window.get_pid(),
        wayland: window.get_client_type() === Meta.WindowClientType.WAYLAND,
        layer: window.get_layer(),
        skipTaskbar: window.is_skip_taskbar(),
        inAltTab: tabList.includes(window),
        inDash: running.includes(tracker.get_window_app(window)),
        sticky: window.is_on_all_workspaces(),
        workspace: workspace ? workspace.index() : -1,
        onActiveWorkspace: window.located_on_workspace(active),
        focused: window === focus,
        frame: frameOf(window),
      };
    }),
  };
}

function frameOfRect(rect) {
  return { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
}
