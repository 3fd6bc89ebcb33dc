#include "commands/hosted.hpp"

namespace commands::projects {

void register_hosted(Router& /*router*/) {}

}  // namespace commands::projects
