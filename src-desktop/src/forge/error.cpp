#include "forge/error.hpp"

#include <fmt/format.h>

namespace forge {

ForgeError ForgeError::io(std::error_code code) {
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return ForgeError(Kind::Io, fmt::format("{} (os error {})", code.message(), code.value()));
  return ForgeError(Kind::Io, code.message());
}

}  // namespace forge
