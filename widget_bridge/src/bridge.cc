#include "widget_bridge/bridge.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/json_writer.h"
#include "common/process_io.h"
#include "common/program.h"
#include "common/program_info.h"
#include "widget_store/reload.h"

namespace vondrel {
namespace {

using Store = VondrelWidgetStore;
using CLI = VondrelNotesWidgetBridgeCLI;

constexpr std::string_view kProgram = "VondrelNotesWidgetBridge";

int fail(const CLI::Streams& streams, std::string_view command, const std::string& reason) {
  return program::reportFailure(streams.error, CLI::failure, std::string(kProgram) + ": " + std::string(command) + ": " + reason);
}

// Writes a command's whole output at once; a failed write is the command's failure.
int finish(const CLI::Streams& streams, std::string_view command, std::string_view output) {
  if (auto written = process_io::writeAll(streams.output, output); !written) {
    return fail(streams, command, std::string("cannot write the output: ") + std::strerror(written.error()));
  }
  return CLI::success;
}

int reload(const CLI::Streams& streams, const Store::Platform& platform) {
  reloadAllWidgetKinds(platform.reloader);
  return finish(streams, "reload", "{}\n");
}

int writeSnapshot(const CLI::Streams& streams, const Store::Platform& platform) {
  constexpr std::string_view command = "write-snapshot";
  // Reading stops just past the largest snapshot the store takes, so endless input ends too.
  auto input = process_io::readAll(streams.input, Store::maxSnapshotBytes);
  if (!input && input.error() == EFBIG) {
    return fail(streams, command, "the input is larger than " + std::to_string(Store::maxSnapshotBytes) + " bytes");
  }
  if (!input) return fail(streams, command, std::string("cannot read the input: ") + std::strerror(input.error()));
  if (auto written = Store::writeSnapshot(platform, *input); !written) {
    return fail(streams, command, written.error().describe());
  }
  return CLI::success;
}

int readSnapshot(const CLI::Streams& streams, const Store::Platform& platform) {
  constexpr std::string_view command = "read-snapshot";
  auto snapshot = Store::readSnapshot(platform);
  if (!snapshot) return fail(streams, command, snapshot.error().describe());
  return finish(streams, command, encodeSnapshot(*snapshot));
}

// The collected command files are deleted only once the whole array has reached standard output,
// so a failed write (a closed pipe, a full disk) loses no command: the next collection returns it.
int readCommands(const CLI::Streams& streams, const Store::Platform& platform) {
  constexpr std::string_view command = "read-commands";
  auto collected = Store::readCommands(platform);
  if (!collected) return fail(streams, command, collected.error().describe());
  const int status = finish(streams, command, encodeCommands(collected->commands));
  if (status == CLI::success) Store::deleteCollected(*collected);
  return status;
}

int completeTask(std::span<const std::string> arguments, const CLI::Streams& streams, const Store::Platform& platform) {
  if (arguments.size() != 3) return CLI::usageError;
  if (auto completed = Store::complete(platform, arguments[2]); !completed) {
    return fail(streams, "complete-task", completed.error().describe());
  }
  return CLI::success;
}

// Says where the key is; it never creates a key, unlocks a keyring or reads the key.
int keyStatus(const CLI::Streams& streams, const Store::Platform& platform) {
  constexpr std::string_view command = "key-status";
  auto status = Store::keyStatus(platform);
  if (!status) return fail(streams, command, status.error().describe());
  json::Writer out;
  out.beginObject().key("backend").string(status->backend).key("key").boolean(status->key);
  out.key("locked").boolean(status->locked).endObject();
  return finish(streams, command, out.text() + "\n");
}

}  // namespace

constexpr std::string_view usage =
    "usage: VondrelNotesWidgetBridge reload | write-snapshot < SNAPSHOT.json | read-snapshot | read-commands\n"
    "       | complete-task TASK_ID | key-status\n";

int CLI::run(std::span<const std::string> arguments, const Streams& streams, const Store::Platform& platform) {
  const std::string_view word = arguments.size() > 1 ? std::string_view(arguments[1]) : std::string_view();
  if (word == "reload") return reload(streams, platform);
  if (word == "write-snapshot") return writeSnapshot(streams, platform);
  if (word == "read-commands") return readCommands(streams, platform);
  if (word == "read-snapshot") return readSnapshot(streams, platform);
  if (word == "complete-task") return completeTask(arguments, streams, platform);
  if (word == "key-status") return keyStatus(streams, platform);
  (void)process_io::writeAll(streams.error, "Unbekannter Befehl.\n");
  return usageError;
}

int CLI::main(int argc, char** argv) {
  process_io::ignoreBrokenPipes();
  const std::vector<std::string> arguments(argv, argv + argc);
  if (auto introduced = program_info::introduce(arguments, "VondrelNotesWidgetBridge", usage)) return *introduced;
  // The application starts the bridge for the user, so a locked keyring may ask to be unlocked.
  return run(arguments, Streams{}, Store::Platform::defaults(platform::KeychainInteraction::prompt));
}

}  // namespace vondrel
