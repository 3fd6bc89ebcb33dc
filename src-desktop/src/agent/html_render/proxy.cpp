/*
 * Runs a SOCKS5 proxy on the IPv4 loopback that forwards CONNECT requests only to public
 * addresses. Each accepted client goes through `handshake`, then `candidates`, which refuses local
 * names and keeps only addresses that `is_public` accepts against the special ranges and the
 * machine's own interface networks. Then `connect_first` opens the upstream socket and two `pump`
 * copies run, one per direction. All proxy state is touched only on one strand, and every
 * connection is listed in `State::connections` so that `stop` can close it. Each limited step is
 * bounded by a timer that closes a socket rather than cancelling operations.
 */
#include "agent/html_render/proxy.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <bit>
#include <cstring>
#include <list>
#include <utility>
#include <variant>

#include "base/text.hpp"

namespace agent::html_render::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

// ---- Addresses and the rules ---------------------------------------------------------------------

Address Address::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  Address address;
  address.bytes[0] = a;
  address.bytes[1] = b;
  address.bytes[2] = c;
  address.bytes[3] = d;
  return address;
}

std::optional<Address> Address::parse(std::string_view text) {
  const std::string copy(text);
  Address address;
  // Tries IPv4 text first; `v6` is set only before the IPv6 attempt, so a dotted quad yields a
  // four-byte address.
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) return address;
  address.v6 = true;
  if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) return address;
  return std::nullopt;
}

std::string Address::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), out, sizeof out);
  return out;
}

// Trailing dots are dropped first, so "printer." is tested as "printer". An empty name, a single
// label such as "localhost" and any name under ".local" in any letter case count as local.
bool local_name(std::string_view host) {
  while (host.ends_with('.')) host.remove_suffix(1);
  if (host.empty()) return true;
  const std::string lowered = base::lower_ascii(host);
  return lowered.find('.') == std::string::npos || lowered.ends_with(".local");
}

