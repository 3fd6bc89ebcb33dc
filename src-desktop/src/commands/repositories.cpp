#include "commands/repositories.hpp"

namespace commands::projects {

void register_repositories(Router& /*router*/) {}

}  // namespace commands::projects
