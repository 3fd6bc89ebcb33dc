/*
 * Builds the shared session state and supplies the accessors the session and pump use on it: the
 * session id, the active turn, paths shown relative to the session folder, and taking all pending
 * permissions at once. The session folder is resolved through realpath while the state is built.
 * Each accessor takes its lock for one read or one take.
 */
#include "agent/acp/state.hpp"

#include <cstdlib>
#include <memory>

#include "base/epoch.hpp"

namespace agent::acp {

namespace {

std::optional<std::string> canonical(const std::string& path) {
  // realpath with a null buffer allocates its result with malloc, so std::free releases it; a
  // folder that cannot be resolved yields null and therefore no canonical form.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::nullopt;
  return std::string(resolved.get());
}

// Keeps the canonical folder only when it differs from cwd, so relative() tries a second base only
// when the folder is reached through a symbolic link.
std::optional<std::string> differing(const std::optional<std::string>& real, const std::string& cwd) {
  if (!real || *real == cwd) return std::nullopt;
  return real;
}

}  // namespace

// Trailing slashes are dropped from base and "/" becomes empty, so "/" contains every absolute
// path. The character after base must be '/': with base "/a", the path "/ab/x" is rejected and
// "/a//b" gives "b".
std::optional<std::string_view> path_inside(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  if (base == "/") base = "";
  if (!path.starts_with(base) || path.size() <= base.size() || path[base.size()] != '/') return std::nullopt;
  std::string_view rest = path.substr(base.size());
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  // A path that is the folder itself, such as "/a/" under "/a", leaves nothing after the slashes
  // and is not inside.
  if (rest.empty()) return std::nullopt;
  return rest;
}

AcpState::AcpState(std::string cwd_, std::string agent_name_, model::RuntimeMode mode, model::ModelSelection selection,
                   std::vector<boost::json::value> mcp_servers_, const base::Clock& clock_)
    : cwd(std::move(cwd_)),
      agent_name(std::move(agent_name_)),
      mcp_servers(std::move(mcp_servers_)),
      real_cwd(differing(canonical(cwd), cwd)),
      canonical_cwd(canonical(cwd)),
      clock(clock_),
      created_at(now_ms()),
      model_selection(std::move(selection)),
      runtime_mode(mode) {}

AcpState::~AcpState() = default;

std::uint64_t AcpState::now_ms() const { return base::epoch_ms(clock.system_now()); }

std::string AcpState::session_id() const {
  return session.with([](const std::optional<std::string>& id) { return id.value_or(""); });
}

void AcpState::set_session_id(std::optional<std::string> id) { session.set(std::move(id)); }

std::optional<std::string> AcpState::active_turn() const {
  return turn.with([](const TurnTracker& t) { return t.active_turn; });
}

std::string AcpState::relative(std::string_view path) const {
  // The folder as given is tried first, then its canonical form, so paths the agent reports in
  // either spelling are shown relative.
  if (auto rest = path_inside(path, cwd)) return std::string(*rest);
  if (real_cwd) {
    if (auto rest = path_inside(path, *real_cwd)) return std::string(*rest);
  }
  return std::string(path);
}

std::vector<std::pair<std::string, PendingPermission>> AcpState::drain_pending() {
  // The permissions are moved out in one locked step and returned as id and request pairs in the
  // map's key order.
  auto taken = permissions.take();
  std::vector<std::pair<std::string, PendingPermission>> out;
  out.reserve(taken.size());
  for (auto& [id, pending] : taken) out.emplace_back(id, std::move(pending));
  return out;
}

}  // namespace agent::acp
