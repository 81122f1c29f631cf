// A TCP forwarder that makes a link between two network namespaces behave like a distant line:
// every byte read on one side is written out on the other side a fixed one-way time later, in
// both directions, and a new connection's first bytes wait one more round trip, the time its
// TCP handshake would have taken. bench/run shapes the bandwidth with tbf on the veth pair; this
// adds the delay that the kernel here cannot (no netem).
//
//   link_relay --one-way-ms 40 --parent PID --forward 127.0.0.1:8443=10.0.0.2:443 [--forward ...]
//
// It prints "ready" once every listening socket is open, and ends when PID (the benchmark script)
// ends, or on SIGTERM.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;
using std::chrono::milliseconds;

// One read: at 100 Mbit/s this is a few hundred reads a second, and small enough that holding it
// does not bunch up what the sender spread out.
constexpr std::size_t chunk_bytes = 64 * 1024;
// Bytes held per direction of one connection before the relay stops reading that side: eight
// times what 100 Mbit/s puts in flight in 40 ms, so one connection can still fill the line, while
// a receiver that stops reading pushes back on its sender as TCP would.
constexpr std::size_t held_limit = 4 * 1024 * 1024;
// Connections the benchmark's clients open at once are far fewer.
constexpr int listen_backlog = 256;
constexpr int events_per_wait = 64;
// Waiting is capped so that the parent check runs now and then even with no traffic.
constexpr milliseconds longest_wait{200};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class file_descriptor {
 public:
  file_descriptor() = default;
  explicit file_descriptor(int fd) : fd_(fd) {}
  file_descriptor(const file_descriptor&) = delete;
  file_descriptor& operator=(const file_descriptor&) = delete;
  file_descriptor(file_descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  file_descriptor& operator=(file_descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~file_descriptor() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

sockaddr_in parse_endpoint(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) {
    throw std::runtime_error("expected ADDRESS:PORT, got \"" + std::string(text) + "\"");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  const std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("not an IPv4 address: \"" + host + "\"");
  }
  const int number = std::atoi(port.c_str());
  if (number <= 0 || number > 65535) throw std::runtime_error("not a port: \"" + port + "\"");
  address.sin_port = htons(static_cast<std::uint16_t>(number));
  return address;
}

void set_non_blocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) fail("fcntl");
}

