#pragma once

// The chunk table of the embedded front end: each script's path as the web view loads it, with the
// chunk identifier its build wrote into the script's last "//# debugId=" line (empty when it has
// none). Exception reports of the front end keep only frames of these scripts.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/context/embedded.hpp"

namespace context {

using ChunkTable = std::map<std::string, std::string, std::less<>>;

// The table of a front end's ".js" files.
ChunkTable chunk_table(const EmbeddedFrontend& frontend);

// The identifier of a script of the embedded front end (built on first use): none for a path that
// is not one of its scripts.
std::optional<std::string> embedded_chunk(std::string_view path);

}  // namespace context
