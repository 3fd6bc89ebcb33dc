#pragma once

// Captions for the plans of agent accounts, as the usage view and the agent adapters show them:
// ChatGPT plan codes of Codex accounts, Claude rate-limit tiers, and the title case that names any
// code neither table knows. Every function answers a text and never fails.

#include <string>
#include <string_view>

namespace agent::quota {

namespace oauth {
// Splits at "-", "_" and " ", drops empty pieces, upper-cases the first character of each piece
// (full Unicode mapping; the rest stays as it is) and joins them with single spaces.
std::string title_case(std::string_view text);
}  // namespace oauth

namespace codex {
// "plus" → "Plus", "pro" → "Pro 20x", ...; an unknown code is title-cased after lower-casing.
std::string plan_label(std::string_view plan);
}  // namespace codex

namespace claude {
// "default_claude_max_20x" → "Max 20x", "default_claude_ai" → "Free", ...
std::string tier_label(std::string_view tier);
}  // namespace claude

}  // namespace agent::quota