namespace {

std::uint32_t mask_bits(const ::sockaddr* mask) {
  if (mask == nullptr) return 0;
  const std::uint8_t* bytes = nullptr;
  std::size_t size = 0;
  if (mask->sa_family == AF_INET) {
    bytes = reinterpret_cast<const std::uint8_t*>(&reinterpret_cast<const ::sockaddr_in*>(mask)->sin_addr);
    size = 4;
  } else if (mask->sa_family == AF_INET6) {
    bytes = reinterpret_cast<const ::sockaddr_in6*>(mask)->sin6_addr.s6_addr;
    size = 16;
  }
  std::uint32_t bits = 0;
  for (std::size_t i = 0; i < size; ++i) bits += static_cast<std::uint32_t>(std::popcount(bytes[i]));
  return bits;
}

// Whether the first `prefix` bits of the two addresses agree.
bool same_prefix(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t prefix) {
  // Compares whole bytes, then the top `rest` bits of the next byte. For prefix 10 the first byte
  // must match, and the second must match under mask 0xC0.
  const std::uint32_t whole = prefix / 8;
  if (std::memcmp(a, b, whole) != 0) return false;
  const std::uint32_t rest = prefix % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<std::uint8_t>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

bool in_range(const std::uint8_t* v4, std::uint8_t a, std::uint8_t b, std::uint32_t prefix) {
  const std::uint8_t network[4] = {a, b, 0, 0};
  return same_prefix(v4, network, prefix);
}

// The special-purpose IPv4 ranges that are never reached.
bool special_v4(const std::uint8_t* v4) {
  // The ranges checked are this network, 10/8, shared address space, loopback, link-local,
  // 172.16/12, 192.168/16, the 198.18/15 benchmarking range, and everything from 224 upward.
  return in_range(v4, 0, 0, 8) || in_range(v4, 10, 0, 8) || in_range(v4, 100, 64, 10) || in_range(v4, 127, 0, 8) ||
         in_range(v4, 169, 254, 16) || in_range(v4, 172, 16, 12) || in_range(v4, 192, 168, 16) ||
         in_range(v4, 198, 18, 15) || v4[0] >= 224;
}

bool in_own(const std::uint8_t* bytes, bool v6, const std::vector<Network>& own) {
  for (const Network& network : own) {
    // A network matches only addresses of its own family.
    if (network.v6 == v6 && same_prefix(bytes, network.address.data(), network.prefix)) return true;
  }
  return false;
}

bool public_v4(const std::uint8_t* v4, const std::vector<Network>& own) {
  return !special_v4(v4) && !in_own(v4, false, own);
}

}  // namespace

Network interface_network(const Address& address, std::uint32_t mask_bits) {
  const std::uint32_t full = address.v6 ? 128 : 32;
  const std::uint32_t shortest = address.v6 ? 32 : 8;
  return Network{
      .prefix = (mask_bits < shortest || mask_bits > full) ? full : mask_bits,
      .v6 = address.v6,
      .address = address.bytes,
  };
}

std::vector<Network> own_networks() {
  ::ifaddrs* list = nullptr;
  // If the interfaces cannot be listed, no networks count as own and only the fixed ranges apply.
  if (::getifaddrs(&list) != 0) return {};
  std::vector<Network> networks;
  for (const ::ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // Entries without an address are skipped, and so are families other than IPv4 and IPv6, such
    // as link-layer entries.
    if (entry->ifa_addr == nullptr) continue;
    Address address;
    if (entry->ifa_addr->sa_family == AF_INET) {
      std::memcpy(address.bytes.data(), &reinterpret_cast<const ::sockaddr_in*>(entry->ifa_addr)->sin_addr, 4);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      address.v6 = true;
      std::memcpy(address.bytes.data(), reinterpret_cast<const ::sockaddr_in6*>(entry->ifa_addr)->sin6_addr.s6_addr,
                  16);
    } else {
      continue;
    }
    networks.push_back(interface_network(address, mask_bits(entry->ifa_netmask)));
  }
  ::freeifaddrs(list);
  return networks;
}

bool is_public(const Address& address, const std::vector<Network>& own) {
  const std::uint8_t* b = address.bytes.data();
  if (!address.v6) return public_v4(b, own);

  static constexpr std::uint8_t zeros[12] = {};
  static constexpr std::uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::uint8_t nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
  static constexpr std::uint8_t nat64_local[6] = {0, 0x64, 0xFF, 0x9B, 0, 0x01};
  // An IPv4-mapped address is judged by its embedded IPv4 address. Any other address whose first
  // twelve bytes are zero, which includes the unspecified and loopback addresses, is refused.
  if (std::memcmp(b, mapped, 12) == 0) return public_v4(b + 12, own);
  if (std::memcmp(b, zeros, 12) == 0) return false;
  // An address under the NAT64 well-known prefix is refused when it embeds a special IPv4 address.
  // An address under the local-use NAT64 prefix is refused whatever it embeds.
  if (std::memcmp(b, nat64, 12) == 0 && special_v4(b + 12)) return false;
  if (std::memcmp(b, nat64_local, 6) == 0) return false;
  if (b[0] == 0x20 && b[1] == 0x02 && special_v4(b + 2)) return false;             // 6to4
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0 && b[3] == 0) return false;         // Teredo
  if ((b[0] & 0xFE) == 0xFC) return false;                                          // unique local
  if (b[0] == 0xFE && (b[1] & 0x80) == 0x80) return false;                          // link-local, site-local
  if (b[0] == 0xFF) return false;                                                   // multicast
  // A remaining address is public unless it lies in one of the machine's own IPv6 networks.
  return !in_own(b, true, own);
}

// ---- The server ----------------------------------------------------------------------------------

