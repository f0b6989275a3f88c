// The test build's backend: the scripted authenticator, set up before each check from the JSON file
// named by VONDREL_TEST_BACKEND, read afresh at every request.
//   "unavailable"  string: the policy cannot be evaluated, with this text ("" for none)
//   "outcome"      {"kind": "success" | "failed" | "unavailable", "code": N, "description": "..."};
//                  the error is present when "code" or "description" is (code -1 by default);
//                  absent: success
//   "hold"         true: checks stay open, like a prompt nobody answers, until the environment closes
//   "reasonsFile"  path replaced after each check has started with the JSON array of every reason
//                  this environment's checks were given
// The script is read with a header-only JSON library on purpose: an addon that links a JSON library
// shared with the host process (Node.js 22 carries simdjson of its own) has its calls bound to the
// host's copy, whose layout differs.
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

#include "backend.h"
#include "common/files.h"
#include "common/json_writer.h"
#include "platform/testing/scripted_owner_authenticator.h"

namespace vondrel::access_lock {
namespace {

using platform::OwnerAuthenticationError;
using platform::OwnerAuthenticationOutcome;

struct Script {
  std::expected<void, std::string> canEvaluate;
  OwnerAuthenticationOutcome outcome{OwnerAuthenticationOutcome::Kind::success, std::nullopt};
  bool hold = false;
  std::string reasonsFile;
};

std::expected<Script, std::string> readScript() {
  const char* path = std::getenv("VONDREL_TEST_BACKEND");
  if (path == nullptr || *path == '\0') return std::unexpected(std::string("VONDREL_TEST_BACKEND is not set"));
  auto text = files::readFile(path);
  if (!text) return std::unexpected("VONDREL_TEST_BACKEND: " + text.error().message);
  const auto root = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!root.is_object()) return std::unexpected(std::string("VONDREL_TEST_BACKEND is not a JSON object"));
  Script script;
  if (const auto it = root.find("unavailable"); it != root.end() && it->is_string()) {
    script.canEvaluate = std::unexpected(it->get<std::string>());
  }
  if (const auto outcome = root.find("outcome"); outcome != root.end() && outcome->is_object()) {
    const auto kindMember = outcome->find("kind");
    const std::string kind =
        kindMember != outcome->end() && kindMember->is_string() ? kindMember->get<std::string>() : "success";
    if (kind == "success") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::success;
    } else if (kind == "failed") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::failed;
    } else if (kind == "unavailable") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::unavailable;
    } else {
      return std::unexpected("VONDREL_TEST_BACKEND: unknown outcome kind " + kind);
    }
    const auto code = outcome->find("code");
    const auto description = outcome->find("description");
    const bool hasCode = code != outcome->end() && code->is_number_integer();
    const bool hasDescription = description != outcome->end() && description->is_string();
    if (hasCode || hasDescription) {
      OwnerAuthenticationError error;
      if (hasCode) error.code = static_cast<std::int32_t>(code->get<std::int64_t>());
      if (hasDescription) error.description = description->get<std::string>();
      script.outcome.error = std::move(error);
    }
  }
  if (const auto it = root.find("hold"); it != root.end() && it->is_boolean()) script.hold = it->get<bool>();
  if (const auto it = root.find("reasonsFile"); it != root.end() && it->is_string()) {
    script.reasonsFile = it->get<std::string>();
  }
  return script;
}

class FileScriptedAuthenticator final : public platform::OwnerAuthenticator {
 public:
  // Reads the script for the check that follows; requests run one at a time on the main queue,
  // so the check always meets the script its own request read.
  std::expected<void, std::string> canEvaluate() override {
    auto script = readScript();
    if (!script) return std::unexpected(std::move(script.error()));
    reasonsFile_ = script->reasonsFile;
    scripted_.answerCanEvaluateWith(script->canEvaluate);
    scripted_.answerEvaluationsWith(script->outcome);
    if (script->hold) {
      scripted_.hold();
    } else {
      scripted_.release();
    }
    return scripted_.canEvaluate();
  }

  // The reasons file is written before the check starts, so that it is complete by the time the
  // callback runs.
  void evaluate(std::string reason, Completion completion) override {
    if (!reasonsFile_.empty()) {
      json::Writer writer;
      writer.beginArray();
      for (const std::string& each : scripted_.reasons()) writer.string(each);
      writer.string(reason);
      writer.endArray();
      (void)files::replaceFile(reasonsFile_, writer.text());
    }
    scripted_.evaluate(std::move(reason), std::move(completion));
  }

  void cancelAll() override { scripted_.cancelAll(); }

 private:
  platform::testing::ScriptedOwnerAuthenticator scripted_;
  std::string reasonsFile_;
};

class TestingBackend final : public Backend {
 public:
  platform::OwnerAuthenticator& authenticator() override { return authenticator_; }

 private:
  FileScriptedAuthenticator authenticator_;
};

}  // namespace

std::unique_ptr<Backend> Backend::create() { return std::make_unique<TestingBackend>(); }

}  // namespace vondrel::access_lock
