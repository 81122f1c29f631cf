/*
 * Accepts clients on one thread and serves each on a thread of its own: the greeting, the request,
 * then bytes copied both ways to the target. Every wait for incoming data also polls one shared
 * stop descriptor, which the destructor makes readable; as nothing reads it back, it wakes all the
 * waiting threads and stays on. The destructor joins the acceptor before the relay threads,
 * because only the acceptor adds to their list, and closes the shared descriptors last, when no
 * thread uses them.
 */
#include "support/socks_proxy.hpp"

#include "support/owned_fd.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

namespace test_support {
namespace {

// One-byte codes of the SOCKS5 protocol. From succeeded on they are reply codes, so the same
// number can mean something else in a request.
constexpr std::uint8_t version = 5;
constexpr std::uint8_t no_authentication = 0;
constexpr std::uint8_t connect_command = 1;
constexpr std::uint8_t ipv4_address = 1;
constexpr std::uint8_t domain_name = 3;
constexpr std::uint8_t succeeded = 0;
constexpr std::uint8_t host_unreachable = 4;
constexpr std::uint8_t connection_refused = 5;
constexpr std::uint8_t address_type_not_supported = 8;

// Waits until `fd` is readable; false once the proxy stops or on a failure.
bool readable(int fd, int stop) {
  std::array<pollfd, 2> wanted{{{fd, POLLIN, 0}, {stop, POLLIN, 0}}};
  while (::poll(wanted.data(), wanted.size(), -1) < 0) {
    if (errno != EINTR) return false;
  }
  // The stop wins even when fd has data too, so a busy connection cannot hold up the destructor.
  return wanted[1].revents == 0 && wanted[0].revents != 0;
}

bool read_exactly(int fd, int stop, void* into, std::size_t size) {
  auto* at = static_cast<char*>(into);
  while (size > 0) {
    if (!readable(fd, stop)) return false;
    const ssize_t got = ::recv(fd, at, size, 0);
    // A peer that closes halfway counts as a failure, so a caller never works on a partly filled
    // buffer. A size of 0 succeeds without waiting.
    if (got <= 0) return false;
    at += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

bool write_all(int fd, const void* from, std::size_t size) {
  const auto* at = static_cast<const char*>(from);
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default SIGPIPE
    // would end the whole test program.
    const ssize_t sent = ::send(fd, at, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    at += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool reply(int fd, std::uint8_t code) {
  // After the code come a reserved 0, the address type, four address bytes and two port bytes. The
  // bound address is sent as zeros.
  const std::array<std::uint8_t, 10> answer{version, code, 0, ipv4_address, 0, 0, 0, 0, 0, 0};
  return write_all(fd, answer.data(), answer.size());
}

// Copies bytes both ways until either side ends or the proxy stops.
void relay(int a, int b, int stop) {
  std::array<char, 65536> buffer{};
  std::array<pollfd, 3> wanted{{{a, POLLIN, 0}, {b, POLLIN, 0}, {stop, POLLIN, 0}}};
  for (;;) {
    if (::poll(wanted.data(), wanted.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (wanted[2].revents != 0) return;
    for (int side = 0; side < 2; ++side) {
      if (wanted[side].revents == 0) continue;
      const ssize_t got = ::recv(wanted[side].fd, buffer.data(), buffer.size(), 0);
      if (got <= 0) return;
      if (!write_all(wanted[1 - side].fd, buffer.data(), static_cast<std::size_t>(got))) return;
    }
  }
}

}  // namespace

socks_proxy::socks_proxy(int refuse_first) : refuse_left_(refuse_first) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Its counter starts at 0, so it is not readable until the destructor writes 1.
  stop_ = ::eventfd(0, EFD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || stop_ < 0 ||
      ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, SOMAXCONN) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    // A constructor that throws gets no destructor call, so the descriptors are closed by hand.
    if (listener_ >= 0) ::close(listener_);
    if (stop_ >= 0) ::close(stop_);
    throw std::runtime_error("the test's SOCKS proxy cannot listen on loopback");
  }
  // The address was bound with port 0, which lets the system pick a free one; getsockname has just
  // filled it in.
  port_ = ntohs(address.sin_port);
  // Started last, since the new thread uses listener_ and stop_ at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

socks_proxy::~socks_proxy() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
  acceptor_.join();
  for (auto& r : relays_) r.join();  // the acceptor is gone: no relay starts now
  ::close(listener_);
  ::close(stop_);
}

std::string socks_proxy::url() const { return "socks5h://127.0.0.1:" + std::to_string(port_); }

void socks_proxy::accept_loop() {
  while (readable(listener_, stop_)) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    try {
      const std::lock_guard hold{lock_};
      // Once the thread exists, serve owns the descriptor and closes it on each return.
      relays_.emplace_back([this, client] { serve(client); });
    } catch (...) {
      ::close(client);  // no thread for it: the client sees its connection end
    }
  }
}

void socks_proxy::serve(int raw_client) {
  const owned_fd client{raw_client};
  const int fd = client.get();
  std::array<std::uint8_t, 2> greeting{};
  if (!read_exactly(fd, stop_, greeting.data(), greeting.size()) || greeting[0] != version) return;
  // 255 is the most that the one-byte count in greeting[1] can ask for.
  std::array<std::uint8_t, 255> methods{};
  if (!read_exactly(fd, stop_, methods.data(), greeting[1])) return;
  const std::array<std::uint8_t, 2> chosen{version, no_authentication};
  if (!write_all(fd, chosen.data(), chosen.size())) return;

  std::array<std::uint8_t, 4> request{};
  if (!read_exactly(fd, stop_, request.data(), request.size()) || request[0] != version ||
      request[1] != connect_command) {
    return;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  if (request[3] == ipv4_address) {
    if (!read_exactly(fd, stop_, &target.sin_addr, 4)) return;
  } else if (request[3] == domain_name) {
    std::uint8_t size = 0;
    // Zeroed and one byte longer than the longest name (255), so inet_pton finds a terminating
    // NUL. A name that is not a dotted IPv4 address is refused, not looked up.
    std::array<char, 256> name{};
    if (!read_exactly(fd, stop_, &size, 1) || !read_exactly(fd, stop_, name.data(), size)) return;
    if (::inet_pton(AF_INET, name.data(), &target.sin_addr) != 1) {
      reply(fd, address_type_not_supported);
      return;
    }
  } else {
    reply(fd, address_type_not_supported);
    return;
  }
  std::uint16_t port = 0;
  if (!read_exactly(fd, stop_, &port, sizeof port)) return;
  target.sin_port = port;  // both in network order
  ++connects_;
  // fetch_sub returns the value before the subtraction: with refuse_first 2, the requests see 2,
  // 1, 0, so just the first two are refused, even when several threads get here together.
  if (refuse_left_.fetch_sub(1) > 0) {
    reply(fd, host_unreachable);
    return;
  }
  const owned_fd upstream{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (upstream.get() < 0 ||
      ::connect(upstream.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
    reply(fd, connection_refused);
    return;
  }
  if (!reply(fd, succeeded)) return;
  relay(fd, upstream.get(), stop_);
}

}  // namespace test_support
