#include "forge/remote_url.hpp"

namespace forge {

std::optional<ParsedRemote> parse_remote_url(std::string_view /*url*/) { return std::nullopt; }

}  // namespace forge
