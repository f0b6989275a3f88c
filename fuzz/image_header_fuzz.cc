// The OCR helper's own image readers on arbitrary bytes: GIF and BMP headers, the extent of any
// image, and the JPEG decoder with its warning and scan bounds (a small pixel budget keeps each
// run short).
#include <cstddef>
#include <cstdint>
#include <span>

#include <leptonica/allheaders.h>

#include "image_reading.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setMsgSeverity(L_SEVERITY_NONE);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace reading = vondrel::platform::image_reading;
  const std::span<const std::uint8_t> bytes(data, size);
  (void)reading::gifExtent(bytes);
  (void)reading::bmpExtent(bytes);
  if (auto extent = reading::extent(bytes); extent && bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8) {
    Pix* pix = reading::decodeJpeg(bytes, 1 << 20);
    pixDestroy(&pix);
  }
  return 0;
}
