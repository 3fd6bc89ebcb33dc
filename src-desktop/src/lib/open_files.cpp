#include "lib/open_files.hpp"

#include <algorithm>

namespace run {

std::optional<rlim_t> open_file_target(rlim_t soft, rlim_t hard) {
  // RLIM_INFINITY is the largest value of rlim_t, so the minimum also covers an unlimited hard limit.
  const rlim_t target = std::min(hard, open_file_goal);
  if (soft != RLIM_INFINITY && soft < target) return target;
  return std::nullopt;
}

std::optional<rlim_t> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  if (auto target = open_file_target(limit.rlim_cur, limit.rlim_max)) {
    struct rlimit raised = limit;
    raised.rlim_cur = *target;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return *target;
  }
  return limit.rlim_cur;
}

}  // namespace run
