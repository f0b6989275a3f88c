// The system's symbol images (small monochrome pictograms such as the fingerprint), as PNG.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vondrel::platform {

// The largest PNG a symbol image may take; a larger one is not given out.
inline constexpr std::size_t maxSymbolPngBytes = 65536;

enum class SymbolWeight : std::uint8_t { regular, semibold };

class SymbolImages {
 public:
  virtual ~SymbolImages() = default;

  // The system symbol `name` (the system's own symbol names, such as "touchid") drawn
  // `pointSize` points high at one pixel per point, encoded as PNG, made anew on each call.
  // Nothing when the system has no such symbol, it cannot be drawn or encoded, or the PNG would
  // be empty or larger than maxSymbolPngBytes. Any thread.
  virtual std::optional<std::vector<std::uint8_t>> symbolPng(std::string_view name, double pointSize,
                                                             SymbolWeight weight) const = 0;

  // The platform's symbols. Linux: the desktop icon theme stands in for the system's symbols
  // ("touchid" is the icon "auth-fingerprint-symbolic"), found by the freedesktop icon-theme
  // lookup (theme Adwaita, then hicolor, then unthemed icons) in "$HOME/.icons",
  // "$XDG_DATA_HOME/icons" (default "~/.local/share") and each "$XDG_DATA_DIRS/icons" (default
  // "/usr/local/share:/usr/share"), drawn with librsvg or Cairo onto a square of the size and
  // encoded with Cairo. The icons are filled shapes, so the weight changes nothing there.
  // Defined by the library vondrel_platform_symbols.
  static const SymbolImages& platformDefault();
};

}  // namespace vondrel::platform
