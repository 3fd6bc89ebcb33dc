#pragma once

// The rules that every reader of the providers' loosely typed answers shares: what counts as a
// number, how a reset time becomes RFC 3339 text, the record a usage reading is returned in, the
// text for an unsuccessful HTTP answer, and the claims of a token with the Cursor user id in them.
//
// None of them fails: what they cannot read is absent, and the caller leaves out what depends on it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "agent/model/quota.hpp"
#include "agent/quota/utc_time.hpp"

namespace agent::quota {

namespace oauth {

// One usage reading: the windows in display order, and the account where the answer names it.
struct QuotaReading {
  std::vector<model::QuotaWindow> windows;
  std::optional<model::QuotaIdentity> identity;

  bool operator==(const QuotaReading&) const = default;
};

// "{service} returned HTTP {status}: {detail}", the detail being the answer's "error_description",
// "message" or "error" (a text, or an object's "message"), else its first 120 characters; without
// a detail that is more than white space, "{service} returned HTTP {status}.".
std::string describe_http_failure(std::string_view service, long status, std::string_view body);

// The JSON value in the payload of a token (between its first and second "."), base64url with or
// without padding; the signature is not checked. None when there is no payload or it does not
// decode.
std::optional<boost::json::value> decode_jwt_claims(std::string_view token);

}  // namespace oauth

namespace cursor {

// The text after the last "|" of the claims' "sub", trimmed; none unless it is made of ASCII letters,
// digits, "-", "." and "_" only (it goes into a cookie).
std::optional<std::string> user_id_from_claims(const boost::json::value* claims);

}  // namespace cursor

namespace parse {

// A JSON number, or a text whose whole content is a decimal floating-point number; finite only.
std::optional<double> number(const boost::json::value* value);

// 0 to 100.
double clamp_percent(double percent);

// A reset time as RFC 3339 text: a text that already is one stays exactly as it is; a number (or a
// text holding one) is seconds since 1970, or milliseconds when above 1e12, written in UTC with
// "+00:00" and no fraction. None for anything else, or a time outside the years 0000 to 9999.
std::optional<std::string> reset_time(const boost::json::value* value);

// `now` plus a number of seconds (its fraction dropped) as RFC 3339 text in UTC with "+00:00",
// keeping `now`'s fraction; none when `seconds` is no number or the sum leaves the calendar.
std::optional<std::string> seconds_from(UtcTime now, const boost::json::value* seconds);

}  // namespace parse

}  // namespace agent::quota
