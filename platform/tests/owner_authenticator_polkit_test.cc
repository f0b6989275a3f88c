/*
 * Tests the polkit backend without a polkitd. One part feeds hand-made results and errors straight
 * into outcomeOfPolkitCheck and compares the outcomes as text through describe. The other points
 * the system bus address at a missing socket and runs whole checks, from evaluate to its callback.
 * Those callbacks write to locals of the test, which therefore waits for the answer or destroys
 * the authenticator before it reads them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "owner_authenticator_polkit.h"
#include "testing/scoped_environment.h"
#include "testing/temp_dir.h"

namespace vondrel::platform {
namespace {

using Kind = OwnerAuthenticationOutcome::Kind;

// "failed CODE", "failed none", "success" or "unavailable", so a table can state outcomes.
std::string describe(const OwnerAuthenticationOutcome& outcome) {
  switch (outcome.kind) {
    case Kind::success: return "success";
    case Kind::unavailable: return "unavailable";
    case Kind::failed: return "failed " + (outcome.error ? std::to_string(outcome.error->code) : "none");
  }
  // Reached only by a kind outside the cases above. The text matches no expected outcome, so such
  // a value fails the table and counts as other in the overlapping checks.
  return "?";
}

TEST(PolkitOutcome, AnswersAndErrorsMapOntoOutcomes) {
  struct Case {
    const char* name;
    bool authorized, challenge, dismissed;  // the answer, when there is no error
    GQuark domain;                          // the error's domain, 0 for an answer
    int code;
    bool cancelledHere;
    const char* expected;
  };
  // The error alone does not decide: G_IO_ERROR_CANCELLED becomes -9 with cancelledHere set and -1
  // without it.
  const Case cases[] = {
      {"authorized", true, false, false, 0, 0, false, "success"},
      {"dismissed by the user", false, false, true, 0, 0, false, "failed -2"},
      {"challenge with no agent", false, true, false, 0, 0, false, "unavailable"},
      {"wrong password", false, false, false, 0, 0, false, "failed none"},
      {"cancelled here", false, false, false, G_IO_ERROR, G_IO_ERROR_CANCELLED, true, "failed -9"},
      {"authority gone mid-prompt", false, false, false, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY, false, "failed -4"},
      {"no polkit service", false, false, false, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN, false, "unavailable"},
      {"service cannot start", false, false, false, G_DBUS_ERROR, G_DBUS_ERROR_SPAWN_EXEC_FAILED, false,
       "unavailable"},
      {"action not registered", false, false, false, POLKIT_ERROR, POLKIT_ERROR_FAILED, false, "unavailable"},
      {"caller not allowed to check", false, false, false, POLKIT_ERROR, POLKIT_ERROR_NOT_AUTHORIZED, false,
       "failed -1"},
      {"cancelled elsewhere", false, false, false, G_IO_ERROR, G_IO_ERROR_CANCELLED, false, "failed -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Quark 0 names no error domain, so it can mark the rows that carry an answer. Each call gets
    // either a result or an error and null for the other.
    if (c.domain == 0) {
      PolkitDetails* details = polkit_details_new();
      if (c.dismissed) polkit_details_insert(details, "polkit.dismissed", "true");
      PolkitAuthorizationResult* result = polkit_authorization_result_new(c.authorized, c.challenge, details);
      EXPECT_EQ(describe(outcomeOfPolkitCheck(result, nullptr, c.cancelledHere)), c.expected);
      g_object_unref(result);
      g_object_unref(details);
    } else {
      GError* error = g_error_new_literal(c.domain, c.code, "test");
      EXPECT_EQ(describe(outcomeOfPolkitCheck(nullptr, error, c.cancelledHere)), c.expected);
      g_error_free(error);
    }
  }
}

class PolkitWithoutSystemBus : public ::testing::Test {
 protected:
  // Set before a test creates its authenticator, because GIO takes the system bus address from
  // this variable when it connects.
  PolkitWithoutSystemBus() { env_.set("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir_ / "missing").string()); }
  vondrel::testing::TempDir dir_;
  vondrel::testing::ScopedEnvironment env_;
};

TEST_F(PolkitWithoutSystemBus, CannotEvaluateAndAChecksAnswersUnavailableOnItsOwnThread) {
  auto authenticator = OwnerAuthenticator::platformDefault();
  EXPECT_FALSE(authenticator->canEvaluate().has_value());

  // The thread id travels with the outcome in one value, so get() hands over both without further
  // locking.
  std::promise<std::pair<OwnerAuthenticationOutcome, std::thread::id>> answered;
  authenticator->evaluate("Notizen entsperren", [&answered](OwnerAuthenticationOutcome outcome) {
    answered.set_value({std::move(outcome), std::this_thread::get_id()});
  });
  const auto [outcome, thread] = answered.get_future().get();
  EXPECT_EQ(describe(outcome), "unavailable");
  EXPECT_FALSE(outcome.error.has_value());
  EXPECT_NE(thread, std::this_thread::get_id());
}

TEST_F(PolkitWithoutSystemBus, DestroyingWithOverlappingChecksCompletesEachExactlyOnceFirst) {
  constexpr int checks = 100;
  std::atomic<int> unavailable = 0, cancelled = 0, other = 0;
  {
    // The inner scope destroys the authenticator while checks may still be running. The totals are
    // read right after it, so a lost or late answer gives a sum of 99 and a doubled one 101. How
    // the 100 split between unavailable and cancelled depends on timing.
    auto authenticator = OwnerAuthenticator::platformDefault();
    for (int i = 0; i < checks; ++i) {
      authenticator->evaluate("Notizen entsperren", [&](OwnerAuthenticationOutcome outcome) {
        const auto text = describe(outcome);
        (text == "unavailable" ? unavailable : text == "failed -9" ? cancelled : other)++;
      });
    }
  }
  EXPECT_EQ(unavailable + cancelled, checks);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace vondrel::platform
