#pragma once

// Requests of a URI scheme that the application registers with the window shell, and their single
// response. Nothing here depends on Asio.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace shell {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

struct SchemeRequest {
  std::string method = "GET";
  std::string uri;  // the whole address, such as "vantrel-render://localhost/t/abc/page.html?x=1"
  std::vector<Header> headers;
  std::vector<std::uint8_t> body;
};

struct SchemeResponse {
  int status = 200;
  std::vector<Header> headers;  // in the order they are sent
  std::vector<std::uint8_t> body;
  bool operator==(const SchemeResponse&) const = default;
};

// Takes exactly one response; later ones are dropped. Safe to use from any thread.
class SchemeResponder {
 public:
  using Sink = std::function<void(SchemeResponse)>;

  SchemeResponder() = default;
  explicit SchemeResponder(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void respond(SchemeResponse response) const {
    if (!state_) return;
    Sink sink;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->used) return;
      state_->used = true;
      sink = std::move(state_->sink);
    }
    if (sink) sink(std::move(response));
  }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    std::mutex mutex;
    bool used = false;
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

// An asynchronous scheme handler: called on the shell's thread, must return at once and respond
// later (from a task).
using SchemeHandler = std::function<void(SchemeRequest, SchemeResponder)>;

}  // namespace shell