namespace {

using Strand = asio::strand<asio::any_io_executor>;
// Completions return (error, result) tuples instead of throwing, so each step tests its own error.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// SOCKS5 reply codes, sent as the second byte of every reply.
enum Reply : std::uint8_t {
  succeeded = 0x00,
  not_allowed = 0x02,
  unreachable = 0x04,
  command_not_supported = 0x07,
  address_type_not_supported = 0x08,
};

struct Connection {
  explicit Connection(tcp::socket socket) : client(std::move(socket)) {}

  tcp::socket client;
  // Empty until `connect_first` creates it; each candidate replaces it with a fresh socket.
  std::optional<tcp::socket> upstream;
  // Bumped whenever a limited step ends, so that a limit that fired late closes nothing.
  std::uint64_t step = 0;

  void close() {
    boost::system::error_code ignored;
    client.close(ignored);
    if (upstream) upstream->close(ignored);
  }
};

// A request as the handshake read it: an address or a host name, and the port.
struct Request {
  std::variant<Address, std::string> host;
  std::uint16_t port = 0;
};

}  // namespace

struct Proxy::State {
  // The acceptor is created on the strand, so its completions run there too.
  State(Strand strand, Options options) : strand(strand), acceptor(strand), options(std::move(options)) {}

  Strand strand;
  tcp::acceptor acceptor;
  Options options;
  // Set by `start` before the accept loop runs, and read by `Proxy::port`.
  std::uint16_t port = 0;
  // On the strand only.
  bool stopped = false;
  std::list<std::shared_ptr<Connection>> connections;
};

namespace {

using State = Proxy::State;

// Closes the socket that `pick` chooses when `limit` passes during the current step of `connection`.
// A limit closes the socket rather than racing each operation against a timer: every wait of the
// step then ends at once with an error, and nothing is left running.
template <class Pick>
void limit_step(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection,
                std::chrono::milliseconds limit, Pick pick) {
  // The handler holds the timer, so the timer lives until it fires. It is never cancelled: a limit
  // whose step has ended finds `step` changed and returns. The handler also keeps the connection
  // alive until then.
  auto timer = std::make_shared<asio::steady_timer>(state->strand, limit);
  const std::uint64_t step = connection->step;
  timer->async_wait([timer, connection, step, pick](boost::system::error_code error) {
    if (error || connection->step != step) return;
    boost::system::error_code ignored;
    pick(*connection).close(ignored);
  });
}

asio::awaitable<bool> read_exactly(tcp::socket& socket, void* into, std::size_t size) {
  // True only when all `size` bytes arrived; a closed or short stream gives false.
  auto [error, read] = co_await asio::async_read(socket, asio::buffer(into, size), as_tuple);
  co_return !error && read == size;
}

asio::awaitable<bool> write_all(tcp::socket& socket, const void* bytes, std::size_t size) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(bytes, size), as_tuple);
  co_return !error && written == size;
}

// The 10-byte reply, always with 0.0.0.0:0 as the bound address.
asio::awaitable<bool> reply(tcp::socket& socket, Reply code) {
  // The bytes are version 5, the code, a reserved zero, address type 1 (IPv4), and six zero bytes
  // for the address and port.
  const std::uint8_t bytes[10] = {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0};
  co_return co_await write_all(socket, bytes, sizeof bytes);
}

