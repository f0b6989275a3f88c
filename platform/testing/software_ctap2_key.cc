/*
 * Plays the key's side of CTAP2 underneath libfido2. libfido2 opens a key by its path through the
 * registry; transmit() then stores one CBOR request, and receive() works out its answer on the
 * calling thread. When the wait for a touch runs out, the request stays stored and the next
 * receive() handles it again from the start. `mutex_` is held while a request is handled and
 * released only during waits, which lets cancels, touches and unplugging in from other threads.
 * clientPin() issues the token that assertion() later checks.
 */
#include "platform/testing/software_ctap2_key.h"

#include <cbor.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "passkey_provider_fido2.h"

namespace vondrel::platform::testing {
namespace {

// CTAPHID commands as libfido2 names them to a transport.
constexpr std::uint8_t hidInit = 0x06;
constexpr std::uint8_t hidCbor = 0x10;
constexpr std::uint8_t hidCancel = 0x11;

// CTAP2 status codes.
constexpr std::uint8_t ok = 0x00;
constexpr std::uint8_t invalidCommand = 0x01;
constexpr std::uint8_t invalidParameter = 0x02;
constexpr std::uint8_t invalidCbor = 0x12;
constexpr std::uint8_t unsupportedOption = 0x2B;
constexpr std::uint8_t operationDenied = 0x27;
constexpr std::uint8_t keepaliveCancel = 0x2D;
constexpr std::uint8_t noCredentials = 0x2E;
constexpr std::uint8_t pinInvalid = 0x31;
constexpr std::uint8_t pinBlocked = 0x32;
constexpr std::uint8_t pinAuthInvalid = 0x33;
constexpr std::uint8_t pinAuthBlocked = 0x34;
constexpr std::uint8_t pinNotSet = 0x35;
constexpr std::uint8_t missingParameter = 0x14;
constexpr std::uint8_t puatRequired = 0x36;

// A correct PIN resets the count to this value, even when the setup started with another one.
constexpr int maxPinRetries = 8;

using Item = std::unique_ptr<cbor_item_t, void (*)(cbor_item_t*)>;
// Takes over the caller's reference and drops it at the end, which also frees nested items that
// nothing else refers to. Null is accepted, so the result of cbor_load can be wrapped before it is
// checked.
Item own(cbor_item_t* item) {
  return Item(item, [](cbor_item_t* i) {
    if (i != nullptr) cbor_decref(&i);
  });
}

Bytes sha256(std::span<const std::uint8_t> data) {
  Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), digest.data());
  return digest;
}

Bytes hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Bytes out(32);
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &size);
  return out;
}

// HKDF-SHA-256 with a salt of 32 zero bytes and one block of output.
Bytes hkdf(std::span<const std::uint8_t> secret, std::string_view info) {
  const Bytes salt(32, 0);
  const Bytes prk = hmacSha256(salt, secret);
  Bytes block(info.begin(), info.end());
  // The counter byte of the first HKDF-Expand block. One block gives 32 bytes, all that either key
  // needs, so no second round follows.
  block.push_back(0x01);
  return hmacSha256(prk, block);
}

