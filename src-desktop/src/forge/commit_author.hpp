#pragma once

// The forge account behind one commit, as the avatar look-up of commit authors needs it.

#include <optional>
#include <string>

namespace forge::avatars {

// Both absent: the forge knows the commit but links its author to no account.
struct CommitAuthor {
  std::optional<std::string> login;
  std::optional<std::string> avatar_url;

  bool operator==(const CommitAuthor&) const = default;
};

}  // namespace forge::avatars
