#pragma once

// Where the live page views of the agent browsers end: a thread's views when its browser stops,
// and every view at quit. The views registry hooks in here; this build keeps no views, so there
// is nothing to close yet.

#include <string_view>

namespace agent::services {

void close_thread_page_views(std::string_view thread_id);
void close_all_page_views();

}  // namespace agent::services
