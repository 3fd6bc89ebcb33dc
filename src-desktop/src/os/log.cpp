#include "os/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/common.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace os {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v";
constexpr const char* kFileName = "vantrel.log";
constexpr std::size_t kFileBytes = 10 * 1024 * 1024;
constexpr std::size_t kRotatedFiles = 5;

struct LogState {
  std::mutex mutex;
  // Every logger writes to this one fan-out sink, so a file added later reaches loggers made earlier.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::sinks::sink> file;
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;

  LogState() {
    auto err = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
    err->set_pattern(kPattern);
    fanout->add_sink(std::move(err));
  }
};

LogState& state() {
  // Never destroyed: code running during static destruction may still log.
  static LogState* instance = new LogState;
  return *instance;
}

}  // namespace

std::expected<void, FileError> init_logging(const fs::path& logs_folder) {
  std::error_code ec;
  fs::create_directories(logs_folder, ec);
  if (ec) return std::unexpected(FileError{FileError::Kind::Io, logs_folder, ec.value(), "create"});

  const fs::path file_path = logs_folder / kFileName;
  // Open it once ourselves to report a refusal with the system's reason.
  {
    Fd probe(::open(file_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!probe) return std::unexpected(FileError{FileError::Kind::Io, file_path, errno, "open"});
  }

  std::shared_ptr<spdlog::sinks::sink> file;
  try {
    file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file_path.string(), kFileBytes, kRotatedFiles);
    file->set_pattern(kPattern);
  } catch (const std::exception&) {
    return std::unexpected(FileError{FileError::Kind::Io, file_path, EIO, "open"});
  }

  auto& s = state();
  std::lock_guard guard(s.mutex);
  if (s.file) s.fanout->remove_sink(s.file);
  s.file = file;
  s.fanout->add_sink(std::move(file));
  return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view module_path) {
  auto& s = state();
  std::lock_guard guard(s.mutex);
  if (auto found = s.loggers.find(module_path); found != s.loggers.end()) return found->second;
  auto made = std::make_shared<spdlog::logger>(std::string(module_path), s.fanout);
  made->set_level(spdlog::level::info);
  // Records are few; flushing each keeps the last ones when the process dies.
  made->flush_on(spdlog::level::info);
  s.loggers.emplace(std::string(module_path), made);
  return made;
}

}  // namespace os
