// Snapshots of a chosen size for the benchmarks.
#pragma once

#include <cstddef>
#include <string>

namespace vondrel::bench {

// Snapshot JSON with `tasks` to-dos and `notes` notes, with realistic texts.
std::string sampleSnapshotJson(std::size_t tasks, std::size_t notes);

}  // namespace vondrel::bench
