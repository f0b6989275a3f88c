#include "owner_authenticator_polkit.h"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace vondrel::platform {
namespace {

using Kind = OwnerAuthenticationOutcome::Kind;

OwnerAuthenticationOutcome failedWith(std::int32_t code) {
  return {Kind::failed, OwnerAuthenticationError{code, {}}};
}

// Errors that say no polkit authority answers here at all: the bus has no such service, or the
// bus could not start it.
bool meansNoAuthority(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
      case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
      case G_DBUS_ERROR_SPAWN_FORK_FAILED:
      case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
      case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
      case G_DBUS_ERROR_SPAWN_FAILED:
      case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
      case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
      case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
      case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
      case G_DBUS_ERROR_SPAWN_FILE_INVALID:
      case G_DBUS_ERROR_SPAWN_NO_MEMORY:
        return true;
      default:
        return false;
    }
  }
  // polkitd answers "Failed" when it cannot evaluate the action at all (not registered, the
  // subject's user unknown) and "NotSupported" for an operation it lacks.
  return error->domain == POLKIT_ERROR &&
         (error->code == POLKIT_ERROR_FAILED || error->code == POLKIT_ERROR_NOT_SUPPORTED);
}

class PolkitOwnerAuthenticator;

// One evaluation on its way; owned by the GLib thread's callbacks until it completes.
struct Check {
  PolkitOwnerAuthenticator* owner;
  OwnerAuthenticator::Completion completion;
  GCancellable* cancellable;
  PolkitAuthority* authority = nullptr;
};

// Runs `function` on `context`'s thread at its next iteration, never inside the calling one.
template <typename Function>
void post(GMainContext* context, Function function) {
  auto* boxed = new Function(std::move(function));
  GSource* source = g_idle_source_new();
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<Function*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<Function*>(data); });
  g_source_attach(source, context);
  g_source_unref(source);
}

class PolkitOwnerAuthenticator final : public OwnerAuthenticator {
 public:
  explicit PolkitOwnerAuthenticator(std::string actionId)
      : actionId_(std::move(actionId)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }

  PolkitOwnerAuthenticator(const PolkitOwnerAuthenticator&) = delete;
  PolkitOwnerAuthenticator& operator=(const PolkitOwnerAuthenticator&) = delete;

