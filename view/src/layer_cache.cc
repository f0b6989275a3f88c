#include "layer_cache.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

#include "blur.h"
#include "view/render.h"

namespace vondrel::view {
namespace {

// Layers that do not change between redraws (a gradient, a blurred glow) rasterised once over
// the device pixels they cover and remembered by what they show and the device grid: a redraw
// then copies instead of computing each pixel again. Each pixel holds the value the drawing has
// at that pixel, so painting the raster is exactly painting the drawing.
class LayerCache {
 public:
  // A source for painting inside `area` on cr's target, drawn by `draw` (with the source
  // operator, in user space) on first use; none where the user space is not the device grid
  // scaled, or the area is larger than a widget (then the caller draws directly).
  Pattern source(cairo_t* cr, const Layer& layer, Rect area, const std::function<void(cairo_t*)>& draw) {
    cairo_matrix_t user;
    cairo_get_matrix(cr, &user);
    if (user.xx != 1 || user.yy != 1 || user.xy != 0 || user.yx != 0 || user.x0 != 0 || user.y0 != 0) return nullptr;
    cairo_surface_t* target = cairo_get_group_target(cr);
    double offsetX = 0, offsetY = 0, scaleX = 1, scaleY = 1;
    cairo_surface_get_device_offset(target, &offsetX, &offsetY);
    cairo_surface_get_device_scale(target, &scaleX, &scaleY);
    if (scaleX != scaleY || !(area.width > 0 && area.height > 0) || area.width * scaleX > maximumCanvasPixels ||
        area.height * scaleY > maximumCanvasPixels || !std::isfinite(area.x) || !std::isfinite(area.y) ||
        std::abs(area.x * scaleX + offsetX) > maximumCanvasPixels || std::abs(area.y * scaleY + offsetY) > maximumCanvasPixels) {
      return nullptr;
    }
    Key key{layer, area, scaleX, offsetX, offsetY};
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
    if (it == entries_.end()) {
      const int x0 = static_cast<int>(std::floor(area.x * scaleX + offsetX));
      const int y0 = static_cast<int>(std::floor(area.y * scaleY + offsetY));
      const int x1 = static_cast<int>(std::ceil((area.x + area.width) * scaleX + offsetX));
      const int y1 = static_cast<int>(std::ceil((area.y + area.height) * scaleY + offsetY));
      if (static_cast<double>(x1 - x0) * (y1 - y0) > largestEntry) return nullptr;
      Surface raster(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, std::max(1, x1 - x0), std::max(1, y1 - y0)));
      cairo_surface_set_device_scale(raster.get(), scaleX, scaleY);
      cairo_surface_set_device_offset(raster.get(), offsetX - x0, offsetY - y0);
      {
        Context c(cairo_create(raster.get()));
        cairo_set_operator(c.get(), CAIRO_OPERATOR_SOURCE);
        draw(c.get());
      }
      cairo_surface_flush(raster.get());
      entries_.push_front({std::move(key), std::move(raster)});
      if (entries_.size() > capacity) entries_.pop_back();
      it = entries_.begin();
    } else if (it != entries_.begin()) {
      entries_.splice(entries_.begin(), entries_, it);
      it = entries_.begin();
    }
    Pattern source(cairo_pattern_create_for_surface(it->raster.get()));
    cairo_pattern_set_filter(source.get(), CAIRO_FILTER_NEAREST);
    return source;
  }

 private:
  // What a raster shows and the device grid it was made on.
  struct Key {
    Layer layer;
    Rect area;
    double scale, offsetX, offsetY;
    friend bool operator==(const Key&, const Key&) = default;
  };
  struct Entry {
    Key key;
    Surface raster;
  };
  // The backgrounds and glows of a few widgets at both scales; rasters larger than a widget's are
  // not kept.
  static constexpr std::size_t capacity = 16;
  static constexpr double largestEntry = 1024 * 1024;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

LayerCache& layerCache() {
  static LayerCache cache;
  return cache;
}

// Blurred masks remembered by their unblurred bytes and deviation: a redraw blurs the same
// shadows and glows again, and a mask found here is exactly what blurring it would give.
class BlurCache {
 public:
  void blur(std::uint8_t* data, int width, int height, int stride, double sigma) {
    const std::size_t size = static_cast<std::size_t>(stride) * static_cast<std::size_t>(height);
    if (size > largestEntry) {
      boxBlurMask(data, width, height, stride, sigma);
      return;
    }
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->width == width && it->height == height && it->stride == stride && it->sigma == sigma &&
          std::equal(it->source.begin(), it->source.end(), data, data + size)) {
        std::copy(it->blurred.begin(), it->blurred.end(), data);
        if (it != entries_.begin()) entries_.splice(entries_.begin(), entries_, it);
        return;
      }
    }
    Entry entry{width, height, stride, sigma, std::vector<std::uint8_t>(data, data + size), {}};
    boxBlurMask(data, width, height, stride, sigma);
    entry.blurred.assign(data, data + size);
    entries_.push_front(std::move(entry));
    if (entries_.size() > capacity) entries_.pop_back();
  }

 private:
  struct Entry {
    int width, height, stride;
    double sigma;
    std::vector<std::uint8_t> source, blurred;
  };
  // A few widgets' worth of shadows and glows; larger masks than any widget's are not kept.
  static constexpr std::size_t capacity = 16;
  static constexpr std::size_t largestEntry = std::size_t{1} << 20;
  std::mutex mutex_;
  std::list<Entry> entries_;
};

BlurCache& blurCache() {
  static BlurCache cache;
  return cache;
}

}  // namespace

Pattern cachedLayer(cairo_t* cr, const Layer& layer, Rect area, const std::function<void(cairo_t*)>& draw) {
  return layerCache().source(cr, layer, area, draw);
}

void blurSurface(cairo_surface_t* mask, double sigmaPixels) {
  cairo_surface_flush(mask);
  blurCache().blur(cairo_image_surface_get_data(mask), cairo_image_surface_get_width(mask),
                   cairo_image_surface_get_height(mask), cairo_image_surface_get_stride(mask), sigmaPixels);
  cairo_surface_mark_dirty(mask);
}

}  // namespace vondrel::view
