#pragma once

// The memory of account files that forge::accounts::token can be given (accounts.hpp); apart, so
// that the application state can hold one without the accounts' interface.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "model/forge.hpp"
#include "os/file_stamp.hpp"

namespace forge::accounts {

// The content of one account file.
struct Stored {
  model::ForgeKind kind = model::ForgeKind::github;
  std::string login;
  std::optional<std::string> email;
  std::string token;

  bool operator==(const Stored&) const = default;
};

// An account file read: the host its name gives, and its content.
struct Found {
  std::string host;
  Stored stored;

  bool operator==(const Found&) const = default;
};

// Account files as last read, by host, each with the stamp its file had just before (see
// os/file_stamp.hpp): a command asked many times over (a forge page) reads a host's file again
// only once it changed. Thread-safe; a mutex held only to look up or store.
class Remembered {
 public:
  // What was read from `file` under `stamp`; absent when nothing is kept for that stamp.
  std::optional<std::optional<Found>> find(const std::filesystem::path& file, const os::FileStamp& stamp) const;
  // Keeps what was read under `stamp` when it is settled (else forgets the file).
  void remember(const std::filesystem::path& file, const os::FileStamp& stamp, bool settled,
                std::optional<Found> found);

 private:
  struct Entry {
    os::FileStamp stamp;
    std::optional<Found> found;
  };
  mutable std::mutex mutex_;
  std::map<std::filesystem::path, Entry> entries_;
};

}  // namespace forge::accounts
