#pragma once

// The byte stream the fake forge's connections are read and written through, for its server's
// own sources only.

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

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

}  // namespace test_support::fake_forge_detail
