// The Secret Service backend (GNOME Keyring, KeePassXC, KWallet) through libsecret. It is built
// as a library of its own that the key store opens on first use, so processes that never reach
// the keyring never load GLib, GIO or libsecret.
#include <libsecret/secret.h>
#include <string.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "common/base64url.h"
#include "key_store_linux.h"

namespace vondrel::platform::keyring {
namespace {

namespace status = keychain_status;
using std::chrono::milliseconds;

// Cancels `cancellable` once `limit` has passed, unless the operation finished first.
class Deadline {
 public:
  explicit Deadline(milliseconds limit) : cancellable_(g_cancellable_new()) {
    watcher_ = std::thread([this, limit] {
      std::unique_lock lock(mutex_);
      if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(cancellable_);
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    cv_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }
  GCancellable* get() const { return cancellable_; }

 private:
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watcher_;
};

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
  // A timed-out call is a failure of the keyring, not its absence: falling back to the file key
  // store then could make a second key.
  bool timedOut() const { return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED); }
};

// The item's schema is named after its service; libsecret stores that name as "xdg:schema".
struct ItemQuery {
  std::string name, service, account, group;
  SecretSchema schema{};
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);

  explicit ItemQuery(const KeychainItem& item)
      : name(item.service), service(item.service), account(item.account), group(item.accessGroup) {
    schema.name = name.c_str();
    schema.flags = SECRET_SCHEMA_NONE;
    schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"access-group", SECRET_SCHEMA_ATTRIBUTE_STRING};
    g_hash_table_insert(attributes, const_cast<char*>("service"), service.data());
    g_hash_table_insert(attributes, const_cast<char*>("account"), account.data());
    g_hash_table_insert(attributes, const_cast<char*>("access-group"), group.data());
  }
  ItemQuery(const ItemQuery&) = delete;
  ItemQuery& operator=(const ItemQuery&) = delete;
  ~ItemQuery() { g_hash_table_unref(attributes); }
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
  // An unlocked item when there is one, else the first.
  SecretItem* best() const {
    for (GList* at = items; at; at = at->next) {
      if (!secret_item_get_locked(SECRET_ITEM(at->data))) return SECRET_ITEM(at->data);
    }
    return items ? SECRET_ITEM(items->data) : nullptr;
  }
};

// The result of an asynchronous call, once its callback has run.
struct Pending {
  GAsyncResult* result = nullptr;
  static void collect(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
  }
};

// Runs an asynchronous call that may wait on a prompt, on a main context of its own, for at most
// `limit`: libsecret's synchronous calls can hang for ever once a prompt is cancelled. At the
// limit the call is cancelled, given a moment to end, and otherwise abandoned (its callback can
// then never run, since nothing iterates its context again). Gives the result, or nothing.
template <typename Start>
GAsyncResult* runBounded(Start start, GCancellable* cancellable, milliseconds limit) {
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  auto* pending = new Pending;
  start(cancellable, &Pending::collect, pending);
  bool expired = false;
  auto wait = [&](milliseconds span) {
    expired = false;
    GSource* timer = g_timeout_source_new(static_cast<guint>(span.count()));
    g_source_set_callback(
        timer, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired, nullptr);
    g_source_attach(timer, context);
    while (!pending->result && !expired) g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  };
  wait(limit);
  if (!pending->result) {
    g_cancellable_cancel(cancellable);
    wait(milliseconds(500));
  }
  g_main_context_pop_thread_default(context);
  GAsyncResult* result = pending->result;
  if (!result) return nullptr;  // abandoned: `pending` and `context` stay for a callback that never comes
  delete pending;
  g_main_context_unref(context);
  return result;
}

// Nothing of GLib's or libsecret's reaches standard error: a program's diagnostics are its own.
void discardLogMessages(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// A service object of its own per call rather than libsecret's cached one, so each call meets
// the keyring as it is now. The encrypted session that secrets travel in costs a Diffie-Hellman
// exchange, so it is opened only when a secret is read or stored.
struct Connection {
  SecretService* service = nullptr;
  std::int32_t status = status::success;

  explicit Connection(GCancellable* cancellable) {
    ErrorOwner error;
    service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, error.out());
    if (!service) status = error.timedOut() ? status::io : status::notAvailable;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (service) g_object_unref(service);
  }
};

// A D-Bus call that found no provider is the keyring's absence; anything else is a failure of it.
std::int32_t statusOf(const ErrorOwner& error) {
  if (error.error && error.error->domain == G_DBUS_ERROR &&
      (error.error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error.error->code == G_DBUS_ERROR_DISCONNECTED)) {
    return status::notAvailable;
  }
  return status::io;
}

std::int32_t search(const Connection& connection, const ItemQuery& query, GCancellable* cancellable, ItemList& found) {
  ErrorOwner error;
  // Without SECRET_SEARCH_UNLOCK: a locked item is listed as locked instead of being hidden. No
  // schema either: a locked keyring shows its items with hashed attributes and a generic schema,
  // which a search by schema name would pass over.
  found.items = secret_service_search_sync(connection.service, nullptr, query.attributes, SECRET_SEARCH_ALL,
                                           cancellable, error.out());
  return error.error ? statusOf(error) : status::success;
}

