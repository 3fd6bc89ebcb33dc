#include "commands/project_settings.hpp"

namespace commands::projects {

void register_project_settings(Router& /*router*/) {}

}  // namespace commands::projects
