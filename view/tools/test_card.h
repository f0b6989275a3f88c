#pragma once

#include <cstddef>

#include "view/layout.h"
#include "view/node.h"

namespace vondrel::view {

// A card that uses every node type: stacks, spacers, texts in both designs and all levels,
// every symbol, every shape with fills, strokes, gradients and blur, an image, and each modifier.
Scene testCard(int scale, bool redacted = false);

// The number of nodes in a tree.
std::size_t nodeCount(const Node& node);

}  // namespace vondrel::view