std::optional<Bytes> aes256Cbc(bool encrypt, std::span<const std::uint8_t> key, std::span<const std::uint8_t> iv,
                               std::span<const std::uint8_t> data) {
  // Padding is switched off below, so the data has to be whole 16-byte blocks already.
  if (data.size() % 16 != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // OpenSSL may ask for up to one block more than the input; the real length is set at the end.
  Bytes out(data.size() + 16);
  int written = 0;
  int final = 0;
  if (!context || EVP_CipherInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1 ||
      EVP_CipherUpdate(context.get(), out.data(), &written, data.data(), static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(context.get(), out.data() + written, &final) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + final));
  return out;
}

// The shared secret of a PIN protocol: protocol 1 the SHA-256 of the ECDH x coordinate, protocol
// 2 an HMAC key and an AES key derived from it.
struct SharedSecret {
  int protocol = 0;
  Bytes hmacKey;
  Bytes aesKey;

  std::optional<Bytes> decrypt(std::span<const std::uint8_t> data) const {
    // Protocol 1 uses a zero IV and sends none. In protocol 2 the first 16 bytes are the IV, so an
    // encrypted 16-byte PIN hash arrives as 32 bytes.
    if (protocol == 1) return aes256Cbc(false, aesKey, Bytes(16, 0), data);
    if (data.size() < 16) return std::nullopt;
    return aes256Cbc(false, aesKey, data.first(16), data.subspan(16));
  }
  std::optional<Bytes> encrypt(std::span<const std::uint8_t> data) const {
    if (protocol == 1) return aes256Cbc(true, aesKey, Bytes(16, 0), data);
    // A fresh IV goes in front of the ciphertext, where decrypt() on the other side looks for it.
    // A 32-byte token becomes 48 bytes in protocol 2 and stays 32 in protocol 1.
    Bytes iv(16);
    RAND_bytes(iv.data(), static_cast<int>(iv.size()));
    auto body = aes256Cbc(true, aesKey, iv, data);
    if (!body) return std::nullopt;
    iv.insert(iv.end(), body->begin(), body->end());
    return iv;
  }
};

// authenticate(key, message) of a PIN protocol: HMAC-SHA-256, cut to 16 bytes in protocol 1.
Bytes authenticate(int protocol, std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
  Bytes mac = hmacSha256(key, message);
  if (protocol == 1) mac.resize(16);
  return mac;
}

// Looks up an integer key and gives a borrowed pointer that lives as long as the map. Null or
// something other than a map gives null, so lookups can be nested without checks between them.
// With duplicate keys the first one wins.
const cbor_item_t* member(const cbor_item_t* map, int key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* k = pairs[i].key;
    if (cbor_isa_uint(k) && static_cast<int>(cbor_get_int(k)) == key) return pairs[i].value;
    // CBOR stores a negative integer n as -1 - n: the COSE key -2 is held as 1, and -1 - 1 gives
    // -2 again.
    if (cbor_isa_negint(k) && -1 - static_cast<int>(cbor_get_int(k)) == key) return pairs[i].value;
  }
  return nullptr;
}
// The same for text keys, such as "id" in an allow list entry. libcbor strings carry a length and
// no terminator, hence the string_view.
const cbor_item_t* member(const cbor_item_t* map, std::string_view key) {
  if (map == nullptr || !cbor_isa_map(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    const cbor_item_t* k = pairs[i].key;
    if (cbor_isa_string(k) &&
        std::string_view(reinterpret_cast<const char*>(cbor_string_handle(k)), cbor_string_length(k)) == key) {
      return pairs[i].value;
    }
  }
  return nullptr;
}
std::optional<Bytes> bytesOf(const cbor_item_t* item) {
  // An indefinite-length string is kept as separate chunks, so it has no single buffer to copy
  // from and is refused.
  if (item == nullptr || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return std::nullopt;
  return Bytes(cbor_bytestring_handle(item), cbor_bytestring_handle(item) + cbor_bytestring_length(item));
}
std::optional<std::int64_t> intOf(const cbor_item_t* item) {
  if (item == nullptr) return std::nullopt;
  if (cbor_isa_uint(item)) return static_cast<std::int64_t>(cbor_get_int(item));
  if (cbor_isa_negint(item)) return -1 - static_cast<std::int64_t>(cbor_get_int(item));
  return std::nullopt;
}
// Nothing means absent or not a boolean, which lets the caller choose the default with value_or().
std::optional<bool> boolOf(const cbor_item_t* item) {
  if (item == nullptr || !cbor_is_bool(item)) return std::nullopt;
  return cbor_get_bool(item);
}

// The map takes its own references, and cbor_move gives up the caller's, which leaves the map as
// the only owner. Pass freshly built items, and do not release them afterwards.
void add(cbor_item_t* map, cbor_item_t* key, cbor_item_t* value) {
  cbor_map_add(map, cbor_pair{cbor_move(key), cbor_move(value)});
}
// Also used for negative values: -3 is encoded as negative integer 2, and the algorithm -25 as 24.
cbor_item_t* intKey(int key) {
  return key >= 0 ? cbor_build_uint8(static_cast<std::uint8_t>(key)) : cbor_build_negint8(static_cast<std::uint8_t>(-1 - key));
}

// A CTAP2 answer is the status byte followed by the CBOR map; a null map gives the status alone.
Bytes reply(std::uint8_t status, const cbor_item_t* map) {
  Bytes out{status};
  if (map == nullptr) return out;
  unsigned char* buffer = nullptr;
  std::size_t size = 0;
  const std::size_t written = cbor_serialize_alloc(map, &buffer, &size);
  out.insert(out.end(), buffer, buffer + written);
  // cbor_serialize_alloc leaves the buffer to its caller.
  std::free(buffer);
  return out;
}

// The x and y coordinates of a P-256 public key.
std::optional<std::pair<Bytes, Bytes>> coordinates(EVP_PKEY* key) {
  unsigned char point[65];
  std::size_t size = 0;
  // An uncompressed point is 0x04, 32 bytes of x and 32 of y, 65 in all. Another size means
  // another form, which could not be split at these offsets.
  if (EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size) != 1 || size != 65) {
    return std::nullopt;
  }
  return std::pair{Bytes(point + 1, point + 33), Bytes(point + 33, point + 65)};
}

// Puts the 0x04 prefix back in front of the coordinates and has OpenSSL build a key from the
// point. The caller owns the result; it is null when the bytes are not a point on P-256.
EVP_PKEY* publicKeyOf(const Bytes& x, const Bytes& y) {
  Bytes point{0x04};
  point.insert(point.end(), x.begin(), x.end());
  point.insert(point.end(), y.begin(), y.end());
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
                                                                       EVP_PKEY_CTX_free);
  EVP_PKEY* key = nullptr;
  if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    return nullptr;
  }
  return key;
}

