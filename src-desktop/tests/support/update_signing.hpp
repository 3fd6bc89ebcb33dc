#pragma once

// Update packages signed at test time by the real `minisign`, with the tests' committed key pair
// (tests/support/update_key) or with a key pair made on the spot, and the public key in the form
// the build carries it (Base64 of the whole public-key file).

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "os/base64.hpp"
#include "os/process.hpp"

namespace update_signing {

inline std::string read_text(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The folder of the committed key pair, found above the test binary.
inline std::filesystem::path key_dir() {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path at = fs::read_symlink("/proc/self/exe", ec).parent_path();
  for (; !at.empty() && at != at.root_path(); at = at.parent_path()) {
    const fs::path candidate = at / "tests" / "support" / "update_key";
    if (fs::exists(candidate / "minisign.pub", ec)) return candidate;
  }
  throw std::runtime_error("tests/support/update_key not found above the test binary");
}

struct KeyPair {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  // Base64 of the public-key file, as a build carries its key.
  std::string build_key() const { return os::base64_encode(read_text(public_file)); }
};

inline KeyPair committed_key() { return {key_dir() / "minisign.pub", key_dir() / "minisign.key"}; }

// A new unencrypted key pair in `folder`.
inline KeyPair make_key(const std::filesystem::path& folder) {
  KeyPair pair{folder / "other.pub", folder / "other.key"};
  auto made = os::run_blocking(os::Command("minisign").args(
      {"-G", "-W", "-f", "-p", pair.public_file.string(), "-s", pair.secret_file.string()}));
  if (!made || !made->status.success()) throw std::runtime_error("minisign could not make a key pair");
  return pair;
}

// The text of the signature file of `bytes`; `legacy` signs the bytes themselves ("-l") instead of
// their digest. The package is written to `folder` first.
inline std::string sign(const KeyPair& key, const std::filesystem::path& folder, const std::string& bytes,
                        bool legacy = false) {
  const auto package = folder / "package.bin";
  const auto signature = folder / "package.bin.minisig";
  std::ofstream(package, std::ios::binary) << bytes;
  std::vector<std::string> args{"-S", "-s", key.secret_file.string(), "-m", package.string(), "-x", signature.string()};
  if (legacy) args.push_back("-l");
  auto signed_it = os::run_blocking(os::Command("minisign").args(args));
  if (!signed_it || !signed_it->status.success()) throw std::runtime_error("minisign could not sign");
  return read_text(signature);
}

// Whether the signing tool is there at all.
inline bool available() {
  auto ran = os::run_blocking(os::Command("minisign").arg("-v"));
  return ran.has_value();
}

}  // namespace update_signing
