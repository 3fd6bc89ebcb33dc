#include "workspace/ios_project.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "base/text.hpp"
#include "git/sha256.hpp"
#include "os/fd.hpp"

namespace workspace::runs {

namespace fs = std::filesystem;
using model::IosProject;
using model::IosProjectKind;

namespace {

// ---- Files, never through a link and never blocking ----

// A folder below `at` (a descriptor, or AT_FDCWD for a path), links followed.
os::Fd open_folder(int at, const char* name) {
  return os::Fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// `name` in the folder `dir`, open for reading, when it is a regular file. O_NOFOLLOW refuses a link
// and O_NONBLOCK makes opening a FIFO return at once; the check is made on the open file, so an
// entry swapped after a first look cannot slip through.
os::Fd open_regular(int dir, const char* name) {
  os::Fd file(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file) return {};
  struct ::stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  return file;
}

// Whether `name` in `dir` is itself a regular file (a link to one is not), without opening it.
bool is_regular(int dir, const char* name) {
  struct ::stat status {};
  return ::fstatat(dir, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode);
}

// The bytes of the regular file `name` in `dir`, or none when it is not one, cannot be read or
// holds more than max_file_bytes.
std::optional<std::string> read_regular(int dir, const char* name) {
  const os::Fd file = open_regular(dir, name);
  if (!file) return std::nullopt;
  std::string bytes;
  std::array<char, 65536> block{};
  for (;;) {
    const ::ssize_t n = ::read(file.get(), block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return bytes;
    if (bytes.size() + static_cast<std::size_t>(n) > max_file_bytes) return std::nullopt;
    bytes.append(block.data(), static_cast<std::size_t>(n));
  }
}

// The names in the folder `dir`, "." and ".." left out; none when it cannot be listed.
std::optional<std::vector<std::string>> list_folder(int dir) {
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::nullopt;
  ::DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  // The copy shares the read position of `dir`, which an earlier listing left at the end.
  ::rewinddir(listing);
  std::vector<std::string> names;
  while (const ::dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(listing);
  return names;
}

bool is_folder(int dir, const std::string& name) {
  struct ::stat status {};
  return ::fstatat(dir, name.c_str(), &status, 0) == 0 && S_ISDIR(status.st_mode);
}

// ---- Expo ----

const boost::json::object* object_member(const boost::json::object* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const auto* member = parent->if_contains(key);
  return member != nullptr ? member->if_object() : nullptr;
}

std::optional<std::string> string_member(const boost::json::object* parent, std::string_view key) {
  if (parent == nullptr) return std::nullopt;
  const auto* member = parent->if_contains(key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  return std::string(member->get_string());
}

// The JSON object held in `text`; none when it is not valid JSON or not an object.
std::optional<boost::json::object> parse_object(const std::string& text) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(text, error);
  if (error || !value.is_object()) return std::nullopt;
  return std::move(value.as_object());
}

// The first `count` characters of valid UTF-8 text.
std::string first_chars(std::string text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    if (seen++ == count) {
      text.resize(i);
      break;
    }
  }
  return text;
}

constexpr std::array<const char*, 4> expo_configs{"app.json", "app.config.js", "app.config.ts", "app.config.mjs"};

std::optional<IosProject> expo(int worktree) {
  const auto package_text = read_regular(worktree, "package.json");
  if (!package_text) return std::nullopt;
  const auto package = parse_object(*package_text);
  if (!package) return std::nullopt;
  const auto lists_expo = [&](std::string_view key) {
    const auto* deps = object_member(&*package, key);
    return deps != nullptr && deps->contains("expo");
  };
  if (!lists_expo("dependencies") && !lists_expo("devDependencies")) return std::nullopt;

  const auto config = std::find_if(expo_configs.begin(), expo_configs.end(),
                                   [&](const char* name) { return is_regular(worktree, name); });
  if (config == expo_configs.end()) return std::nullopt;

  // Only "app.json" is data; the other three are programs and never read.
  boost::json::object app;
  if (std::string_view(*config) == "app.json") {
    const auto app_text = read_regular(worktree, "app.json");
    if (!app_text) return std::nullopt;
    if (auto parsed = parse_object(*app_text)) app = std::move(*parsed);
  }
  const auto* expo_settings = object_member(&app, "expo");

  auto name = string_member(expo_settings, "name");
  if (!name) name = string_member(&*package, "name");
  std::optional<std::string> bundle;
  if (auto given = string_member(object_member(expo_settings, "ios"), "bundleIdentifier")) bundle = bundle_word(*given);
  return IosProject{IosProjectKind::expo, *config, first_chars(name.value_or("app"), max_scheme_chars),
                    std::move(bundle)};
}

// ---- Xcode ----

std::optional<IosProject> xcode_in(int dir, const fs::path& folder, std::string_view extension, IosProjectKind kind) {
  auto names = list_folder(dir);
  if (!names) return std::nullopt;
  const auto candidates = xcode_candidates(std::move(*names), extension);
  const auto chosen =
      std::find_if(candidates.begin(), candidates.end(), [&](const std::string& name) { return is_folder(dir, name); });
  if (chosen == candidates.end()) return std::nullopt;

  const std::string suffix = "." + std::string(extension);
  std::string scheme = *chosen;
  while (scheme.ends_with(suffix)) scheme.resize(scheme.size() - suffix.size());

  // A workspace's settings live in the project of the same name beside it.
  const std::string settings = kind == IosProjectKind::project ? *chosen : scheme + ".xcodeproj";
  std::optional<std::string> bundle;
  if (const os::Fd project = open_folder(dir, settings.c_str())) {
    if (const auto text = read_regular(project.get(), "project.pbxproj")) bundle = pbxproj_bundle(*text);
  }
  return IosProject{kind, ::base::lossy_utf8((folder / *chosen).native()), std::move(scheme), std::move(bundle)};
}

// ---- The script ----

constexpr std::string_view build_head =
    " \"$VANTREL_PROJECT\" -scheme \"$VANTREL_SCHEME\" -configuration Debug"
    " -destination \"platform=iOS Simulator,id=$VANTREL_UDID\" -derivedDataPath \"$VANTREL_DERIVED_DATA\")"
    " && xcodebuild \"${flags[@]}\" build"
    " && product=$(xcodebuild \"${flags[@]}\" -showBuildSettings 2>/dev/null | awk -v want=\"$VANTREL_BUNDLE_ID\" '";

constexpr std::string_view build_install =
    "') && [ -n \"$product\" ]"
    " && xcrun simctl install \"$VANTREL_UDID\""
    " \"$VANTREL_DERIVED_DATA/Build/Products/Debug-iphonesimulator/$product\"";

constexpr std::string_view build_launch = " && xcrun simctl launch \"$VANTREL_UDID\" \"$VANTREL_BUNDLE_ID\"";

// Blocks of a build-settings listing start with "Build settings for ..."; a block is an app when
// it makes an application product for the iPhone. The wanted identifier's app wins; otherwise the
// only app; otherwise the user has to say which one (a saved run command).
// Identifiers are compared as strings ("" appended), never as numbers.
constexpr std::string_view picker = R"(function finish() {
  if (type == "com.apple.product-type.application" && name != "" && (platforms == "" || platforms ~ /iphone/)) {
    if (want != "" && (want "") == (bundle "")) chosen = name
    apps[++count] = name
  }
  type = ""; bundle = ""; name = ""; platforms = ""
}
/^Build settings for / { finish() }
/^ *PRODUCT_TYPE = / { type = $3 }
/^ *PRODUCT_BUNDLE_IDENTIFIER = / { bundle = $3 }
/^ *SUPPORTED_PLATFORMS = / { platforms = $0; sub(/^ *SUPPORTED_PLATFORMS = /, "", platforms) }
/^ *FULL_PRODUCT_NAME = / { name = $0; sub(/^ *FULL_PRODUCT_NAME = /, "", name) }
END {
  finish()
  if (chosen != "") { print chosen; exit 0 }
  if (count == 1) { print apps[1]; exit 0 }
  if (count == 0) { print "Vantrel: the scheme builds no iPhone app to install." > "/dev/stderr"; exit 1 }
  listed = apps[1]
  for (i = 2; i <= count; i++) listed = listed ", " apps[i]
  print "Vantrel: the scheme builds several apps (" listed ") and none has the bundle identifier " (want != "" ? want : "of the project") ". Set the iOS run command in Settings > Git to build and install the one you mean." > "/dev/stderr"
  exit 1
})";

std::string build_line(const IosProject& project) {
  std::string line = "flags=(";
  line += project.kind == IosProjectKind::workspace ? "-workspace" : "-project";
  line += build_head;
  line += picker;
  line += build_install;
  if (project.bundle_id) line += build_launch;
  return line;
}

}  // namespace

std::vector<std::string> xcode_candidates(std::vector<std::string> names, std::string_view extension) {
  const std::string suffix = "." + std::string(extension);
  std::erase_if(names, [&](const std::string& name) {
    return !name.ends_with(suffix) || name == "Pods.xcodeproj" || !::base::is_valid_utf8(name);
  });
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<IosProject> xcode(const fs::path& worktree, const fs::path& folder, std::string_view extension,
                                IosProjectKind kind) {
  const os::Fd dir = open_folder(AT_FDCWD, (folder.empty() ? worktree : worktree / folder).c_str());
  if (!dir) return std::nullopt;
  return xcode_in(dir.get(), folder, extension, kind);
}

std::optional<IosProject> detect(const fs::path& worktree) {
  const os::Fd root = open_folder(AT_FDCWD, worktree.c_str());
  if (!root) return std::nullopt;
  if (auto found = expo(root.get())) return found;
  if (auto found = xcode_in(root.get(), {}, "xcworkspace", IosProjectKind::workspace)) return found;
  if (auto found = xcode_in(root.get(), {}, "xcodeproj", IosProjectKind::project)) return found;
  const os::Fd ios = open_folder(root.get(), "ios");
  if (!ios) return std::nullopt;
  if (auto found = xcode_in(ios.get(), "ios", "xcworkspace", IosProjectKind::workspace)) return found;
  return xcode_in(ios.get(), "ios", "xcodeproj", IosProjectKind::project);
}

std::optional<std::string> pbxproj_bundle(std::string_view text) {
  constexpr std::string_view key = "PRODUCT_BUNDLE_IDENTIFIER = ";
  std::map<std::string, std::size_t> counts;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_ascii(line);
    if (!line.starts_with(key)) continue;
    std::string_view value = line.substr(key.size());
    while (value.ends_with(';')) value.remove_suffix(1);
    value = base::trim_ascii(value);
    while (value.starts_with('"')) value.remove_prefix(1);
    while (value.ends_with('"')) value.remove_suffix(1);
    // A reference to another setting is resolved only by the build; test bundles are not the app.
    if (value.find("$(") != std::string_view::npos || value.ends_with("Tests") || value.ends_with(".tests")) continue;
    if (auto word = bundle_word(value)) ++counts[std::move(*word)];
  }
  std::optional<std::string> best;
  std::size_t best_count = 0;
  for (const auto& [value, count] : counts) {  // byte order, so the first of equal counts stays
    if (count > best_count) {
      best = value;
      best_count = count;
    }
  }
  return best;
}

std::optional<std::string> bundle_word(std::string_view text) {
  text = base::trim_ascii(text);
  if (text.empty() || text.size() > max_bundle_bytes) return std::nullopt;
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return std::nullopt;
  return std::string(text);
}

fs::path derived_data(const fs::path& data_dir, const fs::path& worktree) {
  return data_dir / "builds" / git::sha256_hex(::base::lossy_utf8(worktree.native()));
}

RunScript script(const RunInputs& inputs, const std::optional<std::string>& saved) {
  RunScript out;
  out.env.emplace_back("VANTREL_UDID", inputs.udid);
  out.env.emplace_back("VANTREL_PROJECT", ::base::lossy_utf8((inputs.worktree / inputs.project.path).native()));
  out.env.emplace_back("VANTREL_SCHEME", inputs.project.scheme);
  out.env.emplace_back("VANTREL_DERIVED_DATA", ::base::lossy_utf8(inputs.derived_data.native()));
  if (inputs.project.bundle_id) out.env.emplace_back("VANTREL_BUNDLE_ID", *inputs.project.bundle_id);

  out.text = "cd -- \"$TORVA_WORKTREE\" && ";
  if (saved)
    out.text += *saved;
  else if (inputs.project.kind == IosProjectKind::expo)
    out.text += "npx expo run:ios --device \"$VANTREL_UDID\"";
  else
    out.text += build_line(inputs.project);
  return out;
}

std::string_view product_picker() { return picker; }

}  // namespace workspace::runs