// The derived secret is the bare x coordinate of the shared point, with no key derivation applied.
// The PIN protocols hash it themselves, so clientPin() does that next.
std::optional<Bytes> ecdhX(EVP_PKEY* own, EVP_PKEY* peer) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(own, nullptr), EVP_PKEY_CTX_free);
  std::size_t size = 0;
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer) != 1 ||
      EVP_PKEY_derive(context.get(), nullptr, &size) != 1) {
    return std::nullopt;
  }
  Bytes secret(size);
  if (EVP_PKEY_derive(context.get(), secret.data(), &size) != 1) return std::nullopt;
  secret.resize(size);
  return secret;
}

std::optional<Bytes> signEs256(const std::string& pem, std::span<const std::uint8_t> message) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  if (!key || !context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, message.data(), message.size()) != 1) {
    return std::nullopt;
  }
  Bytes signature(size);
  if (EVP_DigestSign(context.get(), signature.data(), &size, message.data(), message.size()) != 1) return std::nullopt;
  signature.resize(size);
  return signature;
}

// The keys of this process by path, for libfido2's open function. Never destroyed, so that a key
// that lives until the process exits can still leave it.
std::mutex registryMutex;
std::map<std::string, SoftwareCtap2Key*>& registry() {
  static auto* keys = new std::map<std::string, SoftwareCtap2Key*>;
  return *keys;
}

// The handle is the key itself and is not owned by libfido2, so a key must outlive the devices
// opened on it. Null makes the open fail, as for a path that does not exist.
void* openKey(const char* path) {
  std::lock_guard lock(registryMutex);
  const auto it = registry().find(path);
  return it == registry().end() ? nullptr : it->second;
}
// Nothing to release, since opening allocated nothing.
void closeKey(void*) {}
// libfido2 insists on read and write functions even when a transport is set. The messages go
// through the transport, so these two just fail.
int noRead(void*, unsigned char*, std::size_t, int) { return -1; }
int noWrite(void*, const unsigned char*, std::size_t) { return -1; }
int sendToKey(fido_dev_t* device, std::uint8_t command, const unsigned char* data, std::size_t size) {
  return static_cast<SoftwareCtap2Key*>(fido_dev_io_handle(device))->transmit(command, data, size);
}
int receiveFromKey(fido_dev_t* device, std::uint8_t command, unsigned char* out, std::size_t capacity, int ms) {
  return static_cast<SoftwareCtap2Key*>(fido_dev_io_handle(device))->receive(command, out, capacity, ms);
}
const fido_dev_io_t keyIo{openKey, closeKey, noRead, noWrite};
// The order matters: the structure takes the receive function first, then the send function.
const fido_dev_transport_t keyTransport{receiveFromKey, sendToKey};

}  // namespace

SoftwareCtap2Key::SoftwareCtap2Key(SoftwareKeySetup setup)
    : setup_(std::move(setup)), agreementKey_(nullptr, EVP_PKEY_free) {
  newKeyAgreement();
  std::lock_guard lock(registryMutex);
  // Registered last, once the key can answer. A second key of the same name would take over this
  // entry, so names must be unique.
  registry()[path()] = this;
}

SoftwareCtap2Key::~SoftwareCtap2Key() {
  std::lock_guard lock(registryMutex);
  registry().erase(path());
}

