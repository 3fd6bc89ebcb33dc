#pragma once

// How decisions learn which provider instances can run: a function from the engine's host, so that
// the decisions stay pure and the engine's options can name it without the decisions' records.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace agent::engine::decide {

// Maps a provider instance id to the driver name of that instance when it is configured and enabled;
// nothing otherwise. Built by the engine's host and handed to every decision.
using ProviderResolver = std::function<std::optional<std::string>(std::string_view instance_id)>;

}  // namespace agent::engine::decide
