#pragma once

// The network confinement of the headless render browser: a loopback SOCKS5 server (no
// authentication, CONNECT only) that is the browser's only way out, and the rules it asks before it
// connects anywhere. A page written by an agent may load scripts, fonts and images from public
// hosts, but must not reach this machine, its own networks, private or special-purpose ranges, or
// local names; so a host name that is local is refused without a look-up, and every address, given
// or resolved, is checked against the rules and the machine's own networks (read afresh for each
// request) before a connection is tried.
//
// One proxy serves one browser and lives as long as its `Proxy` handle: dropping the handle closes
// the listener and every connection (from any thread). All of a proxy's tasks run on one strand of
// the executor it was started on, so they share nothing unguarded; name look-ups run off it. The
// proxy logs nothing: a refused request shows in the browser as a failed load.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace agent::html_render::proxy {

// An IPv4 address (its four bytes first in `bytes`, the rest zero) or an IPv6 address.
struct Address {
  bool v6 = false;
  std::array<std::uint8_t, 16> bytes{};

  static Address v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  // A dotted IPv4 or a textual IPv6 address literal (no brackets); nothing for anything else.
  static std::optional<Address> parse(std::string_view text);
  std::string text() const;

  friend bool operator==(const Address&, const Address&) = default;
};

// One network the machine is attached to: an interface's address and the prefix length of its netmask.
struct Network {
  std::uint32_t prefix = 0;
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};

  friend bool operator==(const Network&, const Network&) = default;
};

// Whether a requested host name names this machine or its local network: after dropping trailing
// dots, an empty name, a single label ("localhost", the machine's own name) or a name ending in
// ".local" (compared in any letter case).
bool local_name(std::string_view host);

// The networks of every IPv4 and IPv6 address of the machine's interfaces, read now; empty when the
// list cannot be read. A prefix shorter than 8 (IPv4) or 32 (IPv6), or longer than the address, counts
// as the single address, so that a default route or a broken netmask never makes the internet "own".
std::vector<Network> own_networks();
// The network of one interface address whose netmask has `mask_bits` one bits, under that rule.
Network interface_network(const Address& address, std::uint32_t mask_bits);

// Whether the render browser may connect to the address: not when it lies in a private, loopback,
// link-local, shared, benchmarking, multicast or reserved range (IPv4, or IPv6 embedding such an IPv4
// address through mapping, NAT64 or 6to4), in the unique-local, link-local, multicast, Teredo or
// local-use NAT64 ranges of IPv6, or in one of `own` of its family. A mapped IPv4 address is judged
// entirely as the IPv4 address, own IPv4 networks included.
bool is_public(const Address& address, const std::vector<Network>& own);

struct Timings {
  // The whole greeting and request, from the connection's start; then it is closed without a reply.
  std::chrono::milliseconds handshake = std::chrono::seconds(10);
  // Each attempt to connect to one candidate address.
  std::chrono::milliseconds connect = std::chrono::seconds(10);
  // The pause after a failed accept.
  std::chrono::milliseconds accept_retry = std::chrono::milliseconds(50);
};

struct Endpoint {
  Address address;
  std::uint16_t port = 0;

  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// What the proxy asks of the outside world; each left empty takes the real one. Tests give their
// own so that nothing leaves 127.0.0.1.
struct Options {
  // The addresses a (non-local) name resolves to, in the resolver's order; nothing when the look-up
  // fails. The real one runs the system resolver off the proxy's executor.
  std::function<boost::asio::awaitable<std::optional<std::vector<Address>>>(std::string host)> resolve;
  // The machine's own networks, asked once per request.
  std::function<std::vector<Network>()> own_networks;
  // The endpoint really dialled for a candidate that passed the rules: the candidate itself.
  std::function<Endpoint(const Endpoint&)> dial;
  Timings timings;
};

// A running proxy. Move-only; dropping it stops the proxy.
class Proxy {
 public:
  struct State;
  explicit Proxy(std::shared_ptr<State> state);
  Proxy(Proxy&&) noexcept;
  Proxy& operator=(Proxy&&) noexcept;
  ~Proxy();

  // The port it listens on at 127.0.0.1.
  std::uint16_t port() const;

 private:
  std::shared_ptr<State> state_;
};

// Binds 127.0.0.1 on a port the system chooses and starts accepting; the bind's error otherwise.
std::expected<Proxy, std::error_code> start(const boost::asio::any_io_executor& executor, Options options = {});

}  // namespace agent::html_render::proxy