// The greeting and the request. Nothing when the connection is to be closed (any reply it needed
// has been sent).
asio::awaitable<std::optional<Request>> handshake(tcp::socket& client) {
  std::uint8_t head[2];
  const bool greeted = co_await read_exactly(client, head, 2);
  // The greeting is version 5 and a count of offered methods; any other version is closed without
  // a reply.
  if (!greeted || head[0] != 0x05) co_return std::nullopt;
  std::uint8_t methods[255];
  if (head[1] > 0) {
    const bool offered = co_await read_exactly(client, methods, head[1]);
    if (!offered) co_return std::nullopt;
  }
  // With a zero count `memchr` looks at no bytes, so a client that offers no methods gets 0xFF (no
  // acceptable method) and is closed.
  const bool without_authentication = std::memchr(methods, 0x00, head[1]) != nullptr;
  const std::uint8_t choice[2] = {0x05, static_cast<std::uint8_t>(without_authentication ? 0x00 : 0xFF)};
  const bool chosen = co_await write_all(client, choice, 2);
  if (!chosen || !without_authentication) co_return std::nullopt;

  std::uint8_t request[4];
  const bool asked = co_await read_exactly(client, request, 4);
  if (!asked || request[0] != 0x05) co_return std::nullopt;
  // Only CONNECT, command 1, is served.
  if (request[1] != 0x01) {
    co_await reply(client, command_not_supported);
    co_return std::nullopt;
  }
  Request out;
  // Address type 1 is four IPv4 bytes, type 4 is sixteen IPv6 bytes, and type 3 is a
  // length-prefixed name.
  if (request[3] == 0x01 || request[3] == 0x04) {
    Address address;
    address.v6 = request[3] == 0x04;
    const bool read = co_await read_exactly(client, address.bytes.data(), address.v6 ? 16 : 4);
    if (!read) co_return std::nullopt;
    out.host = address;
  } else if (request[3] == 0x03) {
    std::uint8_t length = 0;
    const bool sized = co_await read_exactly(client, &length, 1);
    if (!sized) co_return std::nullopt;
    std::string name(length, '\0');
    if (length > 0) {
      const bool named = co_await read_exactly(client, name.data(), length);
      if (!named) co_return std::nullopt;
    }
    // A name that is an address literal is treated as that address, so it skips the local-name
    // rule but still goes through `is_public`.
    if (!base::is_valid_utf8(name)) co_return std::nullopt;
    if (auto literal = Address::parse(name)) {
      out.host = *literal;
    } else {
      out.host = std::move(name);
    }
  } else {
    co_await reply(client, address_type_not_supported);
    co_return std::nullopt;
  }
  std::uint8_t port[2];
  const bool ported = co_await read_exactly(client, port, 2);
  if (!ported) co_return std::nullopt;
  // The port is big-endian: the bytes 0x01 0xBB give 443.
  out.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return out;
}

// The system resolver: Asio runs the look-up on a thread of its own, off the proxy's executor.
asio::awaitable<std::optional<std::vector<Address>>> system_resolve(std::string host) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The empty service leaves each endpoint's port at 0. Only the addresses are used; `candidates`
  // pairs them with the requested port.
  auto [error, results] = co_await resolver.async_resolve(host, "", as_tuple);
  if (error) co_return std::nullopt;
  std::vector<Address> addresses;
  for (const auto& entry : results) {
    const auto ip = entry.endpoint().address();
    Address address;
    if (ip.is_v4()) {
      const auto bytes = ip.to_v4().to_bytes();
      std::memcpy(address.bytes.data(), bytes.data(), 4);
    } else {
      address.v6 = true;
      const auto bytes = ip.to_v6().to_bytes();
      std::memcpy(address.bytes.data(), bytes.data(), 16);
    }
    addresses.push_back(address);
  }
  co_return addresses;
}

tcp::endpoint to_tcp(const Endpoint& endpoint) {
  if (!endpoint.address.v6) {
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), endpoint.address.bytes.data(), 4);
    return {asio::ip::address_v4(bytes), endpoint.port};
  }
  asio::ip::address_v6::bytes_type bytes;
  std::memcpy(bytes.data(), endpoint.address.bytes.data(), 16);
  return {asio::ip::address_v6(bytes), endpoint.port};
}

