/*
 * Turns a forge error into the text the user sees. Each kind has a fixed sentence naming the host,
 * except Message, Invalid and Io, which show their stored text. The I/O constructor adds the OS
 * error number where there is one.
 */
#include "forge/error.hpp"

#include <fmt/format.h>

namespace forge {

ForgeError ForgeError::io(std::error_code code) {
  // Only system and generic codes get their number appended, as in "<message> (os error 2)". Other
  // categories show the message alone.
  if (code.category() == std::system_category() || code.category() == std::generic_category())
    return ForgeError(Kind::Io, {}, fmt::format("{} (os error {})", code.message(), code.value()));
  return ForgeError(Kind::Io, {}, code.message());
}

std::string ForgeError::message() const {
  switch (kind_) {
    case Kind::Unreachable:
      switch (no_answer_) {
        case NoAnswer::too_late:
          return fmt::format("{} did not answer in time.", host_);
        case NoAnswer::unreadable:
          return fmt::format("{} sent an answer that could not be read.", host_);
        case NoAnswer::no_connection:
          // no_connection leaves the inner switch and takes the general "could not be reached"
          // sentence below it.
          break;
      }
      return fmt::format("{} could not be reached.", host_);
    case Kind::TokenRefused:
      return fmt::format("The token for {} was refused. Add the account again.", host_);
    case Kind::BadResponse:
      return fmt::format("Could not read the {} response: {}", host_, detail_);
    case Kind::NoAccount:
      return fmt::format("No account for {}. Add one to see its pull requests.", host_);
    case Kind::Redirect:
      return fmt::format("{} answered with a redirect, which the app does not follow.", host_);
    case Kind::Message:
    case Kind::Invalid:
    case Kind::Io:
      return detail_;
  }
  // Reached only for a kind value outside the enumerators.
  return detail_;
}

}  // namespace forge
