// The render browser's SOCKS5 proxy and its rules. The server tests speak SOCKS5 over real sockets
// on 127.0.0.1; "public" names and addresses reach loopback listeners only through the dial seam.

#include "agent/html_render/proxy.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <vector>

#include "runtime/runtime.hpp"

namespace agent_html_render_proxy_test {
namespace {

using namespace agent::html_render::proxy;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Parses the address text and records a failed expectation naming it if that fails. A default
// Address is returned then, so one bad literal fails a single check instead of ending the whole
// test.
Address ip(const char* text) {
  auto parsed = Address::parse(text);
  EXPECT_TRUE(parsed) << text;
  return parsed.value_or(Address{});
}

// The expected cases: case and trailing dots are ignored, and a name whose last label is local
// counts as local. "local.example.com" and "app.localhost" have more than one label and do not end
// in local, so they are not local. Empty and all-dot names are taken as local.
TEST(ProxyRules, LocalNamesAreSingleLabelsAndDotLocal) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},        {"LOCALHOST.", true},        {"printer.local", true},
      {"Printer.LOCAL..", true},  {"...", true},               {"", true},
      {"my-mac", true},           {"example.com", false},      {"cdn.example.com.", false},
      {"app.localhost", false},   {"local.example.com", false}, {"notlocal", true},
  };
  for (const auto& [name, local] : cases) EXPECT_EQ(local_name(name), local) << '"' << name << '"';
}

TEST(ProxyRules, WhichAddressesArePublic) {
  struct Case {
    const char* address;
    bool is_public;
  };
  const Case cases[] = {
      // IPv4: every special range at its edges, and ordinary (also documentation) addresses.
      {"8.8.8.8", true}, {"1.1.1.1", true}, {"192.0.2.1", true}, {"0.1.2.3", false}, {"10.1.2.3", false},
      {"100.63.255.255", true}, {"100.64.0.1", false}, {"100.100.0.1", false}, {"100.128.0.0", true},
      {"127.0.0.2", false}, {"169.254.1.1", false}, {"169.254.169.254", false}, {"172.15.255.255", true},
      {"172.16.0.0", false}, {"172.31.255.255", false}, {"172.32.0.0", true}, {"192.168.1.1", false},
      {"198.17.255.255", true}, {"198.19.0.1", false}, {"198.20.0.0", true}, {"223.255.255.255", true},
      {"224.0.0.1", false}, {"255.255.255.255", false},
      // IPv6.
      {"2606:4700::", true}, {"::", false}, {"::1", false}, {"::8.8.8.8", false},
      {"::ffff:192.168.1.1", false}, {"::ffff:8.8.8.8", true}, {"64:ff9b::a00:1", false},
      {"64:ff9b::808:808", true}, {"64:ff9b:1::808:808", false}, {"2002:c0a8:101::", false},
      {"2002:808:808::", true}, {"2001::1", false}, {"2001:db8::1", true}, {"fd12::1", false}, {"fc00::1", false},
      {"fe80::1", false}, {"fec0::1", false}, {"ff02::1", false},
  };
  // An empty list of own networks, so only the fixed special ranges decide.
  for (const Case& c : cases) EXPECT_EQ(is_public(ip(c.address), {}), c.is_public) << c.address;
}

TEST(ProxyRules, OwnNetworksAreRefusedInTheirOwnFamily) {
  const std::vector<Network> own = {
      interface_network(ip("203.0.113.7"), 24),
      interface_network(ip("198.51.100.9"), 0),  // prefix 0 would be everything: only the address counts
      interface_network(ip("2606:4700::1"), 64),
      interface_network(ip("2a00::1"), 16),  // too wide for IPv6: only the address counts
  };
  // interface_network replaces a prefix that is too wide with a single-host prefix, 32 for IPv4
  // and 128 for IPv6, so a bad interface mask cannot refuse the whole address space.
  EXPECT_EQ(own[1].prefix, 32u);
  EXPECT_EQ(own[3].prefix, 128u);
  const std::pair<const char*, bool> cases[] = {
      {"203.0.113.99", false},       {"203.0.114.1", true},   {"198.51.100.9", false},
      {"198.51.100.10", true},       {"8.8.8.8", true},       {"::ffff:203.0.113.99", false},
      {"2606:4700::abcd", false},    {"2606:4701::1", true},  {"2a00::1", false},
      {"2a00::2", true},
  };
  for (const auto& [address, expected] : cases) EXPECT_EQ(is_public(ip(address), own), expected) << address;
}

