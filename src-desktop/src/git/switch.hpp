#pragma once

// Resolving a name the user gave to the commit it stands for.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace git::switch_ {

// The full id of the commit `name` resolves to (a tag is peeled); absent when it names no commit or
// git fails in any way. Never an error.
boost::asio::awaitable<std::optional<std::string>> resolve_commit(std::filesystem::path path, std::string name);

}  // namespace git::switch_
