#pragma once

// A git:// server for tests, on 127.0.0.1: it takes connections and never answers, so a contact
// with it lasts until the caller gives up.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

namespace test_support {

class SilentGitServer {
 public:
  SilentGitServer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(address.sin_port);
  }
  ~SilentGitServer() { ::close(fd_); }
  std::string url() const { return "git://127.0.0.1:" + std::to_string(port_) + "/repo.git"; }

 private:
  int fd_;
  int port_ = 0;
};

}  // namespace test_support
