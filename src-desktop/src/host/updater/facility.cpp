/*
 * Carries out the updater's three blocking steps. check fills the feed address's placeholders,
 * takes its https origin, GETs it and hands the answer to read_update, which checks it against the
 * running version and that origin; download fetches the package and verifies its minisign
 * signature before returning it; install writes the package to a new file beside the executable
 * and renames it over it. check and download both parse the public key from the options on each
 * call, so a build without a usable key fails before any request is made.
 */
#include "host/updater/facility.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include <cerrno>
#include <utility>

#include "base/lenient_json.hpp"
#include "base/semver.hpp"
#include "base/uuid.hpp"
#include "host/updater/minisign.hpp"
#include "os/fd.hpp"

namespace host::updater {
namespace {

std::unexpected<FacilityError> fail(FacilityError::Kind kind, std::string detail) {
  return std::unexpected(FacilityError{kind, std::move(detail)});
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains the placeholder
  // itself is not replaced again: "{{arch}}" at offset 10 replaced by "x86_64" resumes the search
  // at 16.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// Scheme, host and port of an https address (the port its default when none is written).
std::optional<std::string> https_origin(std::string_view address) {
  const auto parsed = boost::urls::parse_absolute_uri(address);
  // Only an absolute https address with an authority counts; an address with user information or
  // an empty host has no origin.
  if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority()) return std::nullopt;
  if (parsed->has_userinfo() || parsed->encoded_host().empty()) return std::nullopt;
  const auto port = parsed->has_port() && !parsed->port().empty() ? parsed->port_number() : 443;
  std::string host(parsed->encoded_host());
  // The host is lowercased in ASCII, so origins that differ only in letter case compare equal.
  for (auto& c : host) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return host + ":" + std::to_string(port);
}

std::expected<FeedUpdate, FacilityError> read_update(std::string_view body, std::string_view current,
                                                     std::string_view feed_origin) {
  boost::system::error_code error;
  const auto answer = boost::json::parse(body, error);
  if (error) return fail(FacilityError::Kind::answer, "the feed's answer is not JSON");
  namespace lenient = base::lenient;
  const auto* version = lenient::as_text(lenient::member(answer, "version"));
  const auto* url = lenient::as_text(lenient::member(answer, "url"));
  const auto* signature = lenient::as_text(lenient::member(answer, "signature"));
  const auto* notes = lenient::member(answer, "notes");
  if (!version || !url || !signature) return fail(FacilityError::Kind::answer, "the feed's answer lacks a member");
  // Absent or null notes are allowed; any other kind of value fails.
  if (notes && !notes->is_null() && !notes->is_string())
    return fail(FacilityError::Kind::answer, "the release notes are not text");
  const auto offered = base::parse_semver(std::string_view(*version));
  const auto running = base::parse_semver(current);
  if (!offered || !running) return fail(FacilityError::Kind::version, "a version is not a semantic version");
  // A precedence of zero or less means equal or lower: 1.2.0 offered while 1.2.0 runs is refused.
  if (base::precedence(*offered, *running) <= 0)
    return fail(FacilityError::Kind::version, "the offered version is not above the running one");
  // An empty optional never equals the feed's origin, so a package address that is not https also
  // fails here.
  if (https_origin(std::string_view(*url)) != feed_origin)
    return fail(FacilityError::Kind::answer, "the package is not on the feed's origin over https");
  FeedUpdate update;
  update.version = std::string(*version);
  if (notes && notes->is_string()) update.notes = std::string(notes->as_string());
  update.url = std::string(*url);
  update.signature = std::string(*signature);
  return update;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // write may take fewer bytes than asked, so the rest is written in further rounds; an
    // interrupted call is retried and any other error ends with false.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int fsync_retrying(int fd) {
  int done = 0;
  do {
    done = ::fsync(fd);
  } while (done != 0 && errno == EINTR);
  return done;
}

}  // namespace

std::string_view build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#else
  return "unknown";
#endif
}

// options_ is declared before client_, so it is initialised first and client_ is built from the
// moved-in HTTP options.
Facility::Facility(FacilityOptions options) : options_(std::move(options)), client_(options_.http) {}