TEST(ProxyRules, TheMachinesOwnNetworksIncludeLoopback) {
  // Reads the real machine's interfaces. Finding the entry relies on Network's equality comparing
  // both the address and the prefix.
  const auto own = own_networks();
  const Network loopback = interface_network(ip("127.0.0.1"), 8);
  EXPECT_NE(std::find(own.begin(), own.end(), loopback), own.end());
}

// ---- The server ----------------------------------------------------------------------------------

// A blocking client socket with a read limit.
class Client {
 public:
  // Connects in the constructor. Success is kept in connected_ rather than asserted, so callers
  // can check that a connection was refused.
  explicit Client(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Client() { ::close(fd_); }

  bool connected() const { return connected_; }
  // The whole buffer must go out in one call. MSG_NOSIGNAL makes a write to a peer that already
  // closed fail with an error instead of raising SIGPIPE.
  void send(const Bytes& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  void send(std::string_view text) { send(Bytes(text.begin(), text.end())); }
  // Half-closes the socket: the peer reads end of stream, but this side can still receive.
  void shut_writes() { ::shutdown(fd_, SHUT_WR); }

  // Everything until the peer closes (or resets), or until `limit` passes; `closed` tells which.
  Bytes until_close(bool& closed, std::chrono::milliseconds limit = 5s) {
    Bytes out;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left <= 0ms) return out;
      pollfd p{fd_, POLLIN, 0};
      // poll gets only the time left, so the whole read loop respects the single deadline. A
      // timeout or a poll error returns with closed still false.
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
      std::uint8_t buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // A return of 0 is an orderly close and a negative return is a reset or other error; both
      // count as closed.
      if (n <= 0) {
        closed = true;
        return out;
      }
      out.insert(out.end(), buffer, buffer + n);
    }
  }
  // Reads until size bytes have arrived, or until a poll waits 5 seconds with nothing to read, or
  // until the peer closes. A short result shows up as a mismatch in the caller's comparison.
  Bytes exactly(std::size_t size) {
    Bytes out;
    while (out.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      std::uint8_t buffer[4096];
      // Never asks for more than what is still missing, so bytes the proxy sends later stay in the
      // socket for the next read.
      const ssize_t n = ::recv(fd_, buffer, std::min(sizeof buffer, size - out.size()), 0);
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

 private:
  int fd_;
  bool connected_ = false;
};

// A loopback listener standing in for a public server: answers each connection's bytes upper-cased
// and closes its side once the client has finished sending.
class UpperServer {
 public:
  // Binding port 0 lets the kernel choose a free port, and getsockname reads back which one it
  // chose.
  UpperServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 8);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Accepts exactly one connection and echoes it until the client stops sending. A second client
    // would be queued but never served.
    thread_ = std::thread([this] {
      const int connection = ::accept(fd_, nullptr, nullptr);
      if (connection < 0) return;
      char buffer[4096];
      for (;;) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        // recv returns 0 once the other side has shut its writes, so the loop ends and the close
        // below reaches the client.
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) buffer[i] = static_cast<char>(std::toupper(buffer[i]));
        ::send(connection, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL);
      }
      ::close(connection);
    });
  }
  // Shutting down the listening socket makes a still-pending accept fail, so the thread returns
  // and join does not wait for a client that never comes.
  ~UpperServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// A port on which nothing listens.
