/*
 * Turns a JiraError into the sentence the user sees, built from its kind, its subject and, for
 * unreadable answers only, its detail.
 */
#include "host/jira/error.hpp"

#include <fmt/format.h>

namespace host::jira {

std::string JiraError::message() const {
  switch (kind_) {
    case Kind::unreachable: return fmt::format("{} could not be reached.", subject_);
    case Kind::token_refused: return fmt::format("The Jira token for {} was refused. Connect the account again.", subject_);
    case Kind::not_found: return fmt::format("{} does not exist, or the account cannot see it.", subject_);
    case Kind::unreadable: return fmt::format("Could not read the {} response: {}", subject_, detail_);
    case Kind::no_account: return fmt::format("No Jira account for {}. Connect one in Settings.", subject_);
    case Kind::status:
    case Kind::message:
    case Kind::io: return subject_;
  }
  // Reached only for a kind value outside the enumerators; the subject is then shown as it is.
  return subject_;
}

}  // namespace host::jira
