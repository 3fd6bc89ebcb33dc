#pragma once

// What the HTTP status of an answer outside 200-299 means to one forge operation, written as one
// table per operation and read by one function, so that every operation keeps the same rules and
// differs only in its rows.
//
// A row names a status and the code it means for the operation's read-back (the same on every
// forge) and for its write on GitHub and on GitLab. Besides single statuses a row may stand for:
// - `spent_rate_limit`: a 403 whose headers say the rate limit is spent (forge::rate_limited). It
//   wins over the table's 403 row. A table without it never looks at the headers;
// - `server_error`: any status from 500 to 599 that no row names by itself;
// - `any_other`: every status no other row takes. Each table has one, as its last row.
// The rows are otherwise unordered: a status matches its own row or none.

#include <array>
#include <cstddef>
#include <cstdint>

#include "forge/transport.hpp"
#include "http/client.hpp"
#include "model/forge.hpp"

namespace forge::statuses {

inline constexpr long any_other = 0;
inline constexpr long server_error = -500;
inline constexpr long spent_rate_limit = -403;

template <class Code>
struct Row {
  long status;
  Code read;
  Code github_write;
  Code gitlab_write;
};

// A row whose write means the same on both forges.
template <class Code>
constexpr Row<Code> row(long status, Code read, Code write) {
  return {status, read, write, write};
}
// A row that means the same for every request.
template <class Code>
constexpr Row<Code> row(long status, Code code) {
  return {status, code, code, code};
}

// Which request of an operation an answer is for: its read-back, or its write on `forge`.
struct Request {
  bool write = false;
  model::ForgeKind forge = model::ForgeKind::github;
};

template <class Code, std::size_t N>
constexpr Code code_of(const std::array<Row<Code>, N>& table, long status, Request request = {},
                       const http::Headers& headers = {}) {
  const auto find = [&](long key) -> const Row<Code>* {
    for (const Row<Code>& candidate : table) {
      if (candidate.status == key) return &candidate;
    }
    return nullptr;
  };
  const Row<Code>* found = nullptr;
  if (status == 403 && rate_limited(status, headers)) found = find(spent_rate_limit);
  if (found == nullptr) found = find(status);
  if (found == nullptr && status >= 500 && status <= 599) found = find(server_error);
  if (found == nullptr) found = find(any_other);
  const Row<Code>& decided = found != nullptr ? *found : table.back();
  if (!request.write) return decided.read;
  return request.forge == model::ForgeKind::gitlab ? decided.gitlab_write : decided.github_write;
}

// The table of the small review writes (a comment, a viewed file, a resolved thread), which read
// and write with the same codes but for a target that is gone (404, 410): `gone_on_read` when the
// read-back meets it, `gone_on_write` when the write does. Headers are never looked at; any other
// status is "failed" for the read and "outcome_unknown" for the write, which may have been done.
template <class Code>
constexpr std::array<Row<Code>, 9> small_write_table(Code gone_on_read, Code gone_on_write) {
  return {{
      row(400, Code::rejected),
      row(401, Code::authentication),
      row(403, Code::forbidden),
      row(404, gone_on_read, gone_on_write),
      row(409, Code::rejected),
      row(410, gone_on_read, gone_on_write),
      row(422, Code::rejected),
      row(429, Code::rate_limited),
      row(any_other, Code::failed, Code::outcome_unknown),
  }};
}

}  // namespace forge::statuses
