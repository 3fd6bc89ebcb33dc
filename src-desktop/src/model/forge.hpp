#pragma once

// Records that answer for files on a forge and, in the same form, for a local repository's files.

#include <string>
#include <tuple>
#include <vector>

#include <boost/json/fwd.hpp>

#include "model/json/declare.hpp"

namespace model {

// The files of a tree at a commit; only written.
struct ForgeFileTree {
  std::string head_oid;  // the commit the tree was read at
  std::vector<std::string> paths;
  bool truncated = false;  // the list is incomplete

  bool operator==(const ForgeFileTree&) const = default;
};

std::string to_json(const ForgeFileTree& value);
boost::json::value to_json_value(const ForgeFileTree& value);

}  // namespace model

template <>
struct json::Record<model::ForgeFileTree> {
  using T = model::ForgeFileTree;
  static constexpr std::string_view name = "ForgeFileTree";
  static constexpr auto fields = std::tuple{
      json::field("headOid", &T::head_oid),
      json::field("paths", &T::paths),
      json::field("truncated", &T::truncated),
  };
};