// Held bytes leave when they are due, never in batches of the relay's choosing.
void set_no_delay(int fd) {
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

struct chunk {
  clock_type::time_point due;
  std::vector<char> bytes;  // empty: the sender's end of stream
  std::size_t sent = 0;
};

struct direction {
  std::deque<chunk> held;
  std::size_t held_bytes = 0;
  bool read_all = false;   // end of stream seen on the reading side
  bool wrote_all = false;  // end of stream passed on to the writing side
  bool blocked = false;    // the writing side took no more: wait until it can
};

struct connection;

// What an epoll event points at: a listening socket, or one side of a connection.
struct watch {
  connection* owner = nullptr;  // null for a listening socket
  bool near = false;
  std::size_t listener = 0;
};

struct connection {
  file_descriptor near_socket, far_socket;
  clock_type::time_point opened;
  direction up, down;  // up: near to far; down: far to near
  watch near_watch, far_watch;
  std::uint32_t near_events = 0, far_events = 0;  // 0: not in the poller
  bool closed = false;
};

struct listener {
  file_descriptor socket;
  sockaddr_in target{};
  watch tag;
};

class relay {
 public:
  relay(milliseconds one_way, pid_t parent) : one_way_(one_way), parent_(parent) {
    poller_ = file_descriptor(epoll_create1(EPOLL_CLOEXEC));
    if (poller_.get() < 0) fail("epoll_create1");
  }

  void add_forward(const sockaddr_in& from, const sockaddr_in& to) {
    auto entry = std::make_unique<listener>();
    entry->socket = file_descriptor(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (entry->socket.get() < 0) fail("socket");
    const int on = 1;
    setsockopt(entry->socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(entry->socket.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) < 0) {
      fail("cannot listen on port " + std::to_string(ntohs(from.sin_port)));
    }
    if (listen(entry->socket.get(), listen_backlog) < 0) fail("listen");
    entry->target = to;
    entry->tag.listener = listeners_.size();
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &entry->tag;
    if (epoll_ctl(poller_.get(), EPOLL_CTL_ADD, entry->socket.get(), &event) < 0) fail("epoll_ctl");
    listeners_.push_back(std::move(entry));
  }

  void run() {
    std::vector<epoll_event> events(events_per_wait);
    for (;;) {
      if (getppid() != parent_) return;
      const auto now = clock_type::now();
      for (auto& c : connections_) flush(*c, now);
      reap();
      for (auto& c : connections_) update_interest(*c);
      const auto wait = next_wait(clock_type::now());
      const timespec timeout{
          static_cast<time_t>(std::chrono::duration_cast<std::chrono::seconds>(wait).count()),
          static_cast<long>((wait % std::chrono::seconds(1)).count())};
      const int n = epoll_pwait2(poller_.get(), events.data(), events_per_wait, &timeout, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("epoll_pwait2");
      }
      for (int i = 0; i < n; ++i) {
        auto* tag = static_cast<watch*>(events[i].data.ptr);
        if (tag->owner == nullptr) {
          accept_all(*listeners_[tag->listener]);
        } else if (tag->owner->closed) {
          continue;
        } else if (events[i].events & EPOLLERR) {
          close(*tag->owner);
        } else if (events[i].events & (EPOLLIN | EPOLLHUP)) {
          read_side(*tag->owner, tag->near);
        }
      }
    }
  }

 private:
  void accept_all(listener& from) {
    for (;;) {
      file_descriptor near(
          accept4(from.socket.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (near.get() < 0) return;  // EAGAIN, or a client that left before being accepted
      // The far side is one veth hop away, so a blocking connect costs microseconds; the line's
      // handshake is paid instead by holding the client's first bytes (see read_side).
      file_descriptor far(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (far.get() < 0) fail("socket");
      if (connect(far.get(), reinterpret_cast<const sockaddr*>(&from.target), sizeof from.target) <
          0) {
        std::fprintf(stderr, "link_relay: cannot reach the far side: %s\n", std::strerror(errno));
        continue;  // closing the near socket tells the client
      }
      set_non_blocking(far.get());
      set_no_delay(near.get());
      set_no_delay(far.get());
      auto c = std::make_unique<connection>();
      c->near_socket = std::move(near);
      c->far_socket = std::move(far);
      c->opened = clock_type::now();
      c->near_watch = watch{c.get(), true, 0};
      c->far_watch = watch{c.get(), false, 0};
      connections_.push_back(std::move(c));
    }
  }

  void read_side(connection& c, bool near) {
    direction& d = near ? c.up : c.down;
    const int fd = near ? c.near_socket.get() : c.far_socket.get();
    while (!d.read_all && d.held_bytes < held_limit) {
      std::vector<char> bytes(chunk_bytes);
      const ssize_t n = recv(fd, bytes.data(), bytes.size(), 0);
      if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) close(c);
        return;
      }
      auto now = clock_type::now();
      // A client's bytes cannot leave before its handshake would have come back.
      if (near) now = std::max(now, c.opened + 2 * one_way_);
      bytes.resize(static_cast<std::size_t>(n));
      if (n == 0) d.read_all = true;
      d.held_bytes += bytes.size();
      d.held.push_back(chunk{now + one_way_, std::move(bytes), 0});
    }
  }

  // Writes every due chunk of both directions, until the receiver takes no more.
  void flush(connection& c, clock_type::time_point now) {
    if (c.closed) return;
    if (!pass_on(c, c.up, c.far_socket.get(), now) || !pass_on(c, c.down, c.near_socket.get(), now))
      return;
    if (c.up.wrote_all && c.down.wrote_all) close(c);
  }

  bool pass_on(connection& c, direction& d, int to, clock_type::time_point now) {
    d.blocked = false;
    while (!d.held.empty() && d.held.front().due <= now) {
      chunk& head = d.held.front();
      if (head.bytes.empty()) {
        shutdown(to, SHUT_WR);
        d.wrote_all = true;
      } else {
        while (head.sent < head.bytes.size()) {
          const ssize_t n =
              send(to, head.bytes.data() + head.sent, head.bytes.size() - head.sent, MSG_NOSIGNAL);
          if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
              d.blocked = true;
              return true;
            }
            if (errno == EINTR) continue;
            close(c);
            return false;
          }
          head.sent += static_cast<std::size_t>(n);
        }
        d.held_bytes -= head.bytes.size();
      }
      d.held.pop_front();
    }
    return true;
  }

  void update_interest(connection& c) {
    // Read a side while its direction has room; wait for a side to take bytes when blocked.
    const auto wanted = [](const direction& reading, const direction& writing) {
      std::uint32_t events = 0;
      if (!reading.read_all && reading.held_bytes < held_limit) events |= EPOLLIN;
      if (writing.blocked) events |= EPOLLOUT;
      return events;
    };
    set_interest(c.near_socket.get(), &c.near_watch, c.near_events, wanted(c.up, c.down));
    set_interest(c.far_socket.get(), &c.far_watch, c.far_events, wanted(c.down, c.up));
  }

  // A socket with nothing wanted leaves the poller: a closed peer would otherwise report a hang-up
  // on every wait.
  void set_interest(int fd, watch* tag, std::uint32_t& current, std::uint32_t wanted) {
    if (current == wanted) return;
    epoll_event event{};
    event.events = wanted;
    event.data.ptr = tag;
    const int operation = current == 0  ? EPOLL_CTL_ADD
                          : wanted == 0 ? EPOLL_CTL_DEL
                                        : EPOLL_CTL_MOD;
    if (epoll_ctl(poller_.get(), operation, fd, &event) < 0) fail("epoll_ctl");
    current = wanted;
  }

  clock_type::duration next_wait(clock_type::time_point now) const {
    clock_type::duration wait = longest_wait;
    for (const auto& c : connections_) {
      for (const direction* d : {&c->up, &c->down}) {
        if (d->held.empty() || d->blocked) continue;
        wait = std::min(wait, std::max(clock_type::duration::zero(), d->held.front().due - now));
      }
    }
    return wait;
  }

  static void close(connection& c) {
    c.closed = true;
    c.near_socket.reset();
    c.far_socket.reset();
  }

  void reap() {
    connections_.remove_if([](const std::unique_ptr<connection>& c) { return c->closed; });
  }

  milliseconds one_way_;
  pid_t parent_;
  file_descriptor poller_;
  std::vector<std::unique_ptr<listener>> listeners_;
  std::list<std::unique_ptr<connection>> connections_;
};

}  // namespace

