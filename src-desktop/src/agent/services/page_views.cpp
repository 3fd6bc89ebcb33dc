#include "agent/services/page_views.hpp"

namespace agent::services {

void close_thread_page_views(std::string_view) {}

void close_all_page_views() {}

}  // namespace agent::services
