/*
 * Exercises an owner authenticator whose answers are set in advance, covering queued outcomes, a
 * standing outcome, held checks, cancellation and destruction. The start helper turns the callback
 * interface into a future, so a test can open a check, act on the authenticator and then collect
 * the result. Held checks must be released or cancelled before get is called on their future, or
 * the test would block.
 */
#include "platform/testing/scripted_owner_authenticator.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vondrel::platform::testing {
namespace {

using Kind = OwnerAuthenticationOutcome::Kind;

std::future<OwnerAuthenticationOutcome> start(OwnerAuthenticator& authenticator, std::string reason) {
  // The callback shares ownership of the promise, which keeps it alive after this function returns
  // and a held check is answered later.
  auto promise = std::make_shared<std::promise<OwnerAuthenticationOutcome>>();
  auto future = promise->get_future();
  authenticator.evaluate(std::move(reason), [promise](OwnerAuthenticationOutcome outcome) {
    promise->set_value(std::move(outcome));
  });
  return future;
}

TEST(ScriptedOwnerAuthenticator, AnswersScriptedOutcomesInOrderThenTheStandingOne) {
  ScriptedOwnerAuthenticator authenticator;
  authenticator.answerCanEvaluateWith(std::unexpected(std::string("kein Sensor")));
  EXPECT_EQ(authenticator.canEvaluate(), std::unexpected(std::string("kein Sensor")));
  authenticator.scriptOutcome({Kind::failed, OwnerAuthenticationError{-2, "abgebrochen"}});
  authenticator.answerEvaluationsWith({Kind::failed, std::nullopt});

  const auto first = start(authenticator, "eins").get();
  EXPECT_EQ(first.kind, Kind::failed);
  EXPECT_EQ(first.error->code, -2);
  EXPECT_EQ(first.error->description, "abgebrochen");
  // The first check used up the only queued outcome, so this one gets the standing answer, which
  // has no error.
  EXPECT_FALSE(start(authenticator, "zwei").get().error.has_value());
  EXPECT_EQ(authenticator.reasons(), (std::vector<std::string>{"eins", "zwei"}));
}

TEST(ScriptedOwnerAuthenticator, HeldChecksEndByReleaseOrAsCancelledByTheApplication) {
  ScriptedOwnerAuthenticator authenticator;
  authenticator.hold();
  auto released = start(authenticator, "a");
  EXPECT_EQ(authenticator.openCount(), 1);
  authenticator.release();
  EXPECT_EQ(released.get().kind, Kind::success);

  authenticator.hold();
  auto cancelled = start(authenticator, "b");
  authenticator.cancelAll();
  const auto outcome = cancelled.get();
  EXPECT_EQ(outcome.kind, Kind::failed);
  EXPECT_EQ(outcome.error->code, owner_authentication_error::appCancel);
}

TEST(ScriptedOwnerAuthenticator, DestroyingWithAHeldCheckCompletesItOffTheCallingThread) {
  std::thread::id completedOn;
  int completions = 0;
  {
    ScriptedOwnerAuthenticator authenticator;
    authenticator.hold();
    authenticator.evaluate("offen", [&](OwnerAuthenticationOutcome) {
      completedOn = std::this_thread::get_id();
      ++completions;
    });
  }
  // Reading these variables without a lock relies on the destructor returning only after the
  // callback has finished on its other thread.
  EXPECT_EQ(completions, 1);
  EXPECT_NE(completedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace vondrel::platform::testing