// The candidates that may be tried: nothing after a refusal (the reply has been sent).
asio::awaitable<std::optional<std::vector<Endpoint>>> candidates(const std::shared_ptr<State>& state,
                                                                 tcp::socket& client, Request request) {
  std::vector<Address> addresses;
  // Local names are refused before any look-up, so they are never passed to a resolver.
  if (auto* name = std::get_if<std::string>(&request.host)) {
    if (local_name(*name)) {
      co_await reply(client, not_allowed);
      co_return std::nullopt;
    }
    auto resolving = state->options.resolve ? state->options.resolve(*name) : system_resolve(*name);
    auto resolved = co_await std::move(resolving);
    if (!resolved) {
      co_await reply(client, unreachable);
      co_return std::nullopt;
    }
    addresses = std::move(*resolved);
  } else {
    addresses.push_back(std::get<Address>(request.host));
  }
  // Own networks are listed anew for every request, so interface changes apply to the next
  // connection.
  const std::vector<Network> own = state->options.own_networks ? state->options.own_networks() : own_networks();
  std::vector<Endpoint> kept;
  // Every resolved address is filtered, not just the first; the request is refused only when none
  // is public.
  for (const Address& address : addresses) {
    if (is_public(address, own)) kept.push_back(Endpoint{address, request.port});
  }
  if (kept.empty()) {
    co_await reply(client, not_allowed);
    co_return std::nullopt;
  }
  co_return kept;
}

// Connects the upstream socket to the first candidate that answers within its limit.
asio::awaitable<bool> connect_first(const std::shared_ptr<State>& state, const std::shared_ptr<Connection>& connection,
                                    const std::vector<Endpoint>& kept) {
  for (const Endpoint& candidate : kept) {
    if (state->stopped) co_return false;
    // The dial hook may change where the connection goes, but only after the candidate has passed
    // the public-address filter.
    const Endpoint target = state->options.dial ? state->options.dial(candidate) : candidate;
    connection->upstream.emplace(state->strand);
    // Bumping before arming makes any earlier limit stale. Bumping again after the connect ends
    // this limit, so a timer that fires late cannot close the connected socket.
    ++connection->step;
    limit_step(state, connection, state->options.timings.connect,
               [](Connection& c) -> tcp::socket& { return *c.upstream; });
    auto [error] = co_await connection->upstream->async_connect(to_tcp(target), as_tuple);
    ++connection->step;
    // A connect that completed just as the limit closed the socket is caught by `is_open` and
    // counts as a failure.
    if (!error && connection->upstream->is_open()) co_return true;
    boost::system::error_code ignored;
    connection->upstream->close(ignored);
  }
  co_return false;
}

// Copies one direction; at the end of `from` the write side of `to` is shut down, and a failure
// closes both streams so that the other direction ends as well.
asio::awaitable<void> pump(std::shared_ptr<Connection> connection, tcp::socket& from, tcp::socket& to) {
  std::array<char, 8192> buffer;
  for (;;) {
    auto [read_error, read] = co_await from.async_read_some(asio::buffer(buffer), as_tuple);
    // Bytes that were read are written before the error is examined, so data arriving together
    // with the end of stream is still forwarded.
    if (read > 0) {
      const bool written = co_await write_all(to, buffer.data(), read);
      if (!written) {
        connection->close();
        co_return;
      }
    }
    if (read_error == asio::error::eof) {
      boost::system::error_code ignored;
      // End of stream is passed on as a half close; the other direction keeps running until it
      // reaches its own end.
      to.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) {
      connection->close();
      co_return;
    }
  }
}

