// Completing a to-do from a widget: the snapshot shows it ticked at once, a command file tells the
// application, and the to-do is later hidden.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "common/files.h"
#include "common/iso8601.h"
#include "common/random.h"
#include "store_folder.h"
#include "task_identifier.h"
#include "widget_store/widget_store.h"

namespace vondrel {
namespace {

namespace fs = std::filesystem;
using Error = VondrelWidgetStoreError;
using Store = VondrelWidgetStore;

Store::Result<void> queueCompleteCommand(const Store::Platform& platform, std::string_view taskID) {
  auto opened = store_folder::openQueue(platform);
  if (!opened) return std::unexpected(opened.error());
  const fs::path& queue = opened->path;
  const VondrelWidgetCommand command{1, "complete", std::string(taskID),
                                     iso8601::format(std::chrono::system_clock::now())};
  auto name = random::uuidV4();
  if (!name) return std::unexpected(Error::cryptography("random source failed"));
  // The temporary file of the atomic write ends in ".tmp", never ".json", so a collection running
  // meanwhile never reads a half-written command.
  auto written = files::replaceFile(queue / (*name + ".json"), encodeCommand(command), 0600);
  if (!written) return std::unexpected(Error::fileSystem(written.error().code, written.error().message));
  // Every command file has a name of its own, so no later writer of the same name would sweep
  // what a writer killed mid-write left; the queue's writers sweep the whole folder instead.
  files::removeStaleTemporariesIn(queue);
  return {};
}

}  // namespace

Store::Result<void> Store::complete(const Platform& platform, std::string_view taskID) {
  if (taskID.empty() || task_identifier::graphemeCount(taskID, maxTaskIDLength) > maxTaskIDLength) return {};
  auto snapshot = readSnapshot(platform);
  if (!snapshot) return std::unexpected(snapshot.error());

  const task_identifier::Matcher matcher(taskID);
  auto& tasks = snapshot->tasks;
  const auto found = std::find_if(tasks.begin(), tasks.end(), [&](const auto& task) { return matcher.matches(task.id); });
  if (found == tasks.end()) return {};
  found->completed = true;

  if (auto written = writeSnapshot(platform, encodeSnapshot(*snapshot)); !written) return written;
  return queueCompleteCommand(platform, taskID);
}

Store::Result<void> Store::hideCompletedTask(const Platform& platform, std::string_view taskID) {
  auto snapshot = readSnapshot(platform);
  if (!snapshot) return std::unexpected(snapshot.error());

  const task_identifier::Matcher matcher(taskID);
  const auto removed = erase_if(snapshot->tasks, [&](const VondrelWidgetTask& task) {
    return task.completed.value_or(false) && matcher.matches(task.id);
  });
  if (removed == 0) return {};
  return writeSnapshot(platform, encodeSnapshot(*snapshot));
}

}  // namespace vondrel
