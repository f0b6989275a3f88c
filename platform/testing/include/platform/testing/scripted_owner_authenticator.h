// An owner authenticator whose answers a test scripts, for builds without a real prompt. Its
// completions run one at a time on a thread of its own, in the order the checks became due.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/owner_authenticator.h"

namespace vondrel::platform::testing {

class ScriptedOwnerAuthenticator final : public OwnerAuthenticator {
 public:
  ScriptedOwnerAuthenticator();
  ScriptedOwnerAuthenticator(const ScriptedOwnerAuthenticator&) = delete;
  ScriptedOwnerAuthenticator& operator=(const ScriptedOwnerAuthenticator&) = delete;
  ~ScriptedOwnerAuthenticator() override;

  // What canEvaluate answers from now on: nothing (it can), or the reason it cannot.
  void answerCanEvaluateWith(std::expected<void, std::string> answer);
  // One-shot outcomes, used in order by the checks that start later; when they run out, a
  // check answers `answerEvaluationsWith`'s outcome, or success.
  void scriptOutcome(OwnerAuthenticationOutcome outcome);
  void answerEvaluationsWith(OwnerAuthenticationOutcome outcome);
  // While holding, checks stay open, like a prompt nobody answers, until release() or cancelAll().
  void hold();
  void release();

  int canEvaluateCount() const;
  std::vector<std::string> reasons() const;  // the reason of every check started, in order
  int openCount() const;                      // started and not yet completed

  std::expected<void, std::string> canEvaluate() override;
  void evaluate(std::string reason, Completion completion) override;
  void cancelAll() override;

 private:
  struct Pending {
    Completion completion;
    OwnerAuthenticationOutcome outcome;
  };

  void run();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable settled_;
  std::expected<void, std::string> canEvaluate_;
  std::deque<OwnerAuthenticationOutcome> scripted_;
  OwnerAuthenticationOutcome standing_{OwnerAuthenticationOutcome::Kind::success, std::nullopt};
  bool holding_ = false;
  bool stopping_ = false;
  int canEvaluateCount_ = 0;
  int delivering_ = 0;
  std::vector<std::string> reasons_;
  std::deque<Pending> held_;   // open while holding
  std::deque<Pending> ready_;  // due to be completed by the thread
  std::thread thread_;         // the thread every completion runs on
};

}  // namespace vondrel::platform::testing