// The handshake is limited on the client socket, and the step bump after it disarms that limit for
// the rest of the connection.
asio::awaitable<void> serve_steps(std::shared_ptr<State> state, std::shared_ptr<Connection> connection) {
  limit_step(state, connection, state->options.timings.handshake, [](Connection& c) -> tcp::socket& { return c.client; });
  auto request = co_await handshake(connection->client);
  ++connection->step;
  // `stopped` is checked after each await because `stop` may have run on the strand meanwhile.
  if (!request || state->stopped) co_return;

  auto kept = co_await candidates(state, connection->client, std::move(*request));
  if (!kept || state->stopped) co_return;
  const bool connected = co_await connect_first(state, connection, *kept);
  if (state->stopped) co_return;
  if (!connected) {
    // When no candidate connects, the client gets unreachable; a stopped proxy sends nothing.
    co_await reply(connection->client, unreachable);
    co_return;
  }
  const bool replied = co_await reply(connection->client, succeeded);
  if (!replied) co_return;

  using namespace asio::experimental::awaitable_operators;
  // The two directions run at once, and the connection is served until both have ended.
  auto both_ways = pump(connection, connection->client, *connection->upstream) &&
                   pump(connection, *connection->upstream, connection->client);
  co_await std::move(both_ways);
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket client) {
  auto connection = std::make_shared<Connection>(std::move(client));
  // A list keeps `entry` valid while other connections are added and erased, so each connection
  // removes exactly itself.
  state->connections.push_front(connection);
  const auto entry = state->connections.begin();
  try {
    co_await serve_steps(state, connection);
  } catch (const std::exception&) {
    // The connection ends; the proxy goes on.
  }
  // Closing here releases both sockets however the steps ended, before the entry is dropped.
  connection->close();
  state->connections.erase(entry);
}

asio::awaitable<void> accept_loop(std::shared_ptr<State> state) {
  for (;;) {
    auto [error, socket] = co_await state->acceptor.async_accept(as_tuple);
    // `stop` closes the acceptor, which ends a pending accept with an error. The flag tells that
    // apart from an ordinary accept failure, which is retried after `accept_retry`.
    if (state->stopped) co_return;
    if (error) {
      asio::steady_timer pause(state->strand, state->options.timings.accept_retry);
      co_await pause.async_wait(as_tuple);
      if (state->stopped) co_return;
      continue;
    }
    // Each connection runs as its own coroutine on the same strand, so the shared state needs no
    // locking.
    asio::co_spawn(state->strand, serve(state, std::move(socket)), asio::detached);
  }
}

void stop(const std::shared_ptr<State>& state) {
  // Posted because the flag, the acceptor and the list belong to the strand, while the caller may
  // be on any thread. The captured pointer keeps the state alive until the closes have run.
  asio::post(state->strand, [state] {
    state->stopped = true;
    boost::system::error_code ignored;
    state->acceptor.close(ignored);
    for (const auto& connection : state->connections) connection->close();
  });
}

}  // namespace

Proxy::Proxy(std::shared_ptr<State> state) : state_(std::move(state)) {}
Proxy::Proxy(Proxy&&) noexcept = default;
Proxy& Proxy::operator=(Proxy&& other) noexcept {
  if (this != &other) {
    // The proxy being replaced is stopped before this object takes the other's state. The
    // moved-from object then holds nothing and stops nothing when destroyed.
    if (state_) stop(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}
Proxy::~Proxy() {
  if (state_) stop(state_);
}

// Must not be called on a moved-from Proxy, whose state is empty.
std::uint16_t Proxy::port() const { return state_->port; }

std::expected<Proxy, std::error_code> start(const asio::any_io_executor& executor, Options options) {
  auto state = std::make_shared<State>(asio::make_strand(executor), std::move(options));
  boost::system::error_code error;
  const tcp::endpoint loopback(asio::ip::address_v4::loopback(), 0);
  state->acceptor.open(loopback.protocol(), error);
  if (!error) state->acceptor.bind(loopback, error);
  if (!error) state->acceptor.listen(asio::socket_base::max_listen_connections, error);
  // The first failure among open, bind and listen is returned, and the later calls are skipped.
  if (error) return std::unexpected(std::error_code(error));
  state->port = state->acceptor.local_endpoint(error).port();
  if (error) return std::unexpected(std::error_code(error));
  // The accept loop is started only once the port is known.
  asio::co_spawn(state->strand, accept_loop(state), asio::detached);
  return Proxy(std::move(state));
}

}  // namespace agent::html_render::proxy
