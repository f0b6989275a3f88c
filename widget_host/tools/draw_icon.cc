// Draws the widgets' logo, "icon.png": a white check list on a violet gradient square, 256 pixels
// on a side. Usage: draw-widget-icon FILE.png
#include <cstdio>
#include <string>

#include "common/files.h"
#include "view/render.h"

int main(int argc, char** argv) {
  using namespace vondrel::view;
  // Exit status 64 marks a wrong call; the later failures give 1.
  if (argc != 2) {
    std::fputs("usage: draw-widget-icon FILE.png\n", stderr);
    return 64;
  }
  const Color violet{0.55, 0.34, 0.96, 1};
  const Color deep{0.30, 0.16, 0.66, 1};
  Scene scene;
  scene.canvas = {128, 128};
  // Sizes in the scene are in canvas units, so 128 times this scale gives the 256 pixels a side.
  scene.scale = 2;
  scene.background = zstack({fill(Shape::rectangle(), LinearGradient{violet, deep}),
                             shape(ShapeNode{Shape::circle(), Color::white().withOpacity(0.18), true, std::nullopt, 1, 30})
                                 .frame(90, 90)
                                 .offset(-34, -38)});
  scene.content = symbol("checklist", 70, weight::bold, Color::white())
                      .shadow(Color::black().withOpacity(0.25), 6, 0, 3);
  auto image = render(scene);
  if (!image) {
    std::fprintf(stderr, "draw-widget-icon: %s\n", std::string(describe(image.error())).c_str());
    return 1;
  }
  auto png = encodePng(*image);
  const std::filesystem::path out = argv[1];
  // A bare name such as icon.png has an empty parent path, which is passed on too; an error here
  // ends the run before the image is written.
  if (auto made = vondrel::files::createDirectories(out.parent_path()); !made) {
    std::fprintf(stderr, "draw-widget-icon: %s\n", made.error().message.c_str());
    return 1;
  }
  // The test of png must come first: || stops there, so a failed encoding is never dereferenced.
  // It shares its message with a failed write.
  if (!png || !vondrel::files::replaceFile(out, *png)) {
    std::fprintf(stderr, "draw-widget-icon: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