// Replaces and frees the previous key pair. Except in the constructor, the caller must hold
// `mutex_`.
void SoftwareCtap2Key::newKeyAgreement() { agreementKey_.reset(EVP_EC_gen("P-256")); }

// The retry count survives, as it does on a real key that loses power. Clearing the token makes
// parameters computed with it fail with pinAuthInvalid. `unplugged_` is left alone, so this does
// not bring back a key removed by unplug().
void SoftwareCtap2Key::reinsert() {
  std::lock_guard lock(mutex_);
  consecutiveWrong_ = 0;
  pinToken_.clear();
  newKeyAgreement();
}

void SoftwareCtap2Key::setTouch(std::chrono::milliseconds after, bool never) {
  std::lock_guard lock(mutex_);
  setup_.touchAfter = after;
  setup_.neverTouched = never;
  // Wakes a waiting request, which then works out its touch time again from the new values, still
  // counted from its arrival.
  changed_.notify_all();
}

void SoftwareCtap2Key::unplug() {
  std::lock_guard lock(mutex_);
  unplugged_ = true;
  // Ends the wait of a silent key in receive().
  changed_.notify_all();
}
bool SoftwareCtap2Key::unplugged() const {
  std::lock_guard lock(mutex_);
  return unplugged_;
}
int SoftwareCtap2Key::failedCallsUnplugged() const {
  std::lock_guard lock(mutex_);
  return failedCallsUnplugged_;
}

int SoftwareCtap2Key::pinRetries() const {
  std::lock_guard lock(mutex_);
  return setup_.pinRetries;
}
int SoftwareCtap2Key::cancels() const {
  std::lock_guard lock(mutex_);
  return cancels_;
}
int SoftwareCtap2Key::assertionsSigned() const {
  std::lock_guard lock(mutex_);
  return assertionsSigned_;
}
bool SoftwareCtap2Key::lastAssertionVerified() const {
  std::lock_guard lock(mutex_);
  return lastVerified_;
}

int SoftwareCtap2Key::transmit(std::uint8_t command, const unsigned char* data, std::size_t size) {
  std::lock_guard lock(mutex_);
  if (unplugged_) {
    ++failedCallsUnplugged_;
    return -1;
  }
  if (command == hidCancel) {
    // receive() empties `request_` once it has answered, so a cancel that comes too late is
    // accepted but neither counted nor remembered.
    if (!request_.empty()) {
      cancelRequested_ = true;
      ++cancels_;
    }
    changed_.notify_all();
    return 0;
  }
  if (command == hidInit) {
    // Kept for receive(), which must send the same nonce back.
    initNonce_.assign(data, data + size);
    return static_cast<int>(size);
  }
  if (command != hidCbor) return -1;
  request_.assign(data, data + size);
  // The touch delay counts from here, however many receive() calls follow. A cancel meant for the
  // previous request is dropped so that it cannot end this one.
  requestAt_ = Clock::now();
  cancelRequested_ = false;
  return static_cast<int>(size);
}

int SoftwareCtap2Key::receive(std::uint8_t command, unsigned char* out, std::size_t capacity, int ms) {
  std::unique_lock lock(mutex_);
  if (unplugged_) {
    ++failedCallsUnplugged_;
    return -1;
  }
  if (setup_.silent) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    const auto gone = [this] { return unplugged_; };
    // A negative `ms` means no time limit, so only unplugging ends the wait.
    if (ms < 0) {
      changed_.wait(lock, gone);
    } else {
      changed_.wait_until(lock, until, gone);
    }
    return -1;
  }
  Bytes answered;
  if (command == hidInit) {
    // libfido2 compares the echoed nonce with the one it sent and refuses the device if they
    // differ. With the usual 8-byte nonce the reply is 8 + 4 + 5 = 17 bytes.
    answered = initNonce_;
    answered.insert(answered.end(), {1, 2, 3, 4});        // channel
    answered.insert(answered.end(), {2, 5, 0, 0, 0x04});  // protocol, version, CBOR capable
  } else if (command == hidCbor) {
    if (request_.empty()) return -1;
    bool timedOut = false;
    answered = answer(lock, ms, &timedOut);
    if (timedOut) return -1;  // still waiting for a touch: the request stays open
    request_.clear();
  } else {
    return -1;
  }
  // An answer that does not fit is an error rather than being cut, since half a CBOR map could not
  // be parsed.
  if (answered.size() > capacity) return -1;
  std::memcpy(out, answered.data(), answered.size());
  return static_cast<int>(answered.size());
}

