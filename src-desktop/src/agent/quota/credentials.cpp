/*
 * Stores and loads one agent instance's tokens as a JSON file, and keeps token text out of freed
 * memory. The stored::File record and its json::Record mapping give the file's layout. from_text
 * and to_text convert between that record and Credentials, wiping each intermediate copy (the
 * record, the JSON value, the text read) once its data has moved on. path_for checks the id before
 * load, save or remove touch the file system. Secret owns one token string and zeroes its buffer
 * whenever it lets go of it.
 */
#include "agent/quota/credentials.hpp"

#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <boost/json/value.hpp>

#include "model/json/codec.hpp"
#include "model/json/pretty.hpp"
#include "os/files.hpp"

namespace agent::quota::credentials {

namespace stored {

// The file's form: texts as they stand in it.
struct File {
  // The only field without omit_absent, so the record mapping needs it. The others are left out of
  // the written file when absent.
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> expires_at;
  std::optional<std::string> account_id;
};

}  // namespace stored

}  // namespace agent::quota::credentials

template <>
struct json::Record<agent::quota::credentials::stored::File> {
  using T = agent::quota::credentials::stored::File;
  static constexpr std::string_view name = "Credentials";
  // This field order is the key order of the written file.
  static constexpr auto fields = std::tuple{
      json::field("access_token", &T::access_token),
      json::field("refresh_token", &T::refresh_token, json::omit_absent),
      json::field("expires_at", &T::expires_at, json::omit_absent),
      json::field("account_id", &T::account_id, json::omit_absent),
  };
};

namespace agent::quota::credentials {

namespace fs = std::filesystem;

void wipe(std::string& text) noexcept {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

Secret::Secret(std::string text) noexcept : text_(std::move(text)) {
  // A short text was copied out of the argument's own buffer, which still holds it.
  wipe(text);
}

Secret::Secret(const Secret& other) : text_(other.text_) {}

// A move can leave a short text in the source's own buffer, so the source is wiped as well.
Secret::Secret(Secret&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }

Secret& Secret::operator=(Secret other) noexcept {
  // The old text leaves with `other`, which wipes it.
  text_.swap(other.text_);
  return *this;
}

Secret::~Secret() { wipe(text_); }

namespace {

// Zeros every string in a JSON value before the value frees them.
void wipe_strings(boost::json::value& value) noexcept {
  // Recurses through objects and arrays; only string values are zeroed, and other scalars hold no
  // text.
  if (auto* text = value.if_string()) {
    ::explicit_bzero(text->data(), text->capacity());
  } else if (auto* object = value.if_object()) {
    for (auto& member : *object) wipe_strings(member.value());
  } else if (auto* array = value.if_array()) {
    for (auto& element : *array) wipe_strings(element);
  }
}

void wipe_file(stored::File& file) noexcept {
  wipe(file.access_token);
  // Only the two tokens are zeroed; the expiry and account id are left as they are.
  if (file.refresh_token) wipe(*file.refresh_token);
}

bool valid_id(std::string_view id) {
  // An empty id is refused, and so is any character outside ASCII letters, digits, "-" and "_", so
  // "../x" and "a.b" both fail.
  if (id.empty()) return false;
  for (const char c : id) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_';
    if (!allowed) return false;
  }
  return true;
}

std::expected<Credentials, std::string> from_text(std::string_view text) {
  // Any parse failure, including a missing access token, gives invalid_login.
  auto file = json::read<stored::File>(text);
  if (!file) return std::unexpected(std::string(invalid_login));
  std::optional<UtcTime> expires_at;
  if (file->expires_at) {
    expires_at = parse_rfc3339(*file->expires_at);
    // An unparsable expiry rejects the whole file, after wiping the tokens already read.
    if (!expires_at) {
      wipe_file(*file);
      return std::unexpected(std::string(invalid_login));
    }
  }
  Credentials credentials{.access_token = Secret(std::move(file->access_token)),
                          .expires_at = expires_at,
                          .account_id = std::move(file->account_id)};
  // Moved into a Secret, whose constructor wipes the string it was given.
  if (file->refresh_token) credentials.refresh_token.emplace(std::move(*file->refresh_token));
  wipe_file(*file);  // what a move of a short text leaves behind
  return credentials;
}

std::string to_text(const Credentials& credentials) {
  stored::File file{.access_token = std::string(credentials.access_token.view()),
                    .account_id = credentials.account_id};
  if (credentials.refresh_token) file.refresh_token = std::string(credentials.refresh_token->view());
  if (credentials.expires_at) file.expires_at = format_rfc3339(*credentials.expires_at, UtcSuffix::z);
  // The record is wiped once converted, and the JSON value's strings after serialising. The
  // returned text is left for the caller to wipe, as save does.
  auto value = json::to_value(file);
  wipe_file(file);
  std::string text = json::write_pretty(value);
  wipe_strings(value);
  return text;
}

}  // namespace

std::expected<fs::path, std::string> path_for(const fs::path& data_dir, std::string_view instance_id) {
  if (!valid_id(instance_id)) return std::unexpected(std::string(invalid_id));
  // For data_dir "/d" and id "abc" this gives "/d/agent/quota/credentials/abc.json".
  return data_dir / "agent" / "quota" / "credentials" / (std::string(instance_id) + ".json");
}

std::expected<Credentials, std::string> load(const fs::path& data_dir, std::string_view instance_id) {
  auto path = path_for(data_dir, instance_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto text = os::read_file(*path);
  // A read error and an empty result both report missing_login.
  if (!text || !*text) return std::unexpected(std::string(missing_login));
  auto credentials = from_text(**text);
  // The read buffer is wiped whether or not parsing succeeded.
  wipe(**text);
  return credentials;
}

std::expected<void, std::string> save(const fs::path& data_dir, std::string_view instance_id,
                                      const Credentials& credentials) {
  auto path = path_for(data_dir, instance_id);
  if (!path) return std::unexpected(std::move(path.error()));
  const fs::path folder = path->parent_path();
  if (folder.empty()) return std::unexpected(std::string(invalid_folder));
  // The folder is made private before the file is written.
  if (auto made = os::create_private_dir(folder); !made) return std::unexpected(made.error().message());
  std::string text = to_text(credentials);
  auto written = os::write_atomic(*path, text, 0600);
  // The serialised text is wiped whatever the write's outcome.
  wipe(text);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> remove(const fs::path& data_dir, std::string_view instance_id) {
  auto path = path_for(data_dir, instance_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // ENOENT counts as success, so removing twice is not an error; any other failure reports
  // not_removed without the system's message.
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return std::unexpected(std::string(not_removed));
  return {};
}

}  // namespace agent::quota::credentials