std::uint16_t closed_port() {
  // Binds to an ephemeral port, reads it, and closes the socket. Connecting to that port
  // afterwards is refused because nothing listens there.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

// A SOCKS5 greeting: version 5, one method offered, and that method is 0, no authentication.
Bytes greeting() { return {0x05, 0x01, 0x00}; }
// The server's choice of method 0.
const Bytes chose_no_authentication = {0x05, 0x00};

// A request with address type 3, a domain name. The command defaults to 1, CONNECT. The name
// length takes one byte, so names here must stay within 255 bytes.
Bytes request_name(std::string_view name, std::uint16_t port, std::uint8_t command = 0x01) {
  Bytes out = {0x05, command, 0x00, 0x03, static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  // The port is written big-endian: 443 gives 0x01 then 0xBB.
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

Bytes request_address(const Address& address, std::uint16_t port) {
  // Address type 4 with 16 bytes for IPv6, or type 1 with the first 4 bytes of the address for
  // IPv4.
  Bytes out = {0x05, 0x01, 0x00, static_cast<std::uint8_t>(address.v6 ? 0x04 : 0x01)};
  out.insert(out.end(), address.bytes.begin(), address.bytes.begin() + (address.v6 ? 16 : 4));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

// The 10-byte reply the tests expect: version, code, a reserved zero, type 1 (IPv4), a zero
// address and a zero port. Code 0 means success, 2 not allowed, 4 host unreachable, 7 command not
// supported and 8 address type not supported.
Bytes reply(std::uint8_t code) { return {0x05, code, 0x00, 0x01, 0, 0, 0, 0, 0, 0}; }

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Orders endpoints by family, then address bytes, then port. This gives std::map a strict order,
// so Endpoint can be a key in the routes.
struct EndpointLess {
  bool operator()(const Endpoint& a, const Endpoint& b) const {
    return std::tie(a.address.v6, a.address.bytes, a.port) < std::tie(b.address.v6, b.address.bytes, b.port);
  }
};

class ProxyServer : public testing::Test {
 protected:
  // Names the fake resolver knows; any other name fails to resolve.
  struct Fakes {
    // The proxy calls resolve and dial on the runtime's threads while the test thread reads the
    // records, so every access takes this lock.
    std::mutex mutex;
    std::map<std::string, std::vector<Address>> names;
    std::vector<std::string> looked_up;
    std::vector<Endpoint> dialled;
    // Maps a public endpoint the proxy dials to the loopback endpoint it really reaches.
    std::map<Endpoint, Endpoint, EndpointLess> routes;
  };

  // Built before fakes_ and the proxies, and so destroyed after them.
  runtime::Runtime runtime_{{.async_threads = 2, .blocking_threads = 2, .on_task_fault = {}}};
  // Shared so that the callbacks in Options keep the fakes alive for as long as the proxy holds
  // them.
  std::shared_ptr<Fakes> fakes_ = std::make_shared<Fakes>();
  std::vector<Network> own_ = {interface_network(ip("203.0.113.7"), 24)};

  Options options(Timings timings = {}) {
    auto fakes = fakes_;
    Options o;
    // Records every host asked for, then answers with the listed addresses. A name that is not
    // listed yields an empty optional, and the tests read that as a failed lookup.
    o.resolve = [fakes](std::string host) -> boost::asio::awaitable<std::optional<std::vector<Address>>> {
      std::optional<std::vector<Address>> found;
      {
        std::lock_guard lock(fakes->mutex);
        fakes->looked_up.push_back(host);
        if (auto it = fakes->names.find(host); it != fakes->names.end()) found = it->second;
      }
      co_return found;
    };
    // Captures a copy of own_ at the moment options() is called.
    o.own_networks = [own = own_] { return own; };
    // Records each candidate in the order the proxy dials it, then returns where to really
    // connect.
    o.dial = [fakes](const Endpoint& candidate) {
      std::lock_guard lock(fakes->mutex);
      fakes->dialled.push_back(candidate);
      auto it = fakes->routes.find(candidate);
      // An unrouted candidate goes nowhere reachable: a loopback port nobody listens on.
      return it != fakes->routes.end() ? it->second : Endpoint{ip("127.0.0.1"), closed_port()};
    };
    o.timings = timings;
    return o;
  }

  // A failed start is reported through the expectation; value() on the error then throws, so that
  // test stops there.
  Proxy start_proxy(Timings timings = {}) {
    auto started = start(runtime_.executor(), options(timings));
    EXPECT_TRUE(started) << started.error().message();
    return std::move(started).value();
  }

  std::vector<std::string> looked_up() {
    std::lock_guard lock(fakes_->mutex);
    return fakes_->looked_up;
  }
  std::vector<Endpoint> dialled() {
    std::lock_guard lock(fakes_->mutex);
    return fakes_->dialled;
  }
  // Makes the public address:port lead to a loopback listener on loopback_port.
  void route(const char* address, std::uint16_t port, std::uint16_t loopback_port) {
    std::lock_guard lock(fakes_->mutex);
    fakes_->routes[Endpoint{ip(address), port}] = Endpoint{ip("127.0.0.1"), loopback_port};
  }
};

TEST_F(ProxyServer, RefusesWithTheRightReplyAndClosesAfterIt) {
  // private.example mixes IPv4 private, loopback and mapped-private addresses, so the test expects
  // none of them to be dialled.
  fakes_->names = {
      {"private.example", {ip("10.0.0.1"), ip("127.0.0.1"), ip("::ffff:192.168.1.1")}},
      {"empty.example", {}},
      {"neighbour.example", {ip("203.0.113.99")}},
  };
  struct Case {
    const char* name;
    Bytes sent;
    Bytes answered;       // everything received before the proxy closed
    bool looked_up;       // whether the resolver was asked
  };
  const Bytes accepted = chose_no_authentication;
  // answered is compared byte for byte with everything received before the close. For example,
  // accepted followed by reply(2) is 2 + 10 = 12 bytes. A version-4 greeting gets no bytes at all,
  // and a bad request after a good greeting gets only the method choice.
  const Case cases[] = {
      {"a single-label name", joined({greeting(), request_name("localhost", 80)}), joined({accepted, reply(2)}), false},
      {"a .local name with a trailing dot", joined({greeting(), request_name("Printer.Local.", 631)}),
       joined({accepted, reply(2)}), false},
      {"an empty name", joined({greeting(), request_name("", 80)}), joined({accepted, reply(2)}), false},
      {"a name that does not resolve", joined({greeting(), request_name("nowhere.example", 443)}),
       joined({accepted, reply(4)}), true},
      {"a name with only private addresses", joined({greeting(), request_name("private.example", 443)}),
       joined({accepted, reply(2)}), true},
      {"a name without addresses", joined({greeting(), request_name("empty.example", 443)}),
       joined({accepted, reply(2)}), true},
      {"a name in the machine's own network", joined({greeting(), request_name("neighbour.example", 443)}),
       joined({accepted, reply(2)}), true},
      {"the dotted name of a loopback address", joined({greeting(), request_name("127.0.0.1", 80)}),
       joined({accepted, reply(2)}), false},
      {"IPv4 loopback", joined({greeting(), request_address(ip("127.0.0.1"), 80)}), joined({accepted, reply(2)}),
       false},
      {"IPv6 loopback", joined({greeting(), request_address(ip("::1"), 80)}), joined({accepted, reply(2)}), false},
      {"metadata service", joined({greeting(), request_address(ip("169.254.169.254"), 80)}),
       joined({accepted, reply(2)}), false},
      {"mapped private", joined({greeting(), request_address(ip("::ffff:192.168.1.1"), 80)}),
       joined({accepted, reply(2)}), false},
      {"NAT64 of a private address", joined({greeting(), request_address(ip("64:ff9b::a00:1"), 80)}),
       joined({accepted, reply(2)}), false},
      {"6to4 of a private address", joined({greeting(), request_address(ip("2002:c0a8:101::"), 80)}),
       joined({accepted, reply(2)}), false},
      {"BIND", joined({greeting(), request_name("cdn.example", 80, 0x02)}), joined({accepted, reply(7)}), false},
      {"UDP ASSOCIATE", joined({greeting(), request_name("cdn.example", 80, 0x03)}), joined({accepted, reply(7)}),
       false},
      {"an unknown address type", joined({greeting(), Bytes{0x05, 0x01, 0x00, 0x05, 1, 2, 3, 4, 0, 80}}),
       joined({accepted, reply(8)}), false},
      {"only username and password offered", Bytes{0x05, 0x01, 0x02}, Bytes{0x05, 0xFF}, false},
      {"a greeting of version 4", Bytes{0x04, 0x01, 0x00, 0x50, 127, 0, 0, 1, 0}, Bytes{}, false},
      {"a request of version 4", joined({greeting(), Bytes{0x04, 0x01, 0x00, 0x01, 8, 8, 8, 8, 0, 80}}), accepted,
       false},
      {"a name that is not UTF-8", joined({greeting(), request_name("caf\xE9.example", 80)}), accepted, false},
      {"a request cut short", joined({greeting(), Bytes{0x05, 0x01, 0x00, 0x01, 8, 8}}), accepted, false},
  };
  // One proxy serves every case in turn, so the resolver's log grows across cases and is compared
  // against its size before each one.
  auto proxy = start_proxy();
  for (const Case& c : cases) {
    const auto before = looked_up().size();
    Client client(proxy.port());
    ASSERT_TRUE(client.connected()) << c.name;
    client.send(c.sent);
    // This request lacks its last bytes. Shutting the writes lets the proxy see the end of the
    // stream instead of waiting for the missing bytes.
    if (std::string_view(c.name) == "a request cut short") client.shut_writes();
    bool closed = false;
    EXPECT_EQ(client.until_close(closed), c.answered) << c.name;
    EXPECT_TRUE(closed) << c.name;
    // Local names, dotted addresses and unsupported commands must be refused without the resolver
    // being asked. The other names must be looked up first.
    EXPECT_EQ(looked_up().size() > before, c.looked_up) << c.name;
  }
  EXPECT_TRUE(dialled().empty());  // no refused request came near a connection
}

TEST_F(ProxyServer, RelaysToTheFirstPublicAddressThatAnswers) {
  UpperServer server;
  // The first public address refuses (nothing listens where it is routed), the second answers.
  fakes_->names = {{"cdn.example", {ip("10.0.0.5"), ip("2606:4700::6810:1"), ip("93.184.216.34")}}};
  route("93.184.216.34", 443, server.port());
  auto proxy = start_proxy();

  Client client(proxy.port());
  client.send(joined({greeting(), request_name("cdn.example", 443)}));
  // 12 bytes: the 2-byte method choice and the 10-byte success reply.
  EXPECT_EQ(client.exactly(12), joined({chose_no_authentication, reply(0)}));
  client.send("hello, ");
  EXPECT_EQ(client.exactly(7), Bytes({'H', 'E', 'L', 'L', 'O', ',', ' '}));
  client.send("world");
  client.shut_writes();  // the end of the client's stream reaches the server, which then closes
  bool closed = false;
  EXPECT_EQ(client.until_close(closed), Bytes({'W', 'O', 'R', 'L', 'D'}));
  EXPECT_TRUE(closed);
  // The private address was never tried; the public ones in the resolver's order.
  EXPECT_EQ(dialled(), (std::vector<Endpoint>{{ip("2606:4700::6810:1"), 443}, {ip("93.184.216.34"), 443}}));
}

TEST_F(ProxyServer, ADottedNameIsTakenAsItsAddressWithoutALookUp) {
  UpperServer server;
  route("93.184.216.34", 80, server.port());
  auto proxy = start_proxy();
  Client client(proxy.port());
  // The dotted text is sent as address type 3, a name, but the proxy is expected to use it as an
  // address without a lookup.
  client.send(joined({greeting(), request_name("93.184.216.34", 80)}));
  EXPECT_EQ(client.exactly(12), joined({chose_no_authentication, reply(0)}));
  client.send("abc");
  EXPECT_EQ(client.exactly(3), Bytes({'A', 'B', 'C'}));
  EXPECT_TRUE(looked_up().empty());
}

TEST_F(ProxyServer, PublicAddressesThatDoNotAnswerGiveHostUnreachable) {
  // Neither address has a route, so both dials reach closed ports and are refused.
  fakes_->names = {{"down.example", {ip("93.184.216.34"), ip("8.8.8.8")}}};
  auto proxy = start_proxy();
  Client client(proxy.port());
  client.send(joined({greeting(), request_name("down.example", 443)}));
  bool closed = false;
  EXPECT_EQ(client.until_close(closed), joined({chose_no_authentication, reply(4)}));
  EXPECT_TRUE(closed);
  // Both public addresses were tried before the proxy answered 4, host unreachable.
  EXPECT_EQ(dialled().size(), 2u);
}

TEST_F(ProxyServer, ASilentClientIsClosedWithoutAReplyWhenTheHandshakeLimitPasses) {
  // A limit short enough for the test, which waits up to 5 seconds.
  auto proxy = start_proxy({.handshake = 300ms});
  Client client(proxy.port());
  client.send(greeting());
  const auto started = std::chrono::steady_clock::now();
  bool closed = false;
  // Only the method choice arrives. No request follows, so no reply is sent before the close.
  EXPECT_EQ(client.until_close(closed, 5s), chose_no_authentication);
  EXPECT_TRUE(closed);
  // started is read after the greeting was sent, later than the proxy's limit could have begun, so
  // the bound is kept below 300ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
}

TEST_F(ProxyServer, DroppingTheProxyClosesItsListenerAndItsConnections) {
  UpperServer server;
  route("93.184.216.34", 80, server.port());
  // Held in an optional so that reset() can destroy the proxy while the clients still exist.
  std::optional<Proxy> proxy = start_proxy();
  const std::uint16_t port = proxy->port();
  Client relayed(port);
  relayed.send(joined({greeting(), request_address(ip("93.184.216.34"), 80)}));
  ASSERT_EQ(relayed.exactly(12), joined({chose_no_authentication, reply(0)}));
  Client waiting(port);  // in its handshake

  // One connection is relaying and one is mid-handshake. Both must be closed by the proxy's
  // destruction.
  proxy.reset();
  bool closed = false;
  relayed.until_close(closed);
  EXPECT_TRUE(closed);
  waiting.until_close(closed);
  EXPECT_TRUE(closed);
  bool refused = false;
  // Retries for up to 100 × 20ms = 2 seconds, in case the listener closes slightly after reset()
  // returns.
  for (int i = 0; i < 100 && !refused; ++i) {
    refused = !Client(port).connected();
    if (!refused) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(refused);
}

}  // namespace
}  // namespace agent_html_render_proxy_test
