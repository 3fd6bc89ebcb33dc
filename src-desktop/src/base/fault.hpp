#pragma once

// The process's one hook for faults that nothing recovered from: an exception that reached the top
// of a task, a storage job or a command handler. Those catch sites keep the process running and
// make their own report (a log line, an error to the caller); they also hand the fault to this
// hook, so that a service installed later (telemetry) hears of every one of them.
//
// The hook is chainable: whoever installs one receives the hook it replaces and passes each fault
// on to it. It may run on any thread, several at once, and must neither throw nor wait for a lock
// that the faulting code could hold.

#include <functional>
#include <source_location>
#include <string_view>

namespace base {

struct Fault {
  std::string_view what;       // the exception's text; never sent anywhere by the hook's users
  std::source_location where;  // the catch site that saw it
};

using FaultHook = std::function<void(const Fault&)>;

// Installs `hook` and returns the hook it replaces (empty when none was installed).
FaultHook replace_fault_hook(FaultHook hook);

// Hands the fault to the installed hook, if any. Never throws.
void report_fault(std::string_view what, std::source_location where = std::source_location::current()) noexcept;

}  // namespace base
