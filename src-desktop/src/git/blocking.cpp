#include "git/blocking.hpp"

namespace git::blocking {

boost::asio::thread_pool& pool() {
  // Enough for the 16 metadata or file reads that one counting stage keeps in flight to overlap
  // on a slow disk, without a thread per caller.
  static boost::asio::thread_pool threads(8);
  return threads;
}

}  // namespace git::blocking