Bytes SoftwareCtap2Key::answer(std::unique_lock<std::mutex>& lock, int ms, bool* timedOut) {
  // A copy, because the handlers release the lock while waiting for a touch, and transmit() may
  // replace `request_` meanwhile. receive() has made sure that it is not empty. After a timeout
  // the handler runs again from its start, so a handler that waits must change no lasting state
  // before the touch.
  const Bytes request = request_;
  switch (request[0]) {
    case 0x04:
      return info();
    case 0x06:
      return clientPin(request);
    case 0x01:
      return probe(request, lock, ms, timedOut);
    case 0x02:
      return assertion(request, lock, ms, timedOut);
    default:
      return {invalidCommand};
  }
}

std::optional<std::uint8_t> SoftwareCtap2Key::waitForTouch(std::unique_lock<std::mutex>& lock, int ms) {
  const auto until = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // Tested before the touch, so a cancel wins when both are due. It is used up here.
    if (cancelRequested_) {
      cancelRequested_ = false;
      return keepaliveCancel;
    }
    // With a delay of 300 ms and calls of 200 ms each, the first call gives nothing and the second
    // is touched after about 100 ms more.
    const auto touchAt = requestAt_ + setup_.touchAfter;
    if (!setup_.neverTouched && Clock::now() >= touchAt) return ok;
    const auto wake = setup_.neverTouched ? until : std::min(until, touchAt);
    // Comes after the touch test, so a call with `ms` of 0 still sees a touch that is already due.
    if (Clock::now() >= until) return std::nullopt;
    // With neither a limit nor a touch ahead, only a notification can end the wait, so it is
    // untimed. The loop checks everything again after each wake.
    if (wake == Clock::time_point::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, wake);
    }
  }
}

Bytes SoftwareCtap2Key::info() const {
  // Six is only the room reserved. The map is serialized with the entries actually added, so
  // optional ones can be left out.
  auto map = own(cbor_new_definite_map(6));
  auto versions = cbor_new_definite_array(1);
  cbor_array_push(versions, cbor_move(cbor_build_string("FIDO_2_0")));
  add(map.get(), cbor_build_uint8(1), versions);
  auto extensions = cbor_new_definite_array(1);
  cbor_array_push(extensions, cbor_move(cbor_build_string("credProtect")));
  add(map.get(), cbor_build_uint8(2), extensions);
  const std::uint8_t aaguid[16] = {};
  add(map.get(), cbor_build_uint8(3), cbor_build_bytestring(aaguid, sizeof aaguid));
  auto options = cbor_new_definite_map(3);
  add(options, cbor_build_string("rk"), cbor_build_bool(true));
  add(options, cbor_build_string("up"), cbor_build_bool(true));
  // The option has three states: absent when the key has no clientPIN, false when no PIN is set,
  // and true when one is.
  if (!setup_.pinProtocols.empty()) add(options, cbor_build_string("clientPin"), cbor_build_bool(setup_.pin.has_value()));
  add(map.get(), cbor_build_uint8(4), options);
  if (!setup_.pinProtocols.empty()) {
    auto protocols = cbor_new_definite_array(setup_.pinProtocols.size());
    for (const int protocol : setup_.pinProtocols) {
      cbor_array_push(protocols, cbor_move(cbor_build_uint8(static_cast<std::uint8_t>(protocol))));
    }
    add(map.get(), cbor_build_uint8(6), protocols);
  }
  return reply(ok, map.get());
}

