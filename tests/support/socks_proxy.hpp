// A SOCKS5 proxy on loopback for tests: no authentication, CONNECT to an IPv4 address (given as
// such or as a name that is one, as socks5h sends it). The first `refuse_first` CONNECT requests
// are answered "host unreachable", as a proxy whose route fails for a moment (a Tor circuit) does;
// the others are relayed both ways.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test_support {

class socks_proxy {
 public:
  explicit socks_proxy(int refuse_first = 0);
  ~socks_proxy();  // stops accepting, ends every relay and joins its threads
  socks_proxy(const socks_proxy&) = delete;
  socks_proxy& operator=(const socks_proxy&) = delete;

  // "socks5h://127.0.0.1:PORT", for network.proxy.
  std::string url() const;
  // CONNECT requests seen, refused ones included.
  int connects() const { return connects_; }

 private:
  void accept_loop();
  void serve(int client);

  int listener_ = -1;
  int stop_ = -1;  // an eventfd: readable once the proxy stops
  int port_ = 0;
  std::atomic<int> refuse_left_;
  std::atomic<int> connects_{0};
  std::mutex lock_;
  std::vector<std::thread> relays_;
  std::thread acceptor_;
};

}  // namespace test_support
