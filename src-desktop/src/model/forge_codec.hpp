/*
 * Specialises the json::Enum, json::Record and json::Union templates for each forge type. A record
 * pairs a name with a tuple of json::field entries, each mapping a JSON key to a member pointer,
 * and keys are written in tuple order. An enum lists its words, and the union names its tag key
 * and one word per alternative. Presence flags decide what an empty optional becomes:
 * json::nullable writes null, and json::omit_absent leaves the key out.
 */
#pragma once

// The JSON tables of forge.hpp's records: their keys in order, presence rules, spellings and tags.
// Only forge.cpp, which builds their readers and writers, and the tests that look at the tables
// include this; every other unit reads and writes these records through the codecs forge.hpp
// declares.

#include "model/forge.hpp"
#include "model/json/declare.hpp"

template <>
struct json::Enum<model::ForgeKind> {
  static constexpr std::string_view name = "ForgeKind";
  // One word per enumerator, in declared order; the array's size, 2, equals the enum's count of
  // enumerators.
  static constexpr std::array<std::string_view, 2> words{"github", "gitlab"};
};

template <>
struct json::Record<model::RemoteUrl> {
  using T = model::RemoteUrl;
  static constexpr std::string_view name = "RemoteUrl";
  static constexpr auto fields = std::tuple{
      json::field("remote", &T::remote),
      json::field("host", &T::host),
      json::field("path", &T::path),
  };
};

template <>
struct json::Record<model::ForgeRemote> {
  using T = model::ForgeRemote;
  static constexpr std::string_view name = "ForgeRemote";
  // Keys are camelCase where members are snake_case (web_url is "webUrl"). movedFrom is the one
  // optional in this file that is dropped rather than written as null.
  static constexpr auto fields = std::tuple{
      json::field("remote", &T::remote),
      json::field("kind", &T::kind),
      json::field("host", &T::host),
      json::field("owner", &T::owner),
      json::field("name", &T::name),
      json::field("webUrl", &T::web_url),
      json::field("movedFrom", &T::moved_from, json::omit_absent),
  };
};

template <>
struct json::Record<model::ForgeAccount> {
  using T = model::ForgeAccount;
  static constexpr std::string_view name = "ForgeAccount";
  // An account without an email still carries the key, as "email": null.
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("kind", &T::kind),
      json::field("login", &T::login),
      json::field("email", &T::email, json::nullable),
  };
};

template <>
struct json::Record<model::ForgeStatus> {
  using T = model::ForgeStatus;
  static constexpr std::string_view name = "ForgeStatus";
  // All three parts are nullable, so a repository with no parseable remote writes
  // {"remote":null,"forge":null,"account":null}. A repository on a forge with no stored account
  // still carries "account":null.
  static constexpr auto fields = std::tuple{
      json::field("remote", &T::remote, json::nullable),
      json::field("forge", &T::forge, json::nullable),
      json::field("account", &T::account, json::nullable),
  };
};

template <>
struct json::Record<model::GitHubCliMissing> {
  static constexpr std::string_view name = "GitHubCliMissing";
  // An empty field tuple means the record adds no keys of its own, so inside GitHubCliStatus only
  // the tag tells it apart from the other alternatives.
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<model::GitHubCliSignedOut> {
  static constexpr std::string_view name = "GitHubCliSignedOut";
  static constexpr auto fields = std::tuple{};
};

template <>
struct json::Record<model::GitHubCliSignedIn> {
  using T = model::GitHubCliSignedIn;
  static constexpr std::string_view name = "GitHubCliSignedIn";
  // login is nullable, so a signed-in state with an unknown login still writes the key, as null.
  static constexpr auto fields = std::tuple{json::field("login", &T::login, json::nullable)};
};

template <>
struct json::Union<model::GitHubCliStatus> {
  static constexpr std::string_view name = "GitHubCliStatus";
  // The tag key is "state". The three words follow the order of GitHubCliStatus's alternatives
  // (Missing, SignedOut, SignedIn) and use snake_case, unlike the camelCase words elsewhere here.
  static constexpr std::string_view tag = "state";
  static constexpr std::array<std::string_view, 3> words{"missing", "signed_out", "signed_in"};
};

template <>
struct json::Record<model::RepositorySearchInput> {
  using T = model::RepositorySearchInput;
  static constexpr std::string_view name = "RepositorySearchInput";
  // None of the four fields carries a presence flag, so an empty owner is still sent, as
  // "owner":"".
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("query", &T::query),
      json::field("owner", &T::owner),
      json::field("page", &T::page),
  };
};

template <>
struct json::Record<model::HostedRepository> {
  using T = model::HostedRepository;
  static constexpr std::string_view name = "HostedRepository";
  // The member is_private is written under the key "private".
  static constexpr auto fields = std::tuple{
      json::field("host", &T::host),
      json::field("owner", &T::owner),
      json::field("name", &T::name),
      json::field("private", &T::is_private),
      json::field("cloneUrl", &T::clone_url),
      json::field("sshUrl", &T::ssh_url),
  };
};

template <>
struct json::Record<model::RepositorySearchPage> {
  using T = model::RepositorySearchPage;
  static constexpr std::string_view name = "RepositorySearchPage";
  // nextPage is written as null whenever next_page is empty.
  static constexpr auto fields = std::tuple{
      json::field("repositories", &T::repositories),
      json::field("nextPage", &T::next_page, json::nullable),
      json::field("incomplete", &T::incomplete),
      json::field("limited", &T::limited),
  };
};

template <>
struct json::Enum<model::RepositorySearchReason> {
  static constexpr std::string_view name = "RepositorySearchReason";
  // Seven words for the seven enumerators, in declared order, so invalid_input is spelled
  // "invalidInput" and rate_limited "rateLimited".
  static constexpr std::array<std::string_view, 7> words{"invalidInput", "noAccount", "authentication", "forbidden",
                                                         "rateLimited",  "network",   "failed"};
};

template <>
struct json::Record<model::RepositorySearchError> {
  using T = model::RepositorySearchError;
  static constexpr std::string_view name = "RepositorySearchError";
  static constexpr auto fields = std::tuple{
      json::field("reason", &T::reason),
      json::field("retryAt", &T::retry_at, json::nullable),
  };
};

template <>
struct json::Record<model::ForgeFileTree> {
  using T = model::ForgeFileTree;
  static constexpr std::string_view name = "ForgeFileTree";
  static constexpr auto fields = std::tuple{
      json::field("headOid", &T::head_oid),
      json::field("paths", &T::paths),
      json::field("truncated", &T::truncated),
  };
};

template <>
struct json::Record<model::ForgeFileContent> {
  using T = model::ForgeFileContent;
  static constexpr std::string_view name = "ForgeFileContent";
  // content is a plain string key, so binary or unread files send "content":"" rather than null.
  static constexpr auto fields = std::tuple{
      json::field("path", &T::path),
      json::field("headOid", &T::head_oid),
      json::field("content", &T::content),
      json::field("binary", &T::binary),
      json::field("truncated", &T::truncated),
  };
};
