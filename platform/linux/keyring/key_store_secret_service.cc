// The Secret Service backend (GNOME Keyring, KeePassXC, KWallet) through libsecret. It is built
// as a library of its own that the key store opens on first use, so processes that never reach
// the keyring never load GLib, GIO or libsecret.
#include <libsecret/secret.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/base64url.h"
#include "key_store_linux.h"

namespace vondrel::platform::keyring {
namespace {

namespace status = keychain_status;
using std::chrono::milliseconds;

using Clock = std::chrono::steady_clock;

// One keyring operation with a deadline: every call of it is made asynchronously on a main
// context of its own and waited for only until the deadline, since a provider that never answers
// would otherwise hold a call for D-Bus's 25 s (or longer, for calls made of several). At the
// deadline the call is cancelled, given a moment to end, and otherwise abandoned: its callback
// can then never run, since nothing iterates the context again.
class Bounded {
 public:
  explicit Bounded(milliseconds limit)
      : until_(Clock::now() + limit), context_(g_main_context_new()), cancellable_(g_cancellable_new()) {
    g_main_context_push_thread_default(context_);
  }
  Bounded(const Bounded&) = delete;
  Bounded& operator=(const Bounded&) = delete;
  ~Bounded() {
    g_main_context_pop_thread_default(context_);
    // An abandoned call keeps its context; it is never iterated again.
    if (!abandoned_) g_main_context_unref(context_);
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool abandoned() const { return abandoned_; }

  // Starts one call with `start(cancellable, callback, data)` and gives its result, or nothing
  // when the deadline (later by `extra`, for a call that waits on the user) passes first.
  template <typename Start>
  GAsyncResult* run(Start start, milliseconds extra = milliseconds(0)) {
    if (abandoned_) return nullptr;
    auto* pending = new Pending;
    start(cancellable_, &Pending::collect, pending);
    const auto until = until_ + extra;
    wait(*pending, until);
    if (!pending->result) {
      g_cancellable_cancel(cancellable_);
      wait(*pending, Clock::now() + milliseconds(300));
    }
    GAsyncResult* result = pending->result;
    if (!result) {
      abandoned_ = true;  // `pending` stays for a callback that never comes
      return nullptr;
    }
    delete pending;
    return result;
  }

 private:
  // The result of an asynchronous call, once its callback has run.
  struct Pending {
    GAsyncResult* result = nullptr;
    static void collect(GObject*, GAsyncResult* result, gpointer data) {
      static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
  };

  void wait(const Pending& pending, Clock::time_point until) {
    bool expired = false;
    const auto left = std::chrono::ceil<milliseconds>(until - Clock::now()).count();
    GSource* timer = g_timeout_source_new(static_cast<guint>(std::max<long long>(0, left)));
    g_source_set_callback(
        timer, [](gpointer flag) { return *static_cast<bool*>(flag) = true, G_SOURCE_REMOVE; }, &expired, nullptr);
    g_source_attach(timer, context_);
    while (!pending.result && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
  }

  Clock::time_point until_;
  GMainContext* context_;
  GCancellable* cancellable_;
  bool abandoned_ = false;
};

struct ErrorOwner {
  GError* error = nullptr;
  ~ErrorOwner() {
    if (error) g_error_free(error);
  }
  GError** out() { return &error; }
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

// The items a search found, oldest first (ties by object path), so that every process and every
// run meets them in the same order whatever order the provider lists them in.
struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }

  void sort() {
    items = g_list_sort(items, [](gconstpointer a, gconstpointer b) -> gint {
      auto* first = SECRET_ITEM(const_cast<gpointer>(a));
      auto* second = SECRET_ITEM(const_cast<gpointer>(b));
      const guint64 at = secret_item_get_created(first), bt = secret_item_get_created(second);
      if (at != bt) return at < bt ? -1 : 1;
      return g_strcmp0(g_dbus_proxy_get_object_path(G_DBUS_PROXY(first)),
                       g_dbus_proxy_get_object_path(G_DBUS_PROXY(second)));
    });
  }
  // The first unlocked item when there is one, else the first.
  SecretItem* best() const {
    for (GList* at = items; at; at = at->next) {
      if (!secret_item_get_locked(SECRET_ITEM(at->data))) return SECRET_ITEM(at->data);
    }
    return items ? SECRET_ITEM(items->data) : nullptr;
  }
};

// Nothing of GLib's or libsecret's reaches standard error: a program's diagnostics are its own.
void discardLogMessages(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}

// A D-Bus call that found no provider is the keyring's absence; anything else is a failure of it.
std::int32_t statusOf(const ErrorOwner& error) {
  if (error.error && error.error->domain == G_DBUS_ERROR &&
      (error.error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error.error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
       error.error->code == G_DBUS_ERROR_DISCONNECTED)) {
    return status::notAvailable;
  }
  return status::io;
}

// A service object of its own per call rather than libsecret's cached one, so each call meets
// the keyring as it is now. The encrypted session that secrets travel in costs a Diffie-Hellman
// exchange, so it is opened only when a secret is read or stored. A call that runs out of time
// is a failure of the keyring, not its absence: falling back to the file key store then could
// make a second key.
struct Connection {
  SecretService* service = nullptr;
  std::int32_t status = status::success;

  explicit Connection(Bounded& bounded) {
    GAsyncResult* done = bounded.run([](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable, callback, data);
    });
    if (!done) {
      status = status::io;
      return;
    }
    ErrorOwner error;
    service = secret_service_open_finish(done, error.out());
    g_object_unref(done);
    if (!service) status = g_error_matches(error.error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ? status::io : status::notAvailable;
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (service) g_object_unref(service);
  }
};

std::int32_t search(Bounded& bounded, const Connection& connection, const ItemQuery& query, ItemList& found) {
  // Without SECRET_SEARCH_UNLOCK: a locked item is listed as locked instead of being hidden. No
  // schema either: a locked keyring shows its items with hashed attributes and a generic schema,
  // which a search by schema name would pass over.
  GAsyncResult* done = bounded.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_service_search(connection.service, nullptr, query.attributes, SECRET_SEARCH_ALL, cancellable, callback, data);
  });
  if (!done) return status::io;
  ErrorOwner error;
  found.items = secret_service_search_finish(connection.service, done, error.out());
  g_object_unref(done);
  if (error.error) return statusOf(error);
  found.sort();
  return status::success;
}

// The item's secret as key bytes; text that is not base64url gives no bytes, which callers see
// as an item of the wrong length.
KeyStore::Lookup readSecret(Bounded& bounded, SecretItem* item) {
  GAsyncResult* done = bounded.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
    secret_item_load_secret(item, cancellable, callback, data);
  });
  if (!done) return {status::io, {}, "the keyring did not answer in time"};
  ErrorOwner error;
  const gboolean loaded = secret_item_load_secret_finish(item, done, error.out());
  g_object_unref(done);
  if (!loaded) return {statusOf(error), {}};
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return {status::interactionNotAllowed, {}};
  gsize length = 0;
  const gchar* text = secret_value_get(value, &length);
  auto bytes = base64url::decode(std::string_view(text, length));
  secret_value_unref(value);
  return {status::success, bytes ? std::move(*bytes) : std::vector<std::uint8_t>{}};
}

