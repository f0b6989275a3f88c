// The bridge tool: the command-line program through which the application reaches the widget
// store. One run handles one command word:
//
//   reload           asks every widget kind to reload; prints "{}\n"
//   write-snapshot   stores the snapshot JSON read from standard input; prints nothing
//   read-commands    prints the queued widget commands as one JSON array, no line feed, and
//                    deletes their files only after the whole array was written
//   read-snapshot    prints the stored snapshot (or the empty one) as JSON, no line feed
//   complete-task ID completes the to-do ID as a widget's checkbox does; prints nothing
//   key-status       prints where the snapshot key is, one JSON object and a line feed:
//                    {"backend":"secret-service"|"file","key":BOOL,"locked":BOOL}; it never
//                    creates a key, never asks to unlock a keyring and never prints the key
//
// Exit status 0 on success; 64 with "Unbekannter Befehl.\n" on standard error for a missing or
// unknown word, and 64 silently for "complete-task" without exactly one identifier; 1 with one
// diagnostic line on standard error, and nothing on standard output, when a store operation or
// the output fails. The program alone (not `run`) answers a lone "--help" or "--version".
#pragma once

#include <span>
#include <string>

#include "common/program.h"
#include "widget_store/widget_store.h"

namespace vondrel {

struct VondrelNotesWidgetBridgeCLI {
  static constexpr int success = program::success;
  static constexpr int failure = program::failure;
  static constexpr int usageError = program::usageError;

  using Streams = program::Streams;

  // Runs the command of `arguments` (the program name first, then the command word and its
  // arguments) and gives the exit status.
  static int run(std::span<const std::string> arguments, const Streams& streams,
                 const VondrelWidgetStore::Platform& platform);

  // The program's entry: the process's arguments and standard streams, the platform's services.
  static int main(int argc, char** argv);
};

}  // namespace vondrel
