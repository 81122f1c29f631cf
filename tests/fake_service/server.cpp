// The server's life: startup (TLS, httplib, the listening socket), the growing thread pool,
// stop, and the public accessors.
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>

#include "server_impl.hpp"

namespace fake_service {

namespace {

void block_sigpipe_in_this_thread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// A pool that grows to one thread per open connection (up to a cap), so that stalls, hangs and
// idle keep-alive connections never starve other requests.
class growing_pool : public httplib::TaskQueue {
 public:
  explicit growing_pool(std::size_t max_threads) : max_(std::max<std::size_t>(1, max_threads)) {}
  ~growing_pool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    jobs_.push_back(std::move(fn));
    if (jobs_.size() > idle_ && threads_.size() < max_) {
      threads_.emplace_back([this] { work(); });
    } else {
      cv_.notify_one();
    }
  }

  void shutdown() override {
    std::vector<std::thread> threads;
    {
      std::unique_lock lock(mutex_);
      if (shut_) return;
      shut_ = true;
      threads.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : threads) t.join();
  }

 private:
  void work() {
    block_sigpipe_in_this_thread();
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty() && !shut_) {
        ++idle_;
        cv_.wait(lock);
        --idle_;
      }
      if (jobs_.empty()) return;
      auto fn = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::size_t max_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t idle_ = 0;
  bool shut_ = false;
};

}  // namespace

server::impl::impl(catalogue content, settings opts)
    : options(std::move(opts)), data(std::move(content)), cache(options.page_cache_bytes) {
  api.limit = options.api_rate;
  api.window = options.api_window;
  at_home.limit = options.at_home_rate;
  at_home.window = options.at_home_window;
}

bool server::impl::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(stop_mutex);
  return !stop_cv.wait_for(lock, d, [this] { return stopping.load(); });
}

void server::impl::wait_until_stopped() {
  std::unique_lock lock(stop_mutex);
  stop_cv.wait(lock, [this] { return stopping.load(); });
}

std::string server::impl::url() const {
  return std::string(ssl_ctx ? "https" : "http") + "://" + options.host + ":" +
         std::to_string(bound_port);
}

// ------------------------------------------------------------------------- public API
server::server(catalogue content, settings options)
    : impl_(std::make_unique<impl>(std::move(content), std::move(options))) {}

server::~server() {
  try {
    stop();
  } catch (...) {
  }
  if (impl_->ssl_ctx) SSL_CTX_free(impl_->ssl_ctx);
}

void server::start() {
  impl& d = *impl_;
  if (d.started) throw std::logic_error("fake_service::server already started");
  const bool tls = !d.options.tls_cert_file.empty() || !d.options.tls_key_file.empty();
  if (d.ssl_ctx) {  // a restart
    SSL_CTX_free(d.ssl_ctx);
    d.ssl_ctx = nullptr;
  }
  if (tls) d.ssl_ctx = make_server_tls_context(d.options);
  d.http = std::make_unique<impl::http_server>(d);
  auto& h = *d.http;
  const std::size_t max_threads = d.options.max_threads;
  h.new_task_queue = [max_threads] { return new growing_pool(max_threads); };
  h.set_keep_alive_max_count(std::max<std::size_t>(1, d.options.keep_alive_max));
  h.set_keep_alive_timeout(d.options.keep_alive_timeout.count());
  h.set_payload_max_length(8u << 20);
  h.set_tcp_nodelay(true);
  auto handler = [&d](const httplib::Request& req, httplib::Response& res) { d.handle(req, res); };
  h.Get(".*", handler);
  h.Post(".*", handler);
  h.Put(".*", handler);
  h.Patch(".*", handler);
  h.Delete(".*", handler);
  h.Options(".*", handler);
  h.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
    if (!res.has_header("X-Request-ID")) res.set_header("X-Request-ID", random_uuid());
  });
  int port = d.options.port;
  if (port == 0) {
    port = h.bind_to_any_port(d.options.host);
  } else if (!h.bind_to_port(d.options.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    throw std::runtime_error("fake_service: cannot listen on " + d.options.host + ":" +
                             std::to_string(d.options.port));
  }
  ::listen(h.listening_socket(), 1024);  // httplib's backlog is 5
  d.bound_port = port;
  d.stopping = false;
  d.started = true;
  d.listener = std::thread([&d] {
    block_sigpipe_in_this_thread();
    d.http->listen_after_bind();
    d.listener_done = true;
  });
  while (!h.is_running() && !d.listener_done)
    std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void server::stop() {
  impl& d = *impl_;
  if (!d.started) return;
  {
    std::lock_guard lock(d.stop_mutex);
    d.stopping = true;
  }
  d.stop_cv.notify_all();
  d.http->stop();
  if (d.listener.joinable()) d.listener.join();
  d.started = false;
}

bool server::running() const { return impl_->started && !impl_->stopping; }
int server::port() const { return impl_->bound_port; }
std::string server::url() const { return impl_->url(); }
const store& server::content() const { return impl_->data; }
const settings& server::options() const { return impl_->options; }

}  // namespace fake_service
