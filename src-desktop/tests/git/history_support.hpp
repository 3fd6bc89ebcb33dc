#pragma once

// Helpers of the tests of the git layer's read side.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "git/error.hpp"
#include "git/runner.hpp"
#include "repo_fixture.hpp"

namespace git_test {

using namespace std::string_literals;

// Bytes with embedded NULs from a literal: "a\0b"_nul keeps the NUL.
inline std::string operator""_nul(const char* text, std::size_t size) { return std::string(text, size); }

template <class T>
void expect_error(const git::Result<T>& result, git::GitError::Kind kind, std::string_view message) {
  ASSERT_FALSE(result.has_value()) << "expected the error: " << message;
  EXPECT_EQ(result.error().kind(), kind);
  EXPECT_EQ(result.error().message(), message);
}

// The value of a result that must have succeeded.
template <class T>
T value_of(git::Result<T> result) {
  EXPECT_TRUE(result.has_value()) << result.error().message();
  return result ? std::move(*result) : T{};
}

// A commit of `files` (path, content) on top of HEAD, with a fixed message.
inline std::string commit_files(const fs::path& dir, std::initializer_list<std::pair<std::string, std::string>> files,
                                const std::string& message = "change") {
  for (const auto& [path, content] : files) write_file(dir / path, content);
  return commit_all(dir, message);
}

}  // namespace git_test
