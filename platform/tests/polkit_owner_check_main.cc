// Runs one owner-authentication check through the polkit backend, the way the application's
// addon does, and prints how it ended. Driven over its standard streams by the polkit tests:
// it prints "ready", waits for "go", then checks ACTION (default: the unlock action); a line
// "cancel" during the check cancels it. The last line printed is "success", "unavailable" or
// "failed CODE" ("failed none" when the check gave no error).
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "owner_authenticator_polkit.h"

int main(int argc, char** argv) {
  using vondrel::platform::OwnerAuthenticationOutcome;
  const std::string action = argc > 1 ? argv[1] : vondrel::platform::unlockActionId;
  auto authenticator = vondrel::platform::makePolkitOwnerAuthenticator(action);

  std::cout << "ready" << std::endl;
  std::string line;
  if (!std::getline(std::cin, line) || line != "go") return 2;

  if (!authenticator->canEvaluate()) {
    std::cout << "unavailable" << std::endl;
    return 0;
  }
  std::promise<OwnerAuthenticationOutcome> finished;
  authenticator->evaluate("Notizen entsperren", [&finished](OwnerAuthenticationOutcome outcome) {
    finished.set_value(std::move(outcome));
  });
  // Standard input stays open for the whole check; "cancel" on it cancels.
  std::thread([&authenticator] {
    std::string command;
    while (std::getline(std::cin, command)) {
      if (command == "cancel") authenticator->cancelAll();
    }
  }).detach();

  const OwnerAuthenticationOutcome outcome = finished.get_future().get();
  switch (outcome.kind) {
    case OwnerAuthenticationOutcome::Kind::success: std::cout << "success"; break;
    case OwnerAuthenticationOutcome::Kind::unavailable: std::cout << "unavailable"; break;
    case OwnerAuthenticationOutcome::Kind::failed:
      std::cout << "failed " << (outcome.error ? std::to_string(outcome.error->code) : "none");
      break;
  }
  std::cout << std::endl;
  std::_Exit(0);  // the reader thread may still wait on standard input and use the authenticator
}