Bytes SoftwareCtap2Key::clientPin(const Bytes& request) {
  cbor_load_result loaded{};
  // The first byte is the command; the CBOR map follows it.
  auto parsed = own(cbor_load(request.data() + 1, request.size() - 1, &loaded));
  if (!parsed || !cbor_isa_map(parsed.get())) return {invalidCbor};
  const auto protocol = intOf(member(parsed.get(), 1));
  const auto subCommand = intOf(member(parsed.get(), 2));
  if (!protocol || !subCommand) return {missingParameter};
  // Only protocols claimed in getInfo are accepted, so with an empty list every subcommand ends
  // here.
  if (std::find(setup_.pinProtocols.begin(), setup_.pinProtocols.end(), *protocol) == setup_.pinProtocols.end()) {
    return {invalidParameter};
  }

  if (*subCommand == 0x01) {  // getPinRetries
    auto map = own(cbor_new_definite_map(1));
    add(map.get(), cbor_build_uint8(3), cbor_build_uint8(static_cast<std::uint8_t>(setup_.pinRetries)));
    return reply(ok, map.get());
  }
  if (*subCommand == 0x02) {  // getKeyAgreement
    const auto xy = coordinates(agreementKey_.get());
    if (!xy) return {0x7F};
    auto cose = cbor_new_definite_map(5);
    add(cose, intKey(1), cbor_build_uint8(2));    // EC2
    add(cose, intKey(3), intKey(-25));            // ECDH-ES + HKDF-256
    add(cose, intKey(-1), cbor_build_uint8(1));   // P-256
    add(cose, intKey(-2), cbor_build_bytestring(xy->first.data(), xy->first.size()));
    add(cose, intKey(-3), cbor_build_bytestring(xy->second.data(), xy->second.size()));
    auto map = own(cbor_new_definite_map(1));
    add(map.get(), cbor_build_uint8(1), cose);
    return reply(ok, map.get());
  }
  if (*subCommand != 0x05 && *subCommand != 0x09) return {invalidParameter};  // getPinToken (with permissions)

  if (!setup_.pin) return {pinNotSet};
  // These refusals come before the count goes down, so an attempt on a blocked key costs no retry.
  // A count of zero is tested first because reinserting does not lift it.
  if (setup_.pinRetries == 0) return {pinBlocked};
  if (consecutiveWrong_ >= 3) return {pinAuthBlocked};
  const cbor_item_t* platformKey = member(parsed.get(), 3);
  const auto x = bytesOf(member(platformKey, -2));
  const auto y = bytesOf(member(platformKey, -3));
  const auto pinHashEnc = bytesOf(member(parsed.get(), 6));
  if (!x || !y || !pinHashEnc) return {missingParameter};
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> peer(publicKeyOf(*x, *y), EVP_PKEY_free);
  const auto z = peer ? ecdhX(agreementKey_.get(), peer.get()) : std::nullopt;
  if (!z) return {invalidParameter};
  SharedSecret shared;
  shared.protocol = static_cast<int>(*protocol);
  if (shared.protocol == 1) {
    // Protocol 1 uses the one hash for both purposes, while protocol 2 derives two separate keys.
    shared.aesKey = shared.hmacKey = sha256(*z);
  } else {
    shared.hmacKey = hkdf(*z, "CTAP2 HMAC key");
    shared.aesKey = hkdf(*z, "CTAP2 AES key");
  }

  // Counted before the comparison, and given back only for a correct PIN. Starting from 8, three
  // wrong PINs leave 7, 6 and 5, and the third answers pinAuthBlocked. After reinserting, the next
  // three leave 4, 3 and 2; after another reinsertion 1 and then 0, which answers pinBlocked.
  --setup_.pinRetries;
  const auto pinHash = shared.decrypt(*pinHashEnc);
  Bytes expected = sha256(std::span(reinterpret_cast<const std::uint8_t*>(setup_.pin->data()), setup_.pin->size()));
  // The platform sends only the first 16 bytes of the PIN's SHA-256.
  expected.resize(16);
  // A hash that cannot be decrypted counts as a wrong PIN.
  if (!pinHash || *pinHash != expected) {
    // The platform has to fetch the new public key before it tries again; a hash encrypted for the
    // old one would no longer match.
    newKeyAgreement();
    ++consecutiveWrong_;
    if (setup_.pinRetries == 0) return {pinBlocked};
    if (consecutiveWrong_ >= 3) return {pinAuthBlocked};
    return {pinInvalid};
  }
  setup_.pinRetries = maxPinRetries;
  consecutiveWrong_ = 0;
  // The new token replaces the earlier one, so authentication parameters made with that stop
  // working. Its protocol is remembered because assertion() accepts it under that protocol only.
  pinToken_.assign(32, 0);
  RAND_bytes(pinToken_.data(), static_cast<int>(pinToken_.size()));
  pinTokenProtocol_ = shared.protocol;
  const auto encrypted = shared.encrypt(pinToken_);
  if (!encrypted) return {0x7F};
  auto map = own(cbor_new_definite_map(1));
  add(map.get(), cbor_build_uint8(2), cbor_build_bytestring(encrypted->data(), encrypted->size()));
  return reply(ok, map.get());
}

