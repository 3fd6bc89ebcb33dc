#pragma once

// The byte stream the fake forge's connections are read and written through, and the reading of a
// request and the writing of an answer over it, for its server's own sources only.

#include <cstddef>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/system/error_code.hpp>

#include "support/fake_forge.hpp"

namespace test_support::fake_forge_detail {

namespace asio = boost::asio;

// A connection's byte stream, plain or TLS, behind one read and one write function. Beast's HTTP
// reader and writer, which are most of this file's compile time, are then built once, over this
// stream, instead of once for each kind of connection. Each read or write hands the stream the
// caller's buffers, which the caller keeps alive until it completes.
class AnyStream {
 public:
  using executor_type = asio::any_io_executor;
  using Handler = asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  template <class Stream>
  AnyStream(Stream& stream, std::function<void()> close)
      : executor_(stream.get_executor()),
        read_([&stream](std::vector<asio::mutable_buffer> buffers, Handler handler) {
          stream.async_read_some(std::move(buffers), std::move(handler));
        }),
        write_([&stream](std::vector<asio::const_buffer> buffers, Handler handler) {
          stream.async_write_some(std::move(buffers), std::move(handler));
        }),
        close_(std::move(close)) {}

  executor_type get_executor() const { return executor_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::mutable_buffer> held) { read_(std::move(held), Handler(std::move(handler))); },
        token, std::vector<asio::mutable_buffer>(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, std::vector<asio::const_buffer> held) { write_(std::move(held), Handler(std::move(handler))); },
        token, std::vector<asio::const_buffer>(asio::buffer_sequence_begin(buffers), asio::buffer_sequence_end(buffers)));
  }

  // Ends the connection at once, without an answer.
  void close() { close_(); }

 private:
  executor_type executor_;
  std::function<void(std::vector<asio::mutable_buffer>, Handler)> read_;
  std::function<void(std::vector<asio::const_buffer>, Handler)> write_;
  std::function<void()> close_;
};

// A request read whole, and whether its client keeps the connection open after the answer.
struct ReadRequest {
  ForgeRequest request;
  bool keep_alive = false;
};

// Reads the connection's next request, starting with what `buffer` holds from the reads before;
// absent when the connection ended or the request did not read.
asio::awaitable<std::optional<ReadRequest>> read_request(AnyStream& stream, boost::beast::flat_buffer& buffer);

// Writes the answer as an HTTP/1.1 response, its length as given for the statuses that carry no
// body and computed for the others; answers the write's error.
asio::awaitable<boost::system::error_code> write_answer(AnyStream& stream, const ForgeAnswer& answer, bool keep_alive);

}  // namespace test_support::fake_forge_detail
