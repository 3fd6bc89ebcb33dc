#include "projects/settings_file.hpp"

#include <sys/stat.h>

#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/text.hpp"

namespace projects {

std::string io_text(int code) { return fmt::format("{} (os error {})", std::strerror(code), code); }

std::string io_text(const os::FileError& error) {
  if (error.kind == os::FileError::Kind::Io) return io_text(error.code);
  return error.message();
}

std::expected<std::optional<std::string>, std::string> read_settings_text(const std::filesystem::path& path) {
  struct ::stat entry {};
  if (::stat(path.c_str(), &entry) != 0) return std::optional<std::string>();
  auto text = os::read_file(path);
  if (!text) return std::unexpected(io_text(text.error()));
  // Gone between the two looks: as if it had never been there.
  if (!text->has_value()) return std::optional<std::string>();
  if (!base::is_valid_utf8(**text)) return std::unexpected(std::string("The file does not hold valid UTF-8 text."));
  return std::move(*text);
}

BreakableLock::Hold::Hold(BreakableLock& lock)
    : lock_(&lock), guard_(lock.mutex_), exceptions_at_entry_(std::uncaught_exceptions()) {}

BreakableLock::Hold::Hold(Hold&& other) noexcept
    : lock_(std::exchange(other.lock_, nullptr)),
      guard_(std::move(other.guard_)),
      exceptions_at_entry_(other.exceptions_at_entry_) {}

BreakableLock::Hold::~Hold() {
  if (lock_ != nullptr && std::uncaught_exceptions() > exceptions_at_entry_) lock_->broken_ = true;
}

std::optional<BreakableLock::Hold> BreakableLock::acquire() {
  std::optional<Hold> hold;
  hold.emplace(*this);
  if (broken_) return std::nullopt;
  return hold;
}

bool BreakableLock::broken() const {
  std::lock_guard guard(mutex_);
  return broken_;
}

}  // namespace projects
