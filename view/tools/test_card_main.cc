// Draws the test card at scale 1 and 2, plainly and redacted, as PNG files into the given folder.
#include <cstdio>
#include <string>

#include "common/files.h"
#include "test_card.h"
#include "view/render.h"

// Exits with 64 for wrong usage and 1 for a failure. It stops at the first failure, and files
// already written stay in the folder.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: view-test-card <folder>\n");
    return 64;
  }
  for (int scale : {1, 2}) {
    for (bool redacted : {false, true}) {
      auto image = vondrel::view::render(vondrel::view::testCard(scale, redacted));
      // Carries a render error over into png, so that one check handles both steps.
      auto png = image ? vondrel::view::encodePng(*image) : std::unexpected(image.error());
      if (!png) {
        std::fprintf(stderr, "view-test-card: %s\n", std::string(vondrel::view::describe(png.error())).c_str());
        return 1;
      }
      // Gives, for example, card@2x-redacted.png. The folder must already exist.
      std::string name = std::string(argv[1]) + "/card@" + std::to_string(scale) + "x" + (redacted ? "-redacted" : "") + ".png";
      if (auto written = vondrel::files::replaceFile(name, *png); !written) {
        std::fprintf(stderr, "view-test-card: %s\n", written.error().message.c_str());
        return 1;
      }
    }
  }
  return 0;
}
