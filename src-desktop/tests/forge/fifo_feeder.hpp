#pragma once

// A FIFO in place of a file, for the tests that a reader never waits on one. A reader that opens a
// FIFO without care blocks until a writer comes; so that such a reader fails its test instead of
// hanging it, the feeder plays the writer after a grace time: for each reader that waits, it
// writes `text` (a well-formed file the test then finds read) and closes. A reader that passed the
// FIFO over has long returned by then, and the feeder, stopped when it is dropped, never writes.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace forge_test {

class FifoFeeder {
 public:
  FifoFeeder(const std::filesystem::path& fifo, std::string text,
             std::chrono::milliseconds grace = std::chrono::seconds(3))
      : made_(::mkfifo(fifo.c_str(), 0600) == 0), thread_([this, fifo, text = std::move(text), grace] {
          const auto until = std::chrono::steady_clock::now() + grace;
          while (!stop_ && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Past the grace time, while a reader waits in its open, a non-blocking open succeeds.
          while (!stop_) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              (void)!::write(fd, text.data(), text.size());
              ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }) {}
  ~FifoFeeder() {
    stop_ = true;
    thread_.join();
  }
  FifoFeeder(const FifoFeeder&) = delete;
  FifoFeeder& operator=(const FifoFeeder&) = delete;

  bool made() const { return made_; }

 private:
  bool made_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace forge_test