// libfido2's touch probe: a makeCredential for a dummy relying party with an empty PIN
// parameter, which a key answers after the touch with "PIN invalid" or "PIN not set".
Bytes SoftwareCtap2Key::probe(const Bytes& request, std::unique_lock<std::mutex>& lock, int ms, bool* timedOut) {
  cbor_load_result loaded{};
  auto parsed = own(cbor_load(request.data() + 1, request.size() - 1, &loaded));
  if (!parsed || !cbor_isa_map(parsed.get())) return {invalidCbor};
  // Comes before the wait, so the refusal needs no touch.
  if (setup_.refusesProbe) return {operationDenied};
  const auto touched = waitForTouch(lock, ms);
  // receive() turns this into a failed read and keeps the request open; the empty answer is not
  // sent.
  if (!touched) {
    *timedOut = true;
    return {};
  }
  if (*touched != ok) return {*touched};
  const auto pinAuth = bytesOf(member(parsed.get(), 8));
  if (pinAuth && pinAuth->empty()) return {setup_.pin ? pinInvalid : pinNotSet};
  return {unsupportedOption};  // this key makes no credentials
}

Bytes SoftwareCtap2Key::assertion(const Bytes& request, std::unique_lock<std::mutex>& lock, int ms, bool* timedOut) {
  cbor_load_result loaded{};
  auto parsed = own(cbor_load(request.data() + 1, request.size() - 1, &loaded));
  if (!parsed || !cbor_isa_map(parsed.get())) return {invalidCbor};
  const cbor_item_t* rpItem = member(parsed.get(), 1);
  if (rpItem == nullptr || !cbor_isa_string(rpItem)) return {missingParameter};
  const std::string relyingParty(reinterpret_cast<const char*>(cbor_string_handle(rpItem)), cbor_string_length(rpItem));
  const auto clientDataHash = bytesOf(member(parsed.get(), 2));
  if (!clientDataHash) return {missingParameter};

  bool verified = false;
  // The parameter proves knowledge of the PIN token: it must equal the HMAC of the client data
  // hash under that token, 16 bytes long in protocol 1 and 32 in protocol 2. Without it the
  // request goes on unverified.
  if (const auto pinUvAuthParam = bytesOf(member(parsed.get(), 6))) {
    const auto protocol = intOf(member(parsed.get(), 7));
    if (!protocol) return {missingParameter};
    // The token is empty until a PIN has been accepted, and again after reinsert().
    if (pinToken_.empty() || *protocol != pinTokenProtocol_ ||
        authenticate(pinTokenProtocol_, pinToken_, *clientDataHash) != *pinUvAuthParam) {
      return {pinAuthInvalid};
    }
    verified = true;
  }
  const cbor_item_t* options = member(parsed.get(), 5);
  if (boolOf(member(options, "uv")).value_or(false)) return {unsupportedOption};  // no built-in verification
  // With "up" false the request is answered without a touch and the user-present flag stays clear.
  // Presence is required when the option is missing.
  const bool presence = boolOf(member(options, "up")).value_or(true);
  // Tested before the credential search, so such a key gives this answer even when it has nothing
  // for the relying party.
  if (setup_.alwaysUv && !verified) return {puatRequired};

  SoftwareKeyCredential* chosen = nullptr;
  // With an allow list its order decides, and a credential of protection level 2 is found without
  // verification while level 3 is not. An empty array still counts as a list and so matches
  // nothing.
  if (const cbor_item_t* allowList = member(parsed.get(), 3); allowList != nullptr && cbor_isa_array(allowList)) {
    for (std::size_t i = 0; i < cbor_array_size(allowList) && chosen == nullptr; ++i) {
      const auto id = bytesOf(member(cbor_array_handle(allowList)[i], "id"));
      for (SoftwareKeyCredential& credential : setup_.credentials) {
        if (id && credential.id == *id && credential.relyingPartyId == relyingParty &&
            (credential.credProtect < 3 || verified)) {
          chosen = &credential;
          break;
        }
      }
    }
  } else {
    for (SoftwareKeyCredential& credential : setup_.credentials) {
      // Without an allow list level 2 needs verification as well. The first match in setup order
      // is used, and the answer does not say that there may be more.
      if (credential.relyingPartyId == relyingParty && (credential.credProtect < 2 || verified)) {
        chosen = &credential;
        break;
      }
    }
  }
  // Answered at once, without asking for a touch.
  if (chosen == nullptr) return {noCredentials};

  // The wait releases the lock, but `chosen` stays valid because the credential list is not
  // changed after construction.
  if (presence) {
    const auto touched = waitForTouch(lock, ms);
    if (!touched) {
      *timedOut = true;
      return {};
    }
    if (*touched != ok) return {*touched};
  }

  SoftwareKeyCredential& credential = *chosen;
  // Raised only past the touch, so repeated receive() calls for one request count once. A
  // credential starting at 0 reports 1 in its first assertion.
  ++credential.signCount;
  Bytes authenticatorData = sha256(std::span(reinterpret_cast<const std::uint8_t*>(relyingParty.data()), relyingParty.size()));
  // Touched and verified gives 0x05, touched alone 0x01, and verified without a touch 0x04.
  authenticatorData.push_back(static_cast<std::uint8_t>((presence ? 0x01 : 0) | (verified ? 0x04 : 0)));
  for (int shift = 24; shift >= 0; shift -= 8) authenticatorData.push_back(static_cast<std::uint8_t>(credential.signCount >> shift));
  Bytes signedData = authenticatorData;
  // The signature covers the 37 bytes of authenticator data followed by the client data hash, in
  // that order.
  signedData.insert(signedData.end(), clientDataHash->begin(), clientDataHash->end());
  const auto signature = signEs256(credential.privateKeyPem, signedData);
  if (!signature) return {0x7F};
  ++assertionsSigned_;
  lastVerified_ = verified;

  // The keys are those of the CTAP2 answer: 1 the credential, 2 the authenticator data, 3 the
  // signature and 4 the user. The last is left out when there is no user handle.
  auto map = own(cbor_new_definite_map(4));
  auto descriptor = cbor_new_definite_map(2);
  add(descriptor, cbor_build_string("id"), cbor_build_bytestring(credential.id.data(), credential.id.size()));
  add(descriptor, cbor_build_string("type"), cbor_build_string("public-key"));
  add(map.get(), cbor_build_uint8(1), descriptor);
  add(map.get(), cbor_build_uint8(2), cbor_build_bytestring(authenticatorData.data(), authenticatorData.size()));
  add(map.get(), cbor_build_uint8(3), cbor_build_bytestring(signature->data(), signature->size()));
  if (!credential.userHandle.empty()) {
    auto user = cbor_new_definite_map(1);
    add(user, cbor_build_string("id"), cbor_build_bytestring(credential.userHandle.data(), credential.userHandle.size()));
    add(map.get(), cbor_build_uint8(4), user);
  }
  return reply(ok, map.get());
}