  ~PolkitOwnerAuthenticator() override {
    cancelAll();
    {
      std::unique_lock lock(mutex_);
      settled_.wait(lock, [this] { return open_.empty(); });
    }
    // Quitting from inside the loop, since a quit before the loop has started would be lost.
    post(context_, [loop = loop_] { g_main_loop_quit(loop); });
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  std::expected<void, std::string> canEvaluate() override {
    if (std::this_thread::get_id() == thread_.get_id()) return canEvaluateHere();
    std::promise<std::expected<void, std::string>> answer;
    post(context_, [this, &answer] { answer.set_value(canEvaluateHere()); });
    return answer.get_future().get();
  }

  void evaluate(std::string, Completion completion) override {
    auto* check = new Check{this, std::move(completion), g_cancellable_new()};
    {
      std::lock_guard lock(mutex_);
      open_.push_back(check);
    }
    post(context_, [check] { connect(check); });
  }

  void cancelAll() override {
    std::vector<GCancellable*> cancellables;
    {
      std::lock_guard lock(mutex_);
      for (Check* check : open_) cancellables.push_back(G_CANCELLABLE(g_object_ref(check->cancellable)));
    }
    // Outside the lock: cancelling may run handlers that finish a check, which takes the lock.
    for (GCancellable* cancellable : cancellables) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
  }

 private:
  // The system bus connection shared in this process must not end the process when the bus goes
  // away, which is GLib's default for it.
  static void keepProcessOnBusClose(GDBusConnection* bus) { g_dbus_connection_set_exit_on_close(bus, FALSE); }

  std::expected<void, std::string> canEvaluateHere() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
      g_error_free(error);
      return std::unexpected(std::string());
    }
    keepProcessOnBusClose(bus);
    g_object_unref(bus);
    PolkitAuthority* authority = polkit_authority_get_sync(nullptr, &error);
    if (authority == nullptr) {
      g_error_free(error);
      return std::unexpected(std::string());
    }
    GList* actions = polkit_authority_enumerate_actions_sync(authority, nullptr, &error);
    g_object_unref(authority);
    if (error != nullptr) {
      g_error_free(error);
      return std::unexpected(std::string());
    }
    bool registered = false;
    for (GList* item = actions; item != nullptr; item = item->next) {
      auto* action = POLKIT_ACTION_DESCRIPTION(item->data);
      registered = registered || actionId_ == polkit_action_description_get_action_id(action);
    }
    g_list_free_full(actions, g_object_unref);
    if (!registered) return std::unexpected(std::string());
    return {};
  }

  // Step one: the system bus, taken first so that its closing cannot end the process.
  static void connect(Check* check) {
    g_bus_get(
        G_BUS_TYPE_SYSTEM, check->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* check = static_cast<Check*>(data);
          GError* error = nullptr;
          GDBusConnection* bus = g_bus_get_finish(result, &error);
          if (bus == nullptr) return unreachable(check, error);
          keepProcessOnBusClose(bus);
          g_object_unref(bus);
          findAuthority(check);
        },
        check);
  }

  // Step two: the polkit authority.
  static void findAuthority(Check* check) {
    polkit_authority_get_async(
        check->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* check = static_cast<Check*>(data);
          GError* error = nullptr;
          check->authority = polkit_authority_get_finish(result, &error);
          if (check->authority == nullptr) return unreachable(check, error);
          authorize(check);
        },
        check);
  }

  // Step three: the check itself, with no details, since polkitd refuses details from a caller
  // that is neither root nor the action's owner.
  static void authorize(Check* check) {
    PolkitSubject* subject = polkit_unix_process_new_for_owner(getpid(), 0, getuid());
    polkit_authority_check_authorization(
        check->authority, subject, check->owner->actionId_.c_str(), nullptr,
        POLKIT_CHECK_AUTHORIZATION_FLAGS_ALLOW_USER_INTERACTION, check->cancellable,
        [](GObject*, GAsyncResult* result, gpointer data) {
          auto* check = static_cast<Check*>(data);
          GError* error = nullptr;
          PolkitAuthorizationResult* answer =
              polkit_authority_check_authorization_finish(check->authority, result, &error);
          auto outcome = outcomeOfPolkitCheck(answer, error, g_cancellable_is_cancelled(check->cancellable));
          if (answer != nullptr) g_object_unref(answer);
          if (error != nullptr) g_error_free(error);
          complete(check, std::move(outcome));
        },
        check);
    g_object_unref(subject);
  }

  // No bus or no authority: nothing can be evaluated, unless the check was cancelled on the way.
  static void unreachable(Check* check, GError* error) {
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    g_error_free(error);
    complete(check, cancelled ? failedWith(owner_authentication_error::appCancel)
                              : OwnerAuthenticationOutcome{Kind::unavailable, std::nullopt});
  }

  static void complete(Check* check, OwnerAuthenticationOutcome outcome) {
    Completion completion = std::move(check->completion);
    PolkitOwnerAuthenticator* owner = check->owner;
    if (check->authority != nullptr) g_object_unref(check->authority);
    g_object_unref(check->cancellable);
    completion(std::move(outcome));
    {
      std::lock_guard lock(owner->mutex_);
      std::erase(owner->open_, check);
      delete check;
      owner->settled_.notify_all();
    }
  }

  const std::string actionId_;
  GMainContext* const context_;
  GMainLoop* const loop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable settled_;
  std::vector<Check*> open_;  // started and not yet completed
};

}  // namespace

OwnerAuthenticationOutcome outcomeOfPolkitCheck(PolkitAuthorizationResult* result, const GError* error,
                                                bool cancelledHere) {
  if (result != nullptr) {
    if (polkit_authorization_result_get_is_authorized(result)) return {Kind::success, std::nullopt};
    if (polkit_authorization_result_get_dismissed(result)) return failedWith(owner_authentication_error::userCancel);
    // A challenge that comes back at once means no authentication agent could ask the user.
    if (polkit_authorization_result_get_is_challenge(result)) return {Kind::unavailable, std::nullopt};
    return {Kind::failed, std::nullopt};
  }
  if (cancelledHere && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    return failedWith(owner_authentication_error::appCancel);
  }
  // The authority went away while the user was being asked.
  if (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY)) {
    return failedWith(owner_authentication_error::systemCancel);
  }
  if (meansNoAuthority(error)) return {Kind::unavailable, std::nullopt};
  return failedWith(owner_authentication_error::authenticationFailed);
}

std::unique_ptr<OwnerAuthenticator> makePolkitOwnerAuthenticator(std::string actionId) {
  return std::make_unique<PolkitOwnerAuthenticator>(std::move(actionId));
}

std::unique_ptr<OwnerAuthenticator> OwnerAuthenticator::platformDefault() {
  return makePolkitOwnerAuthenticator(unlockActionId);
}

}  // namespace vondrel::platform
