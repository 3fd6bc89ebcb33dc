#pragma once

// Update signatures: minisign's Ed25519 signatures, checked with OpenSSL against the build's public
// key before a downloaded package is kept.
//
// The public key is given as the build carries it, Base64 of the whole public-key file (its
// untrusted comment line, then the Base64 of "Ed", the 8-byte key id and the 32-byte key). A
// signature file has four lines: an untrusted comment, the Base64 of the algorithm ("Ed" signs the
// bytes themselves, "ED" their BLAKE2b-512 digest), the key id and the 64-byte signature, the
// trusted comment, and the Base64 of the global signature over the signature and the trusted
// comment's text. Both signatures must hold and the key ids match; an edited trusted comment
// therefore fails as surely as a changed byte of the package.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace host::updater::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> id{};
  std::array<std::uint8_t, 32> key{};
};

// What is wrong; for the tests and the developer, never shown to the user.
struct SignatureError {
  std::string reason;
};

// From the Base64 text of a public-key file; its bare second line is accepted too.
std::expected<PublicKey, SignatureError> read_public_key(std::string_view encoded);

// Checks `bytes` against the text of a signature file.
std::expected<void, SignatureError> verify(const PublicKey& key, std::string_view signature_file,
                                           std::string_view bytes);

}  // namespace host::updater::minisign
