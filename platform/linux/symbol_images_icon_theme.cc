/*
 * Turns a known symbol name into PNG bytes by way of the desktop's icon themes. The name is mapped
 * to an icon name, which is searched for in the preferred theme and its parents, then in the
 * fallback theme, then loose in the base folders. The file found is drawn with cairo or librsvg
 * onto a square surface and encoded in memory. Nothing is cached: each request that passes the
 * first checks reads the theme indexes again. A failure at any stage gives no image.
 */
#include <cairo.h>
#include <glib.h>
#include <librsvg/rsvg.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "platform/symbol_images.h"
#include "xdg_linux.h"

namespace vondrel::platform {
namespace {

namespace fs = std::filesystem;

// The icon-theme names that stand in for the system's symbol names.
const std::map<std::string, std::string, std::less<>> iconForSymbol = {
    {"touchid", "auth-fingerprint-symbolic"},
};

constexpr const char* preferredTheme = "Adwaita";
constexpr const char* fallbackTheme = "hicolor";
// Formats we can draw, in the order the icon-theme rules try them.
constexpr const char* extensions[] = {".png", ".svg"};

// Where icon themes live, in lookup order.
std::vector<fs::path> iconBaseFolders() {
  std::vector<fs::path> folders;
  // The user's own folders come first, so an icon there wins over a system one in the same theme
  // folder.
  if (auto home = xdg::home()) folders.push_back(*home / ".icons");
  if (auto dataHome = xdg::dataHome()) folders.push_back(*dataHome / "icons");
  for (const auto& folder : xdg::dataDirs()) folders.push_back(folder / "icons");
  return folders;
}

// One sized folder of a theme, as its index.theme describes it.
struct ThemeFolder {
  std::string name;
  enum class Type { fixed, scalable, threshold } type = Type::threshold;
  int size = 0, minSize = 0, maxSize = 0, threshold = 2, scale = 1;

  // Whether the folder serves this size exactly as its type allows. A threshold folder of size 48
  // with threshold 2 takes 46 to 50; a fixed one takes 48 only. The scale must be equal in every
  // case.
  bool matches(int iconSize, int iconScale) const {
    if (scale != iconScale) return false;
    switch (type) {
      case Type::fixed: return size == iconSize;
      case Type::scalable: return minSize <= iconSize && iconSize <= maxSize;
      case Type::threshold: return size - threshold <= iconSize && iconSize <= size + threshold;
    }
    return false;
  }

