/*
 * Delivers scripted authentication outcomes on one worker thread. An evaluation takes its outcome
 * when it arrives and waits in `held_` or `ready_`; run() takes from `ready_` in order and calls
 * the completion. release() and cancelAll() move held evaluations over to `ready_`. One mutex
 * guards this state, and it is not held while a completion runs.
 */
#include "platform/testing/scripted_owner_authenticator.h"

namespace vondrel::platform::testing {

ScriptedOwnerAuthenticator::ScriptedOwnerAuthenticator() : thread_([this] { run(); }) {}

ScriptedOwnerAuthenticator::~ScriptedOwnerAuthenticator() {
  cancelAll();
  {
    std::unique_lock lock(mutex_);
    // Everything queued must be delivered before the worker may stop. `delivering_` covers the
    // completion that has left `ready_` but has not returned yet.
    settled_.wait(lock, [this] { return ready_.empty() && delivering_ == 0; });
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void ScriptedOwnerAuthenticator::answerCanEvaluateWith(std::expected<void, std::string> answer) {
  std::lock_guard lock(mutex_);
  canEvaluate_ = std::move(answer);
}

void ScriptedOwnerAuthenticator::scriptOutcome(OwnerAuthenticationOutcome outcome) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(outcome));
}

void ScriptedOwnerAuthenticator::answerEvaluationsWith(OwnerAuthenticationOutcome outcome) {
  std::lock_guard lock(mutex_);
  standing_ = std::move(outcome);
}

void ScriptedOwnerAuthenticator::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

void ScriptedOwnerAuthenticator::release() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    while (!held_.empty()) {
      ready_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  wake_.notify_all();
}

int ScriptedOwnerAuthenticator::canEvaluateCount() const {
  std::lock_guard lock(mutex_);
  return canEvaluateCount_;
}

std::vector<std::string> ScriptedOwnerAuthenticator::reasons() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

int ScriptedOwnerAuthenticator::openCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(held_.size() + ready_.size()) + delivering_;
}

std::expected<void, std::string> ScriptedOwnerAuthenticator::canEvaluate() {
  std::lock_guard lock(mutex_);
  ++canEvaluateCount_;
  return canEvaluate_;
}

void ScriptedOwnerAuthenticator::evaluate(std::string reason, Completion completion) {
  {
    std::lock_guard lock(mutex_);
    reasons_.push_back(std::move(reason));
    Pending pending{std::move(completion), standing_};
    // A scripted outcome is used up by one evaluation; the standing one answers when none is left.
    if (!scripted_.empty()) {
      pending.outcome = std::move(scripted_.front());
      scripted_.pop_front();
    }
    (holding_ ? held_ : ready_).push_back(std::move(pending));
  }
  wake_.notify_all();
}

void ScriptedOwnerAuthenticator::cancelAll() {
  {
    std::lock_guard lock(mutex_);
    while (!held_.empty()) {
      // Only held evaluations become cancelled; those already in `ready_` keep their outcome.
      held_.front().outcome = {OwnerAuthenticationOutcome::Kind::failed,
                               OwnerAuthenticationError{owner_authentication_error::appCancel, {}}};
      ready_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
  }
  wake_.notify_all();
}

void ScriptedOwnerAuthenticator::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !ready_.empty(); });
    // Reached with an empty queue only when stopping, so queued outcomes go out first.
    if (ready_.empty()) return;
    Pending pending = std::move(ready_.front());
    ready_.pop_front();
    ++delivering_;
    // Unlocked so that a completion can call back into this object, for example to start another
    // evaluation, without deadlocking.
    lock.unlock();
    pending.completion(std::move(pending.outcome));
    lock.lock();
    --delivering_;
    settled_.notify_all();
  }
}

}  // namespace vondrel::platform::testing
