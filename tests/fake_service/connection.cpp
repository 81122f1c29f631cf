// One client connection: a stream over the plain or TLS socket, keep-alive, and what a fault
// leaves the socket to do afterwards (reset, close, hang).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "server_impl.hpp"

namespace fake_service {

thread_local connection* current_connection = nullptr;

namespace {

// A stream over a plain or TLS socket that gives up promptly when the server stops and that
// swallows output when a fault says "no answer".
class conn_stream : public httplib::Stream {
 public:
  conn_stream(connection& c, const std::atomic<bool>& stopping,
              std::chrono::milliseconds read_timeout, std::chrono::milliseconds write_timeout)
      : c_(c), stopping_(stopping), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Bytes already read from the socket and not yet consumed (httplib reads headers byte by byte).
  bool has_buffered() const { return buf_pos_ < buf_len_ || (c_.ssl && SSL_pending(c_.ssl) > 0); }

  bool is_readable() const override { return has_buffered() || wait(POLLIN, read_timeout_); }
  bool is_writable() const override { return !c_.drop_output && wait(POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (buf_pos_ < buf_len_) {
      const std::size_t n = std::min(size, buf_len_ - buf_pos_);
      std::memcpy(ptr, buf_ + buf_pos_, n);
      buf_pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!is_readable()) return -1;
    if (size < sizeof buf_) {
      const ssize_t n = raw_read(buf_, sizeof buf_);
      if (n <= 0) return n;
      buf_len_ = static_cast<std::size_t>(n);
      buf_pos_ = 0;
      return read(ptr, size);
    }
    return raw_read(ptr, size);
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (c_.drop_output || !wait(POLLOUT, write_timeout_)) return -1;
    if (c_.ssl) {
      const int n = SSL_write(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::send(c_.sock, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address(true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address(false, ip, port);
  }
  socket_t socket() const override { return c_.sock; }

  // Waits for data up to `limit`; false when nothing came, the peer left or the server stops.
  bool wait(short events, std::chrono::milliseconds limit) const {
    const auto deadline = steady::now() + limit;
    for (;;) {
      if (stopping_) return false;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
      if (left.count() <= 0) return false;
      pollfd p{c_.sock, events, 0};
      const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50)));
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return false;
    }
  }

 private:
  ssize_t raw_read(char* ptr, std::size_t size) {
    if (c_.ssl) {
      const int n = SSL_read(c_.ssl, ptr, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
      return n > 0 ? n : -1;
    }
    ssize_t n;
    do {
      n = ::recv(c_.sock, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int r = remote ? ::getpeername(c_.sock, reinterpret_cast<sockaddr*>(&addr), &len)
                         : ::getsockname(c_.sock, reinterpret_cast<sockaddr*>(&addr), &len);
    if (r != 0) return;
    char buf[INET6_ADDRSTRLEN] = {};
    if (addr.ss_family == AF_INET) {
      const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
      ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
      port = ntohs(a->sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
      ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
      port = ntohs(a->sin6_port);
    }
    ip = buf;
  }

  connection& c_;
  const std::atomic<bool>& stopping_;
  std::chrono::milliseconds read_timeout_;
  std::chrono::milliseconds write_timeout_;
  char buf_[8192];
  std::size_t buf_pos_ = 0;
  std::size_t buf_len_ = 0;
};

}  // namespace

bool server::impl::serve_connection(int sock) {
  const int one = 1;
  ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connection c;
  c.sock = sock;
  bool ret = false;
  if (ssl_ctx) {
    c.ssl = SSL_new(ssl_ctx);
    if (!c.ssl || SSL_set_fd(c.ssl, sock) != 1 || !tls_accept(c.ssl, sock, stopping)) {
      if (c.ssl) SSL_free(c.ssl);
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
      return false;
    }
  }
  {
    conn_stream strm(c, stopping, std::chrono::seconds(5), std::chrono::seconds(5));
    current_connection = &c;
    std::size_t count = std::max<std::size_t>(1, options.keep_alive_max);
    const auto keep_alive =
        std::chrono::duration_cast<std::chrono::milliseconds>(options.keep_alive_timeout);
    while (!stopping && count > 0) {
      if (!strm.has_buffered() && !strm.wait(POLLIN, keep_alive)) break;
      const bool close_connection = count == 1 || stopping;
      bool connection_closed = false;
      try {
        ret = http->run_request(strm, close_connection, connection_closed, c.ssl);
      } catch (...) {
        ret = false;
      }
      if (c.after != connection::after_t::none || !ret || connection_closed) break;
      --count;
    }
    current_connection = nullptr;
  }
  if (c.after == connection::after_t::hang) wait_until_stopped();
  if (c.after == connection::after_t::garbled) {
    // Raw, past the HTTP layer: what a broken middlebox puts in place of an answer.
    if (c.ssl) {
      SSL_write(c.ssl, c.garbled_bytes.data(), static_cast<int>(c.garbled_bytes.size()));
    } else {
      [[maybe_unused]] const auto sent =
          ::send(sock, c.garbled_bytes.data(), c.garbled_bytes.size(), MSG_NOSIGNAL);
    }
  }
  if (c.after == connection::after_t::reset) {
    linger l{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    if (c.ssl) SSL_free(c.ssl);
    ::close(sock);
    return ret;
  }
  if (c.ssl) {
    if (c.after == connection::after_t::none) SSL_shutdown(c.ssl);
    SSL_free(c.ssl);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ret;
}

}  // namespace fake_service