int main(int argc, char** argv) {
  try {
    std::optional<milliseconds> one_way;
    pid_t parent = 0;
    std::vector<std::pair<sockaddr_in, sockaddr_in>> forwards;
    for (int i = 1; i < argc; ++i) {
      const std::string_view name = argv[i];
      if (i + 1 >= argc) throw std::runtime_error("missing value after " + std::string(name));
      const std::string_view value = argv[++i];
      if (name == "--one-way-ms") {
        one_way = milliseconds(std::atoi(std::string(value).c_str()));
      } else if (name == "--parent") {
        parent = static_cast<pid_t>(std::atoi(std::string(value).c_str()));
      } else if (name == "--forward") {
        const auto equals = value.find('=');
        if (equals == std::string_view::npos) {
          throw std::runtime_error("--forward wants LISTEN=TARGET, got \"" + std::string(value) +
                                   "\"");
        }
        forwards.emplace_back(parse_endpoint(value.substr(0, equals)),
                              parse_endpoint(value.substr(equals + 1)));
      } else {
        throw std::runtime_error("unknown argument " + std::string(name));
      }
    }
    if (!one_way || parent <= 0 || forwards.empty()) {
      throw std::runtime_error("usage: link_relay --one-way-ms MS --parent PID --forward A:P=B:Q");
    }
    // Ends with the benchmark even when it is killed without running its clean-up.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 0;
    relay line(*one_way, parent);
    for (const auto& [from, to] : forwards) line.add_forward(from, to);
    std::puts("ready");
    std::fflush(stdout);
    line.run();
  } catch (const std::exception& error) {
    std::fprintf(stderr, "link_relay: %s\n", error.what());
    return 1;
  }
}