// The item's secret as key bytes; text that is not base64url gives no bytes, which callers see
// as an item of the wrong length.
KeyStore::Lookup readSecret(SecretItem* item, GCancellable* cancellable) {
  ErrorOwner error;
  if (!secret_item_load_secret_sync(item, cancellable, error.out())) return {statusOf(error), {}};
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return {status::interactionNotAllowed, {}};
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  auto bytes = base64url::decode(std::string_view(text, length));
  secret_value_unref(value);
  return {status::success, bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}};
}

class SecretServiceBackend final : public Backend {
 public:
  Probe probe(const KeychainItem& item, milliseconds limit) override {
    Deadline deadline(limit);
    Connection connection(deadline.get());
    if (connection.status != status::success) return {connection.status};
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(connection, query, deadline.get(), found); searched != status::success) {
      return {searched};
    }
    Probe probe;
    if (SecretItem* best = found.best()) {
      probe.found = true;
      probe.locked = secret_item_get_locked(best);
    }
    ErrorOwner error;
    SecretCollection* collection = secret_collection_for_alias_sync(connection.service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, deadline.get(), error.out());
    if (error.error) return {statusOf(error)};
    // Without a default collection an add would make the keyring ask the user to create one.
    probe.collectionLocked = !collection || secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    return probe;
  }

  KeyStore::Lookup lookup(const KeychainItem& item, KeychainInteraction interaction, milliseconds limit) override {
    Deadline deadline(interaction == KeychainInteraction::prompt ? limit + keychainPromptLimit : limit);
    Connection connection(deadline.get());
    if (connection.status != status::success) return {connection.status, {}};
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(connection, query, deadline.get(), found); searched != status::success) {
      return {searched, {}};
    }
    SecretItem* best = found.best();
    if (!best) return {status::itemNotFound, {}};
    if (secret_item_get_locked(best)) {
      // A locked item is never taken for a missing one: a new key would orphan the snapshot.
      if (interaction != KeychainInteraction::prompt) return {status::interactionNotAllowed, {}};
      GList one{best, nullptr, nullptr};
      GAsyncResult* done = runBounded(
          [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
            secret_service_unlock(connection.service, &one, cancellable, callback, data);
          },
          deadline.get(), keychainPromptLimit);
      if (!done) return {status::interactionNotAllowed, {}};
      ErrorOwner error;
      GList* unlocked = nullptr;
      const gint count = secret_service_unlock_finish(connection.service, done, &unlocked, error.out());
      g_object_unref(done);
      g_list_free_full(unlocked, g_object_unref);
      if (count < 1 || error.error) return {status::interactionNotAllowed, {}};
      // The item objects found before still say locked; read from ones found now.
      ItemList again;
      if (auto searched = search(connection, query, deadline.get(), again); searched != status::success) {
        return {searched, {}};
      }
      SecretItem* fresh = again.best();
      if (!fresh || secret_item_get_locked(fresh)) return {status::interactionNotAllowed, {}};
      return readSecret(fresh, deadline.get());
    }
    return readSecret(best, deadline.get());
  }

  std::int32_t store(const KeychainItem& item, std::span<const std::uint8_t> data, milliseconds limit) override {
    Deadline deadline(limit);
    Connection connection(deadline.get());
    if (connection.status != status::success) return connection.status;
    const ItemQuery query(item);
    // Text, not bytes: some providers alter bytes of 128 and above.
    std::string text = base64url::encode(data);
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    explicit_bzero(text.data(), text.size());
    const std::string label(item.label.empty() ? item.service : item.label);
    // A collection locked since the probe would make the store prompt: bounded like an unlock.
    GAsyncResult* done = runBounded(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_service_store(connection.service, &query.schema, query.attributes, SECRET_COLLECTION_DEFAULT,
                               label.c_str(), value, cancellable, callback, data);
        },
        deadline.get(), limit);
    secret_value_unref(value);
    if (!done) return status::io;
    ErrorOwner error;
    const gboolean stored = secret_service_store_finish(connection.service, done, error.out());
    g_object_unref(done);
    if (!stored) return statusOf(error);

    ItemList found;
    if (auto searched = search(connection, query, deadline.get(), found); searched != status::success) return searched;
    SecretItem* best = found.best();
    if (!best || secret_item_get_locked(best)) return status::io;
    auto back = readSecret(best, deadline.get());
    if (back.status != status::success) return back.status;
    return std::equal(back.data.begin(), back.data.end(), data.begin(), data.end()) ? status::success : status::io;
  }
};

}  // namespace
}  // namespace vondrel::platform::keyring

extern "C" __attribute__((visibility("default"))) vondrel::platform::keyring::Backend* vondrel_keyring_backend() {
  static vondrel::platform::keyring::SecretServiceBackend* backend = [] {
    g_log_set_default_handler(vondrel::platform::keyring::discardLogMessages, nullptr);
    return new vondrel::platform::keyring::SecretServiceBackend;
  }();
  return backend;
}
