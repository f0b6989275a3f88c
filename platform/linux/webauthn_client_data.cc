#include <cstdio>

#include "common/base64url.h"
#include "platform/passkey_provider.h"

namespace vondrel::platform {
namespace {

// A JSON string as browsers serialise collected client data: only the quotation mark, the
// reverse solidus and control characters are escaped.
void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[7];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string webauthnClientDataJson(std::string_view relyingPartyId, std::span<const std::uint8_t> challenge) {
  std::string json = R"({"type":"webauthn.get","challenge":)";
  appendJsonString(json, base64url::encode(challenge));
  json += R"(,"origin":)";
  appendJsonString(json, std::string("https://").append(relyingPartyId));
  json += R"(,"crossOrigin":false})";
  return json;
}

}  // namespace vondrel::platform
