#pragma once

// The updater facility: the network, the feed, the signature check and the replacement of the
// running executable, behind the calls the update service makes (check, download, install).
//
// The feed is asked with one GET of its address, the placeholders {{target}}, {{arch}} and
// {{current_version}} filled with "linux", the build's processor architecture and the running
// version. 204 means no update; 200 carries {"version", "notes", "url", "signature"}: the newer
// version, its release notes (text or null), the package's address and the package's minisign
// signature file. The package is the new executable itself.
//
// What an update must pass before anything of it is kept:
// - without the build's public key there is no update at all;
// - the feed answers within 1 MiB, the package within 512 MiB; no redirect is followed (a 3xx
//   answer fails), so neither can lead elsewhere;
// - the feed's version is a semantic version above the running one (no downgrade, no repeat);
// - the package's address is https on the feed's own origin;
// - the downloaded bytes verify against the build key before the download answers them.
// An installation writes the package to a new file beside the executable (created exclusively,
// with the executable's mode), flushes it to disk and renames it over the executable in one step:
// whatever fails, the executable stays byte for byte as it was.
//
// Every call blocks its thread: the service runs them on the blocking pool. Failures carry a reason
// for tests and developers; the service only ever records that a step failed.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/client.hpp"

namespace host::updater {

// The processor architecture this program was built for: "x86_64", "aarch64", ...
std::string_view build_arch();

// An update the feed offers.
struct FeedUpdate {
  std::string version;
  std::optional<std::string> notes;
  std::string url;        // the package
  std::string signature;  // the text of its minisign signature file
  std::chrono::milliseconds download_timeout = std::chrono::seconds(600);

  bool operator==(const FeedUpdate&) const = default;
};

struct FacilityError {
  enum class Kind {
    no_key,     // the build has no usable public key
    address,    // the feed address cannot be used
    request,    // no answer, a time-out, an oversize body, a status other than expected
    answer,     // the feed's answer is not an update
    version,    // the offered version is not above the running one
    signature,  // the package does not verify
    install,    // the executable could not be replaced
  };
  Kind kind = Kind::request;
  std::string detail;
};

// The piece of a download just received, and the length the server announced, if any.
using Progress = std::function<void(std::size_t bytes, std::optional<std::uint64_t> announced)>;

struct FacilityOptions {
  // Base64 of the minisign public-key file that packages must verify against; empty: none.
  std::string public_key;
  std::string current_version;
  std::string target = "linux";
  std::string arch = std::string(build_arch());
  // Certificates and routes of the HTTP client (network.json's); its time-outs are set per call.
  http::ClientOptions http;
  // The file an installation replaces: the running executable.
  std::filesystem::path executable;
  std::size_t max_feed_bytes = 1024 * 1024;
  std::size_t max_package_bytes = 512 * 1024 * 1024;
};

class Facility {
 public:
  explicit Facility(FacilityOptions options);

  // Asks the feed at `endpoint` (placeholders still in it): none, or the update offered.
  std::expected<std::optional<FeedUpdate>, FacilityError> check(std::string_view endpoint,
                                                                std::chrono::milliseconds timeout) const;
  // Fetches the package, calling `progress` for every piece, and answers it once it verified.
  std::expected<std::string, FacilityError> download(const FeedUpdate& update, const Progress& progress) const;
  // Replaces the executable with the package.
  std::expected<void, FacilityError> install(std::string_view package) const;

  const FacilityOptions& options() const { return options_; }

 private:
  FacilityOptions options_;
  http::Client client_;
};

// The running executable (/proc/self/exe resolved); empty when it cannot be had.
std::filesystem::path running_executable();

}  // namespace host::updater