int attachSoftwareKeys(std::span<SoftwareCtap2Key* const> keys, fido_dev_info_t* list, std::size_t capacity,
                       std::size_t* found) {
  *found = 0;
  for (SoftwareCtap2Key* key : keys) {
    // Keys beyond the capacity are dropped without an error.
    if (*found == capacity) break;
    // Skipped keys leave no gap, because entries are placed by `*found` and not by position in
    // `keys`.
    if (key->unplugged()) continue;
    const std::string path = key->path();
    // libfido2 copies the strings, so the local path may go away after the call.
    if (fido_dev_info_set(list, *found, path.c_str(), "Vondrel", key->name().c_str(), &keyIo, &keyTransport) != FIDO_OK) {
      return FIDO_ERR_INTERNAL;
    }
    ++*found;
  }
  return FIDO_OK;
}

std::unique_ptr<PasskeyProvider> createProviderWithSoftwareKeys(std::function<std::vector<SoftwareCtap2Key*>()> keys,
                                                                std::chrono::milliseconds touchTimeout,
                                                                std::chrono::milliseconds pinTimeout,
                                                                std::shared_ptr<PinPrompt> pinPrompt) {
  Fido2Options options;
  options.list = [keys = std::move(keys)](fido_dev_info_t* list, std::size_t capacity, std::size_t* found) {
    // Asked again at each look, so a test can change what is attached between requests. The list
    // holds bare pointers, and the keys must stay alive while the provider may use them.
    const auto attached = keys();
    return attachSoftwareKeys(attached, list, capacity, found);
  };
  options.touchTimeout = touchTimeout;
  options.pinTimeout = pinTimeout;
  options.pinPrompt = std::move(pinPrompt);
  return createFido2PasskeyProvider(std::move(options));
}

}  // namespace vondrel::platform::testing