  // How far the folder is from the wanted size, in real pixels, so folders of different scales
  // compare. A fixed folder of size 16 and scale 2 is 32 pixels, which is 12 away from a wanted 20
  // at scale 1.
  int distance(int iconSize, int iconScale) const {
    const int wanted = iconSize * iconScale;
    switch (type) {
      case Type::fixed: return std::abs(size * scale - wanted);
      case Type::scalable:
        if (wanted < minSize * scale) return minSize * scale - wanted;
        if (wanted > maxSize * scale) return wanted - maxSize * scale;
        return 0;
      case Type::threshold:
        // The threshold decides whether the size is out of range, but the distance is taken from
        // `minSize` or `maxSize`, which default to `size`. With size 48 and threshold 2, a wanted
        // 16 is below 46 and gives 48 - 16 = 32.
        if (wanted < (size - threshold) * scale) return minSize * scale - wanted;
        if (wanted > (size + threshold) * scale) return wanted - maxSize * scale;
        return 0;
    }
    return 0;
  }
};

struct Theme {
  std::vector<ThemeFolder> folders;
  std::vector<std::string> parents;
};

// The first index.theme of `name` among the base folders, or nothing.
std::optional<Theme> readTheme(const std::string& name, const std::vector<fs::path>& bases) {
  // Only the first index that loads describes the theme; indexes of the same theme in later base
  // folders are not merged. The icon files themselves are still looked for in every base folder.
  for (const auto& base : bases) {
    const fs::path index = base / name / "index.theme";
    GKeyFile* file = g_key_file_new();
    g_key_file_set_list_separator(file, ',');  // icon themes separate list items with commas
    if (!g_key_file_load_from_file(file, index.c_str(), G_KEY_FILE_NONE, nullptr)) {
      g_key_file_free(file);
      continue;
    }
    Theme theme;
    auto list = [&](const char* group, const char* key) {
      std::vector<std::string> values;
      gsize count = 0;
      // The strings are copied out before GLib's array is freed. A missing key gives an empty
      // list.
      if (gchar** items = g_key_file_get_string_list(file, group, key, &count, nullptr)) {
        for (gsize i = 0; i < count; ++i) values.emplace_back(items[i]);
        g_strfreev(items);
      }
      return values;
    };
    auto integer = [&](const std::string& group, const char* key, int fallback) {
      // A missing key and a value that is not an integer both end in the fallback.
      if (!g_key_file_has_key(file, group.c_str(), key, nullptr)) return fallback;
      GError* error = nullptr;
      const int value = g_key_file_get_integer(file, group.c_str(), key, &error);
      if (error != nullptr) {
        g_error_free(error);
        return fallback;
      }
      return value;
    };
    theme.parents = list("Icon Theme", "Inherits");
    auto names = list("Icon Theme", "Directories");
    for (auto& scaled : list("Icon Theme", "ScaledDirectories")) names.push_back(std::move(scaled));
    for (const auto& folderName : names) {
      // A listed folder without a group of its own has no size to go by and is skipped.
      if (!g_key_file_has_group(file, folderName.c_str())) continue;
      ThemeFolder folder;
      folder.name = folderName;
      folder.size = integer(folderName, "Size", 0);
      // `Size` must be read before these two, as it is their fallback: with Size=48 alone, the
      // range is 48 to 48.
      folder.minSize = integer(folderName, "MinSize", folder.size);
      folder.maxSize = integer(folderName, "MaxSize", folder.size);
      folder.threshold = integer(folderName, "Threshold", 2);
      folder.scale = integer(folderName, "Scale", 1);
      gchar* type = g_key_file_get_string(file, folderName.c_str(), "Type", nullptr);
      // A missing type counts as Threshold, and so does an unknown one below.
      const std::string typeName = type != nullptr ? type : "Threshold";
      g_free(type);
      folder.type = typeName == "Fixed"      ? ThemeFolder::Type::fixed
                    : typeName == "Scalable" ? ThemeFolder::Type::scalable
                                             : ThemeFolder::Type::threshold;
      theme.folders.push_back(std::move(folder));
    }
    g_key_file_free(file);
    return theme;
  }
  return std::nullopt;
}

// A path that cannot be examined counts as absent, so the search goes on to the next candidate.
std::optional<fs::path> existing(const fs::path& path) {
  std::error_code error;
  if (fs::is_regular_file(path, error)) return path;
  return std::nullopt;
}

// The icon in theme `name` alone: a folder of a matching size first, else the closest size.
std::optional<fs::path> lookupInTheme(const std::string& icon, int size, const std::string& name, const Theme& theme,
                                      const std::vector<fs::path>& bases) {
  // The theme's folder order weighs most, then the base folder, then the extension: a matching
  // folder listed earlier wins even if its file lies in a later base folder.
  for (const auto& folder : theme.folders) {
    if (!folder.matches(size, 1)) continue;
    for (const auto& base : bases) {
      for (const char* extension : extensions) {
        if (auto path = existing(base / name / folder.name / (icon + extension))) return path;
      }
    }
  }
  std::optional<fs::path> closest;
  int closestDistance = std::numeric_limits<int>::max();
  // No exact match had a file, so all folders compete, those of other scales included.
  for (const auto& folder : theme.folders) {
    for (const auto& base : bases) {
      for (const char* extension : extensions) {
        auto path = existing(base / name / folder.name / (icon + extension));
        // Strictly smaller, so the first one found wins a tie: for size 20, fixed folders of 16
        // and 24 are both 4 away, and the one listed first stays.
        if (path && folder.distance(size, 1) < closestDistance) {
          closest = path;
          closestDistance = folder.distance(size, 1);
        }
      }
    }
  }
  return closest;
}

// The icon in theme `name` or, failing that, in its parents, depth first.
std::optional<fs::path> lookupWithParents(const std::string& icon, int size, const std::string& name,
                                          const std::vector<fs::path>& bases, std::set<std::string>& visited) {
  // Each theme is searched once at most, which also ends the recursion when themes inherit from
  // each other in a circle.
  if (!visited.insert(name).second) return std::nullopt;
  auto theme = readTheme(name, bases);
  if (!theme) return std::nullopt;
  if (auto path = lookupInTheme(icon, size, name, *theme, bases)) return path;
  for (const auto& parent : theme->parents) {
    if (auto path = lookupWithParents(icon, size, parent, bases, visited)) return path;
  }
  return std::nullopt;
}

std::optional<fs::path> findIcon(const std::string& icon, int size) {
  const auto bases = iconBaseFolders();
  // Shared by both lookups, so the fallback theme is not searched again if the preferred one
  // already reached it as a parent.
  std::set<std::string> visited;
  if (auto path = lookupWithParents(icon, size, preferredTheme, bases, visited)) return path;
  if (auto path = lookupWithParents(icon, size, fallbackTheme, bases, visited)) return path;
  // The last resort is an icon lying directly in a base folder, outside any theme; the size plays
  // no part here.
  for (const auto& base : bases) {
    for (const char* extension : extensions) {
      if (auto path = existing(base / (icon + extension))) return path;
    }
  }
  return std::nullopt;
}

// Draws the icon file onto `cr`, filling a square of `size` pixels.
bool drawIcon(const fs::path& path, cairo_t* cr, int size) {
  if (path.extension() == ".svg") {
    RsvgHandle* handle = rsvg_handle_new_from_file(path.c_str(), nullptr);
    if (handle == nullptr) return false;
    const RsvgRectangle viewport{0, 0, static_cast<double>(size), static_cast<double>(size)};
    const bool drawn = rsvg_handle_render_document(handle, cr, &viewport, nullptr);
    g_object_unref(handle);
    return drawn;
  }
  cairo_surface_t* image = cairo_image_surface_create_from_png(path.c_str());
  const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
  // A file that fails to load still gives a surface object, in an error state, so the status is
  // checked and the surface is destroyed either way.
  const bool usable = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && width > 0 && height > 0;
  if (usable) {
    // The scale must be set before the source, because cairo fixes the source to the coordinates
    // in force at that moment. Width and height scale separately: a 32 x 16 image drawn at 64 uses
    // factors 2 and 4, so it is stretched to the square.
    cairo_scale(cr, static_cast<double>(size) / width, static_cast<double>(size) / height);
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
  }
  cairo_surface_destroy(image);
  return usable;
}

class IconThemeSymbolImages final : public SymbolImages {
 public:
  std::optional<std::vector<std::uint8_t>> symbolPng(std::string_view name, double pointSize,
                                                     SymbolWeight) const override {
    const auto icon = iconForSymbol.find(name);
    // Written as a negated range so that NaN, which fails every comparison, is refused too. The
    // bounds keep the rounded size between 1 and 1024; 16.5 becomes 17.
    if (icon == iconForSymbol.end() || !(pointSize >= 1 && pointSize <= 1024)) return std::nullopt;
    const int size = static_cast<int>(std::lround(pointSize));
    const auto path = findIcon(icon->second, size);
    if (!path) return std::nullopt;

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
    cairo_t* cr = cairo_create(surface);
    // The context's status is checked as well, since cairo's drawing calls return nothing and
    // record their errors there.
    const bool drawn = drawIcon(*path, cr, size) && cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    std::vector<std::uint8_t> png;
    const bool encoded =
        drawn && cairo_surface_write_to_png_stream(
                     surface,
                     [](void* closure, const unsigned char* data, unsigned int length) {
                       // Cairo may hand over the PNG in several pieces, so each is appended to
                       // `png`.
                       auto* bytes = static_cast<std::vector<std::uint8_t>*>(closure);
                       bytes->insert(bytes->end(), data, data + length);
                       return CAIRO_STATUS_SUCCESS;
                     },
                     &png) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(surface);
    if (!encoded || png.empty() || png.size() > maxSymbolPngBytes) return std::nullopt;
    return png;
  }
};

}  // namespace

const SymbolImages& SymbolImages::platformDefault() {
  // Built on the first call and shared by all callers; it holds no state of its own.
  static const IconThemeSymbolImages images;
  return images;
}

}  // namespace vondrel::platform
