// Where a widget's surface may sit: the monitors' work areas and the rules that keep a place
// inside one of them. Pure arithmetic, shared by the host (remembered places, defaults) and the
// desktop backends (drags, monitors that change).
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "view/layout.h"

namespace vondrel::platform {

// Where a surface sits: its distances in points from the top and the right edge of a monitor's
// work area, and the monitor's name (its connector, else its model; empty: the primary monitor).
struct SurfacePlacement {
  double top = 0;
  double right = 0;
  std::string monitor;
  bool operator==(const SurfacePlacement&) const = default;
};

// One monitor, in points of the desktop's coordinate space.
struct MonitorArea {
  std::string name;
  view::Rect geometry;
  view::Rect workArea;  // the geometry less panels and docks
  bool primary = false;
};

// The monitor named `name`; when it is gone (or the name is empty) the primary monitor, else the
// first; null when there is none at all.
inline const MonitorArea* findMonitor(const std::vector<MonitorArea>& monitors, const std::string& name) {
  const MonitorArea* fallback = nullptr;
  for (const auto& monitor : monitors) {
    if (!name.empty() && monitor.name == name) return &monitor;
    if (monitor.primary && fallback == nullptr) fallback = &monitor;
  }
  if (fallback == nullptr && !monitors.empty()) fallback = &monitors.front();
  return fallback;
}

// `value` limited to [0, most]; anything that is not a number counts as 0, so a hostile or
// damaged record can never give an infinite or undefined position.
inline double clampDistance(double value, double most) {
  if (!std::isfinite(most) || most < 0) most = 0;
  if (std::isnan(value)) return 0;
  return std::clamp(value, 0.0, most);
}

// `wanted` moved into the work area of its monitor (or of the fallback monitor, whose name it then
// takes) so that a surface of `size` lies wholly inside it; where the surface is larger than the
// area it keeps to the top and the right edge. Without monitors the distances are only made finite
// and non-negative.
inline SurfacePlacement clampPlacement(const std::vector<MonitorArea>& monitors, const SurfacePlacement& wanted,
                                       view::Size size) {
  const MonitorArea* monitor = findMonitor(monitors, wanted.monitor);
  if (monitor == nullptr) {
    const double most = std::numeric_limits<float>::max();
    return {clampDistance(wanted.top, most), clampDistance(wanted.right, most), wanted.monitor};
  }
  return {clampDistance(wanted.top, monitor->workArea.height - size.height),
          clampDistance(wanted.right, monitor->workArea.width - size.width), monitor->name};
}

// The top-left corner of a surface of `size` at `placement` (clamped first), in desktop
// coordinates; (0, 0) without monitors.
inline view::Point placementOrigin(const std::vector<MonitorArea>& monitors, const SurfacePlacement& placement,
                                   view::Size size) {
  const MonitorArea* monitor = findMonitor(monitors, placement.monitor);
  if (monitor == nullptr) return {0, 0};
  const SurfacePlacement clamped = clampPlacement(monitors, placement, size);
  const view::Rect& area = monitor->workArea;
  return {area.x + area.width - size.width - clamped.right, area.y + clamped.top};
}

// The placement of a surface of `size` whose top-left corner is wanted at `origin`: on the monitor
// that holds the surface's centre, else the one nearest to it, and clamped into its work area, so
// a drag past an edge or off every monitor stops at the nearest edge.
inline SurfacePlacement placementAt(const std::vector<MonitorArea>& monitors, view::Point origin, view::Size size) {
  if (monitors.empty()) return {};
  const double cx = origin.x + size.width / 2, cy = origin.y + size.height / 2;
  const MonitorArea* best = nullptr;
  double bestDistance = std::numeric_limits<double>::infinity();
  for (const auto& monitor : monitors) {
    const view::Rect& g = monitor.geometry;
    const double dx = std::max({g.x - cx, 0.0, cx - (g.x + g.width)});
    const double dy = std::max({g.y - cy, 0.0, cy - (g.y + g.height)});
    const double distance = dx * dx + dy * dy;
    if (distance < bestDistance) {
      best = &monitor;
      bestDistance = distance;
    }
  }
  const view::Rect& area = best->workArea;
  return clampPlacement(monitors, {origin.y - area.y, area.x + area.width - size.width - origin.x, best->name}, size);
}

}  // namespace vondrel::platform
