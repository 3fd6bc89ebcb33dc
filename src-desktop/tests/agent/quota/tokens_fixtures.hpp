#pragma once

// What the token tests share: tokens with chosen claims, the proof-key check a provider makes, and a
// fixed "now".

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "agent/quota/utc_time.hpp"
#include "os/base64.hpp"

namespace agent::quota::token_fixtures {

inline std::string base64url(std::string_view bytes) {
  std::string text = os::base64_encode(bytes);
  while (text.ends_with('=')) text.pop_back();
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// A token whose payload carries these claims (the signature is never checked).
inline std::string jwt(std::string_view claims) {
  return base64url(R"({"alg":"RS256"})") + "." + base64url(claims) + ".c2ln";
}

// What a provider computes from the verifier it is sent, to compare with the challenge it was shown.
inline std::string provider_challenge(std::string_view verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &length, EVP_sha256(), nullptr);
  return base64url(std::string_view(reinterpret_cast<const char*>(digest), length));
}

inline boost::json::value json(std::string_view text) { return boost::json::parse(text); }

inline constexpr UtcTime noon{1'714'564'800, 0};  // 2024-05-01T12:00:00Z

}  // namespace agent::quota::token_fixtures