bool sameData(const std::vector<std::uint8_t>& held, std::span<const std::uint8_t> data) {
  return std::equal(held.begin(), held.end(), data.begin(), data.end());
}

class SecretServiceBackend final : public Backend {
 public:
  Probe probe(const KeychainItem& item, milliseconds limit) override {
    Bounded bounded(limit);
    Connection connection(bounded);
    if (connection.status != status::success) return {connection.status};
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(bounded, connection, query, found); searched != status::success) return {searched};
    Probe probe;
    if (SecretItem* best = found.best()) {
      probe.found = true;
      probe.locked = secret_item_get_locked(best);
    }
    GAsyncResult* done = bounded.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_collection_for_alias(connection.service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable,
                                  callback, data);
    });
    if (!done) return {status::io};
    ErrorOwner error;
    SecretCollection* collection = secret_collection_for_alias_finish(done, error.out());
    g_object_unref(done);
    if (error.error) return {statusOf(error)};
    // Without a default collection an add would make the keyring ask the user to create one.
    probe.collectionLocked = !collection || secret_collection_get_locked(collection);
    if (collection) g_object_unref(collection);
    return probe;
  }

  KeyStore::Lookup lookup(const KeychainItem& item, KeychainInteraction interaction, milliseconds limit) override {
    Bounded bounded(limit);
    Connection connection(bounded);
    if (connection.status != status::success) return {connection.status, {}};
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(bounded, connection, query, found); searched != status::success) return {searched, {}};
    SecretItem* best = found.best();
    if (!best) return {status::itemNotFound, {}};
    if (!secret_item_get_locked(best)) return readSecret(bounded, best);
    // A locked item is never taken for a missing one: a new key would orphan the snapshot.
    if (interaction != KeychainInteraction::prompt) return {status::interactionNotAllowed, {}};
    GList one{best, nullptr, nullptr};
    GAsyncResult* done = bounded.run(
        [&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
          secret_service_unlock(connection.service, &one, cancellable, callback, data);
        },
        keychainPromptLimit);
    if (!done) return {status::interactionNotAllowed, {}};
    ErrorOwner error;
    GList* unlocked = nullptr;
    const gint count = secret_service_unlock_finish(connection.service, done, &unlocked, error.out());
    g_object_unref(done);
    g_list_free_full(unlocked, g_object_unref);
    if (count < 1 || error.error) return {status::interactionNotAllowed, {}};
    // The item objects found before still say locked; read from ones found now.
    ItemList again;
    if (auto searched = search(bounded, connection, query, again); searched != status::success) return {searched, {}};
    SecretItem* fresh = again.best();
    if (!fresh || secret_item_get_locked(fresh)) return {status::interactionNotAllowed, {}};
    return readSecret(bounded, fresh);
  }

  std::int32_t store(const KeychainItem& item, std::span<const std::uint8_t> data, milliseconds limit) override {
    Bounded bounded(limit);
    Connection connection(bounded);
    if (connection.status != status::success) return connection.status;
    const ItemQuery query(item);
    // Text, not bytes: some providers alter bytes of 128 and above.
    std::string text = base64url::encode(data);
    SecretValue* value = secret_value_new(text.c_str(), static_cast<gssize>(text.size()), "text/plain");
    explicit_bzero(text.data(), text.size());
    const std::string label(item.label.empty() ? item.service : item.label);
    // A collection locked since the probe would make the store prompt; the deadline bounds it.
    GAsyncResult* done = bounded.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
      secret_service_store(connection.service, &query.schema, query.attributes, SECRET_COLLECTION_DEFAULT,
                           label.c_str(), value, cancellable, callback, data);
    });
    secret_value_unref(value);
    if (!done) return status::io;
    ErrorOwner error;
    const gboolean stored = secret_service_store_finish(connection.service, done, error.out());
    g_object_unref(done);
    if (!stored) return statusOf(error);

    // Read back: success only when some unlocked item now holds exactly `data`.
    ItemList found;
    if (auto searched = search(bounded, connection, query, found); searched != status::success) return searched;
    bool held = false;
    for (GList* at = found.items; at && !held; at = at->next) {
      auto* candidate = SECRET_ITEM(at->data);
      if (secret_item_get_locked(candidate)) continue;
      auto back = readSecret(bounded, candidate);
      if (back.status != status::success) return back.status;
      held = sameData(back.data, data);
    }
    return held ? status::success : status::io;
  }

  AllItems lookupAll(const KeychainItem& item, milliseconds limit) override {
    Bounded bounded(limit);
    Connection connection(bounded);
    if (connection.status != status::success) return {connection.status, {}};
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(bounded, connection, query, found); searched != status::success) return {searched, {}};
    AllItems all;
    for (GList* at = found.items; at; at = at->next) {
      auto* candidate = SECRET_ITEM(at->data);
      if (secret_item_get_locked(candidate)) continue;
      auto read = readSecret(bounded, candidate);
      if (read.status != status::success) return {read.status, {}};
      if (std::find(all.data.begin(), all.data.end(), read.data) == all.data.end()) all.data.push_back(std::move(read.data));
    }
    if (all.data.empty()) all.status = found.items ? status::interactionNotAllowed : status::itemNotFound;
    return all;
  }

  std::int32_t removeOthers(const KeychainItem& item, std::span<const std::uint8_t> data, milliseconds limit) override {
    Bounded bounded(limit);
    Connection connection(bounded);
    if (connection.status != status::success) return connection.status;
    const ItemQuery query(item);
    ItemList found;
    if (auto searched = search(bounded, connection, query, found); searched != status::success) return searched;
    for (GList* at = found.items; at; at = at->next) {
      auto* candidate = SECRET_ITEM(at->data);
      if (secret_item_get_locked(candidate)) continue;
      auto read = readSecret(bounded, candidate);
      if (read.status != status::success) return read.status;
      if (sameData(read.data, data)) continue;
      GAsyncResult* done = bounded.run([&](GCancellable* cancellable, GAsyncReadyCallback callback, gpointer user) {
        secret_item_delete(candidate, cancellable, callback, user);
      });
      if (!done) return status::io;
      ErrorOwner error;
      const gboolean deleted = secret_item_delete_finish(candidate, done, error.out());
      g_object_unref(done);
      if (!deleted) return statusOf(error);
    }
    return status::success;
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
