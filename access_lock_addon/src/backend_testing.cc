// The test build's authenticator: the scripted one, set up before each check from the JSON file
// named by VONDREL_TEST_BACKEND, read afresh at every request.
//   "unavailable"  string: the policy cannot be evaluated, with this text ("" for none)
//   "outcome"      {"kind": "success" | "failed" | "unavailable", "code": N, "description": "..."};
//                  the error is present when "code" or "description" is (code -1 by default);
//                  absent: success
//   "hold"         true: checks stay open, like a prompt nobody answers, until the environment closes
//   "reasonsFile"  path replaced after each check has started with the JSON array of every reason
//                  this environment's checks were given
#include <cstdlib>
#include <string>

#include "backend.h"
#include "common/files.h"
#include "common/json_reader.h"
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

json::Read<Script> readScriptMembers(json::Object root) {
  using json::optional;
  const json::Path path;
  Script script;
  std::optional<std::string> text;
  VONDREL_READ_INTO(text, optional<std::string>(root, path.child("unavailable")));
  if (text) script.canEvaluate = std::unexpected(*text);
  std::optional<json::Object> outcome;
  const json::Path outcomePath = path.child("outcome");
  VONDREL_READ_INTO(outcome, optional<json::Object>(root, outcomePath));
  if (outcome) {
    std::optional<std::string> kind;
    VONDREL_READ_INTO(kind, optional<std::string>(*outcome, outcomePath.child("kind")));
    if (!kind || *kind == "success") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::success;
    } else if (*kind == "failed") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::failed;
    } else if (*kind == "unavailable") {
      script.outcome.kind = OwnerAuthenticationOutcome::Kind::unavailable;
    } else {
      return json::failure(json::Path{}, "unknown outcome kind " + *kind);
    }
    std::optional<std::int64_t> code;
    VONDREL_READ_INTO(code, optional<std::int64_t>(*outcome, outcomePath.child("code")));
    VONDREL_READ_INTO(text, optional<std::string>(*outcome, outcomePath.child("description")));
    if (code || text) {
      OwnerAuthenticationError error;
      if (code) error.code = static_cast<std::int32_t>(*code);
      if (text) error.description = *text;
      script.outcome.error = std::move(error);
    }
  }
  std::optional<bool> hold;
  VONDREL_READ_INTO(hold, optional<bool>(root, path.child("hold")));
  script.hold = hold.value_or(false);
  VONDREL_READ_INTO(text, optional<std::string>(root, path.child("reasonsFile")));
  script.reasonsFile = text.value_or("");
  return script;
}

std::expected<Script, std::string> readScript() {
  const char* path = std::getenv("VONDREL_TEST_BACKEND");
  if (path == nullptr || *path == '\0') return std::unexpected(std::string("VONDREL_TEST_BACKEND is not set"));
  auto text = files::readFile(path);
  if (!text) return std::unexpected("VONDREL_TEST_BACKEND: " + text.error().message);
  simdjson::dom::parser parser;
  const auto root = json::parseObject(parser, *text);
  if (!root) return std::unexpected(std::string("VONDREL_TEST_BACKEND is not a JSON object"));
  auto script = readScriptMembers(*root);
  if (!script) return std::unexpected("VONDREL_TEST_BACKEND: " + script.error().describe());
  return std::move(*script);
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

}  // namespace

std::unique_ptr<platform::OwnerAuthenticator> createAuthenticator() {
  return std::make_unique<FileScriptedAuthenticator>();
}

}  // namespace vondrel::access_lock
