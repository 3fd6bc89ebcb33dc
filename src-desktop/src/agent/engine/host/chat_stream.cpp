// The facade's part of the thread stream: subscriptions open through `open_thread` and end here.

#include <string_view>

#include "agent/engine/host/chat.hpp"

namespace agent::engine::host {

void Chat::close_thread(std::string_view thread_id, dispatch::SubscriptionId subscription) const {
  engine_.unsubscribe_thread(thread_id, subscription);
}

}  // namespace agent::engine::host
