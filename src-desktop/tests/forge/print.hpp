#pragma once

// Failure output of the forge records as their JSON text.

#include <optional>
#include <ostream>

#include "forge/accounts.hpp"
#include "forge/remote_url.hpp"
#include "model/forge.hpp"
#include "model/pull_request.hpp"
#include "forge/pull_request_print.hpp"

namespace model {
inline void PrintTo(const RepositorySearchError& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const RepositorySearchPage& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const HostedRepository& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const ForgeStatus& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const ForgeRemote& v, std::ostream* os) { *os << to_json(v); }
inline void PrintTo(const ForgeAccount& v, std::ostream* os) { *os << to_json(v); }
}  // namespace model

namespace forge {
inline void PrintTo(const ParsedRemote& v, std::ostream* os) { *os << v.host << " " << v.path; }
}  // namespace forge

namespace forge::accounts {
// The token is shown by its length only.
inline void PrintTo(const Found& v, std::ostream* os) {
  *os << v.host << " " << model::to_json(v.stored.kind) << " " << v.stored.login << " "
      << v.stored.email.value_or("(no e-mail)") << " token of " << v.stored.token.size() << " bytes";
}
}  // namespace forge::accounts