std::expected<std::optional<FeedUpdate>, FacilityError> Facility::check(std::string_view endpoint,
                                                                       std::chrono::milliseconds timeout) const {
  if (!minisign::read_public_key(options_.public_key)) return fail(FacilityError::Kind::no_key, "no public key");
  std::string address(endpoint);
  replace_all(address, "{{target}}", options_.target);
  replace_all(address, "{{arch}}", options_.arch);
  replace_all(address, "{{current_version}}", options_.current_version);
  const auto origin = https_origin(address);
  if (!origin) return fail(FacilityError::Kind::address, "the feed address is not https");

  const auto answer = client_.send({.url = address, .timeout = timeout, .max_body_bytes = options_.max_feed_bytes});
  if (!answer) return fail(FacilityError::Kind::request, answer.error().message());
  // 204 is a successful answer that offers nothing: an empty optional.
  if (answer->status == 204) return std::optional<FeedUpdate>();
  if (answer->status != 200) return fail(FacilityError::Kind::request, "the feed answered " + std::to_string(answer->status));
  auto update = read_update(answer->body, options_.current_version, *origin);
  if (!update) return std::unexpected(std::move(update.error()));
  return std::optional<FeedUpdate>(std::move(*update));
}

std::expected<std::string, FacilityError> Facility::download(const FeedUpdate& update, const Progress& progress) const {
  const auto key = minisign::read_public_key(options_.public_key);
  // The key is parsed again, so its failure reason reaches the caller.
  if (!key) return fail(FacilityError::Kind::no_key, key.error().reason);
  http::Request request{.url = update.url, .timeout = update.download_timeout,
                        .max_body_bytes = options_.max_package_bytes};
  request.on_chunk = progress;
  auto answer = client_.send(request);
  if (!answer) return fail(FacilityError::Kind::request, answer.error().message());
  if (answer->status != 200)
    return fail(FacilityError::Kind::request, "the package answered " + std::to_string(answer->status));
  // The whole body is verified before it is returned, so unverified bytes never leave this call.
  if (auto verified = minisign::verify(*key, update.signature, answer->body); !verified)
    return fail(FacilityError::Kind::signature, verified.error().reason);
  return std::move(answer->body);
}

std::expected<void, FacilityError> Facility::install(std::string_view package) const {
  const auto& target = options_.executable;
  // A parent folder is needed because the new file is made beside the executable.
  if (target.empty() || !target.has_parent_path()) return fail(FacilityError::Kind::install, "no executable");
  struct stat current{};
  if (::stat(target.c_str(), &current) != 0) return fail(FacilityError::Kind::install, "the executable is gone");
  const auto random = base::kernel_uuid();
  if (!random) return fail(FacilityError::Kind::install, "no random name");
  // The temporary file sits in the executable's own folder, so the rename stays within one file
  // system; for /opt/app/tool it is /opt/app/.tool.update-<random>.
  const auto temporary = target.parent_path() / ("." + target.filename().string() + ".update-" + *random);
  // The permission bits, setuid, setgid and sticky included, are copied from the current
  // executable.
  const mode_t mode = current.st_mode & 07777;
  // O_EXCL makes a new file or fails, and O_NOFOLLOW refuses a symbolic link at that name.
  os::Fd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
  if (!fd) return fail(FacilityError::Kind::install, "the new file could not be made");
  // The steps short-circuit in order; fchmod repeats the mode because the one given to open is
  // narrowed by the umask.
  const bool written = write_all(fd.get(), package) && ::fchmod(fd.get(), mode) == 0 && fsync_retrying(fd.get()) == 0;
  fd.reset();
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    // errno is read before unlink can change it; the temporary file is removed and the executable
    // is left untouched.
    const int error = errno;
    ::unlink(temporary.c_str());
    return fail(FacilityError::Kind::install, "the executable could not be replaced: errno " + std::to_string(error));
  }
  // The rename survives a crash only once the folder is on disk too; failing that is no failure
  // of the installation, which has happened.
  if (os::Fd folder(::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) {
    (void)fsync_retrying(folder.get());
  }
  return {};
}

std::filesystem::path running_executable() {
  std::error_code error;
  // An empty path on failure is what install later refuses as "no executable".
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return path;
}

}  // namespace host::updater
