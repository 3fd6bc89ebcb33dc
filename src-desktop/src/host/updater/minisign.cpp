/*
 * Reads minisign public keys and checks minisign signatures with OpenSSL's Ed25519 and
 * BLAKE2b-512. read_public_key takes either the key line's Base64 or the whole key file in Base64
 * and yields the key id and the 32-byte key. verify parses the four-line signature file, checks
 * the algorithm and the key id, verifies the signature over the bytes or over their BLAKE2b
 * digest, then verifies the global signature over that signature and the trusted comment; both
 * must pass.
 */
#include "host/updater/minisign.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.hpp"
#include "os/base64.hpp"

namespace host::updater::minisign {
namespace {

std::unexpected<SignatureError> fail(std::string reason) { return std::unexpected(SignatureError{std::move(reason)}); }

// The lines of a text, a "\r" before each "\n" dropped, without a last empty one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // "a\r\nb\n" gives "a" and "b"; "a\n\nb" keeps the empty middle line; a final newline adds no
  // empty line because the loop ends once the text is used up.
  while (!text.empty()) {
    const auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

bool ed25519_verify(const PublicKey& key, std::string_view message, const std::uint8_t* signature) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!pkey || !context) return false;
  // Ed25519 is verified in one pass over the whole message with no separate digest, hence the null
  // digest and the single DigestVerify call.
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(context.get(), signature, 64, reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

std::optional<std::string> blake2b_512(std::string_view bytes) {
  std::string digest(64, '\0');
  unsigned int length = 0;
  // A digest is answered only when OpenSSL reports success and all 64 bytes were written.
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
                 EVP_blake2b512(), nullptr) != 1 ||
      length != 64)
    return std::nullopt;
  return digest;
}

}  // namespace

std::expected<PublicKey, SignatureError> read_public_key(std::string_view encoded) {
  encoded = base::trim_ascii(encoded);
  std::string key_line(encoded);
  // The whole file in Base64: its last line holds the key.
  if (auto file = os::base64_decode_text(encoded); file && file->find('\n') != std::string::npos) {
    const auto lines = lines_of(*file);
    if (lines.empty()) return fail("the public-key file is empty");
    key_line = std::string(base::trim_ascii(lines.back()));
  }
  const auto raw = os::base64_decode(key_line);
  // 42 bytes are split as the copies below show: two algorithm bytes, an eight-byte key id at
  // offset 2, the 32-byte key at offset 10.
  if (!raw || raw->size() != 42) return fail("the public key is not 42 bytes of Base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the public key is not an Ed25519 key");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<void, SignatureError> verify(const PublicKey& key, std::string_view signature_file,
                                           std::string_view bytes) {
  const auto lines = lines_of(signature_file);
  if (lines.size() < 4) return fail("the signature has fewer than four lines");
  if (!lines[0].starts_with("untrusted comment: ")) return fail("the signature's first line is no comment");
  const auto signature = os::base64_decode(base::trim_ascii(lines[1]));
  // 74 bytes: two algorithm bytes, the eight-byte key id, then the 64-byte signature at offset 10.
  if (!signature || signature->size() != 74) return fail("the signature is not 74 bytes of Base64");
  // "ED" signs the BLAKE2b-512 digest of the bytes, "Ed" the bytes themselves.
  const bool hashed = (*signature)[0] == 'E' && (*signature)[1] == 'D';
  const bool plain = (*signature)[0] == 'E' && (*signature)[1] == 'd';
  if (!hashed && !plain) return fail("the signature's algorithm is unknown");
  if (!std::equal(key.id.begin(), key.id.end(), signature->begin() + 2)) return fail("another key signed it");

  constexpr std::string_view trusted_prefix = "trusted comment: ";
  if (!lines[2].starts_with(trusted_prefix)) return fail("the trusted comment is missing");
  // The comment text is kept after its prefix, untrimmed; only a trailing "\r" was already dropped
  // by lines_of.
  const auto trusted = lines[2].substr(trusted_prefix.size());
  const auto global = os::base64_decode(base::trim_ascii(lines[3]));
  if (!global || global->size() != 64) return fail("the global signature is not 64 bytes of Base64");

  std::optional<std::string> digest;
  if (hashed) {
    digest = blake2b_512(bytes);
    if (!digest) return fail("the digest could not be made");
  }
  if (!ed25519_verify(key, hashed ? std::string_view(*digest) : bytes, signature->data() + 10))
    return fail("the signature does not match");
  // The global signature covers the 64 signature bytes followed by the trusted comment, so the
  // comment cannot be changed without failing this second check.
  std::string signed_comment(reinterpret_cast<const char*>(signature->data() + 10), 64);
  signed_comment += trusted;
  if (!ed25519_verify(key, signed_comment, global->data())) return fail("the trusted comment does not match");
  return {};
}

}  // namespace host::updater::minisign
