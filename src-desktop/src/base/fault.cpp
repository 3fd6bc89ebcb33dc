#include "base/fault.hpp"

#include <memory>
#include <mutex>
#include <utility>

namespace base {

namespace {

// The hook is read under the mutex and called outside it, so that a hook that faults itself (or
// installs another) cannot dead-lock.
std::mutex& hook_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<const FaultHook>& installed() {
  static std::shared_ptr<const FaultHook> hook;
  return hook;
}

}  // namespace

FaultHook replace_fault_hook(FaultHook hook) {
  auto next = std::make_shared<const FaultHook>(std::move(hook));
  std::shared_ptr<const FaultHook> previous;
  {
    std::lock_guard lock(hook_mutex());
    previous = std::exchange(installed(), std::move(next));
  }
  return previous ? *previous : FaultHook{};
}

void report_fault(std::string_view what, std::source_location where) noexcept {
  std::shared_ptr<const FaultHook> hook;
  {
    std::lock_guard lock(hook_mutex());
    hook = installed();
  }
  if (!hook || !*hook) return;
  try {
    (*hook)(Fault{what, where});
  } catch (...) {
    // A hook that fails reports nothing more: the catch site has already made its own report.
  }
}

}  // namespace base
