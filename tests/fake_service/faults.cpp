// The fault engine: which request a fault takes, what it does to the answer or the connection,
// and the ready-made faults.
#include <algorithm>

#include "server_impl.hpp"

namespace fake_service {

std::string_view to_string(fault_action a) {
  switch (a) {
    case fault_action::status:
      return "status";
    case fault_action::malformed_json:
      return "malformed_json";
    case fault_action::wrong_shape:
      return "wrong_shape";
    case fault_action::html_200:
      return "html_200";
    case fault_action::short_body:
      return "short_body";
    case fault_action::chunked_cut:
      return "chunked_cut";
    case fault_action::stall:
      return "stall";
    case fault_action::delay:
      return "delay";
    case fault_action::trickle:
      return "trickle";
    case fault_action::reset:
      return "reset";
    case fault_action::close:
      return "close";
    case fault_action::hang:
      return "hang";
    case fault_action::garbled:
      return "garbled";
    case fault_action::corrupt:
      return "corrupt";
    case fault_action::corrupt_every_fetch:
      return "corrupt_every_fetch";
    case fault_action::oversized:
      return "oversized";
    case fault_action::feed_total_drift:
      return "feed_total_drift";
    case fault_action::gzip_unasked:
      return "gzip_unasked";
    case fault_action::gzip_claimed:
      return "gzip_claimed";
  }
  return "?";
}

namespace {

const char* const proxy_error_page =
    "<!DOCTYPE html>\n<html><head><title>503 Service Temporarily Unavailable</title></head>\n"
    "<body><center><h1>503 Service Temporarily "
    "Unavailable</h1></center><hr><center>nginx</center>\n"
    "</body></html>\n";
const char* const ban_page_html =
    "<!DOCTYPE html>\n<html><head><title>Access denied</title></head><body>\n"
    "<h1>Access denied</h1><p>Your IP address has been temporarily banned for making too many "
    "requests.</p>\n</body></html>\n";
const char* const portal_page =
    "<!DOCTYPE html>\n<html><head><title>Sign in to the network</title></head><body>\n"
    "<h1>Welcome!</h1><p>Please accept the terms of use to continue browsing.</p>\n"
    "<form method=\"post\" action=\"/login\"><button>Accept</button></form>\n</body></html>\n";

}  // namespace

std::optional<fault_entry> server::impl::match_fault(const target& t, const std::string& path) {
  std::lock_guard lock(fault_mutex);
  for (auto& e : fault_table) {
    const fault& f = e.f;
    if (f.kind != route::any && f.kind != t.kind) continue;
    if (!f.path_contains.empty() && path.find(f.path_contains) == std::string::npos) continue;
    if (!f.chapter_id.empty() && (!t.chapter || !iequals(t.chapter->chap->id, f.chapter_id)))
      continue;
    if (f.page_index && (!t.page || *t.page != *f.page_index)) continue;
    if (f.page_quality && (t.kind != route::page || t.q != *f.page_quality)) continue;
    ++e.seen;
    if (e.seen <= f.skip) continue;
    if (f.count >= 0 && e.fired >= f.count) continue;
    ++e.fired;
    fired_counts[e.id] = e.fired;
    return e;
  }
  return std::nullopt;
}

void server::impl::apply_fault(const fault_entry& e, const target& t, const httplib::Request& req,
                               const std::string& query, request_record& rec,
                               httplib::Response& res) {
  const fault& f = e.f;
  auto body_of = [](const std::string& s) { return std::make_shared<const std::string>(s); };
  switch (f.action) {
    case fault_action::status: {
      reply r;
      r.status = f.status;
      r.content_type = f.content_type;
      r.headers = f.headers;
      std::string body = f.body;
      // An error without a body gets the page a proxy would show; a success may be empty.
      if (body.empty() && f.status >= 400) {
        if (f.status == 503)
          body = proxy_error_page;
        else if (f.status == 403)
          body = ban_page_html;
        else
          body = "<!DOCTYPE html><html><body><h1>" + std::to_string(f.status) +
                 "</h1></body></html>\n";
      }
      r.body = body_of(body);
      if (f.rate_limit_retry_after.count() > 0) {
        add_rate_limit_headers(r.headers, options.api_rate, 0,
                               steady::now() + f.rate_limit_retry_after);
      }
      deliver(r, req, res);
      rec.status = r.status;
      return;
    }
    case fault_action::malformed_json:
    case fault_action::wrong_shape:
    case fault_action::html_200: {
      reply r;
      r.status = 200;
      r.headers = f.headers;
      if (f.action == fault_action::html_200) {
        r.content_type = "text/html; charset=utf-8";
        r.body = body_of(f.body.empty() ? std::string(portal_page) : f.body);
      } else if (f.action == fault_action::malformed_json) {
        r.body =
            body_of(f.body.empty()
                        ? std::string(R"({"result":"ok","response":"collection","data":[{"id":"12)")
                        : f.body);
      } else {
        r.body = body_of(
            f.body.empty() ? std::string(R"({"result":"ok","response":"entity","data":"surprise",)"
                                         R"("chapter":7,"baseUrl":42,"total":"many","limit":null})")
                           : f.body);
      }
      deliver(r, req, res);
      rec.status = 200;
      return;
    }
    case fault_action::reset:
    case fault_action::close:
    case fault_action::hang:
    case fault_action::garbled: {
      if (current_connection) {
        current_connection->drop_output = true;
        current_connection->after = f.action == fault_action::reset   ? connection::after_t::reset
                                    : f.action == fault_action::close ? connection::after_t::close
                                    : f.action == fault_action::hang  ? connection::after_t::hang
                                                                     : connection::after_t::garbled;
        current_connection->garbled_bytes = f.body;
      }
      rec.status = 0;
      return;
    }
    case fault_action::delay: {
      if (!pause(f.duration)) {
        if (current_connection) {
          current_connection->drop_output = true;
          current_connection->after = connection::after_t::close;
        }
        rec.status = 0;
        return;
      }
      const reply r = real_reply(t, req, query, rec);
      deliver(r, req, res);
      rec.status = r.status;
      return;
    }
    default:
      break;
  }

  // The remaining faults bend the real answer.
  reply r = real_reply(t, req, query, rec,
                       f.action == fault_action::feed_total_drift ? f.total_delta : 0);
  for (const auto& h : f.headers) r.headers.push_back(h);
  rec.status = r.status;
  const auto body = r.body;
  const std::size_t size = body->size();
  auto start = [&](const reply& rr) {
    res.status = rr.status;
    for (const auto& [k, v] : rr.headers) res.set_header(k, v);
  };
  switch (f.action) {
    case fault_action::short_body: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size > 0 ? size - 1 : 0);
      start(r);
      res.set_content_provider(
          size, r.content_type,
          [body, keep](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            if (offset >= keep) return false;
            const std::size_t n = std::min({length, keep - offset, std::size_t{65536}});
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    case fault_action::chunked_cut: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size);
      start(r);
      res.set_chunked_content_provider(
          r.content_type, [body, keep](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= keep) return false;
            const std::size_t n = std::min({keep - offset, std::size_t{16384}});
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    case fault_action::stall: {
      const std::size_t keep = std::min(f.keep_bytes.value_or(size / 2), size > 0 ? size - 1 : 0);
      auto stalled = std::make_shared<std::atomic<bool>>(false);
      const auto duration = f.duration;
      const bool finish = f.finish_after_stall;
      start(r);
      res.set_content_provider(
          size, r.content_type,
          [this, body, keep, stalled, duration, finish](std::size_t offset, std::size_t length,
                                                        httplib::DataSink& sink) {
            if (offset >= keep && !stalled->exchange(true)) {
              if (!pause(duration) || !finish) return false;
            }
            std::size_t n = std::min(length, std::size_t{65536});
            if (offset < keep) n = std::min(n, keep - offset);
            return sink.write(body->data() + offset, n);
          });
      return;
    }
    case fault_action::trickle: {
      const std::size_t each = std::max<std::size_t>(f.keep_bytes.value_or(16), 1);
      const auto every = f.duration;
      start(r);
      res.set_content_provider(size, r.content_type,
                               [this, body, each, every](std::size_t offset, std::size_t length,
                                                         httplib::DataSink& sink) {
                                 if (offset > 0 && !pause(every)) return false;
                                 return sink.write(body->data() + offset, std::min(length, each));
                               });
      return;
    }
    case fault_action::corrupt:
    case fault_action::corrupt_every_fetch: {
      std::string bad = *body;
      const std::uint64_t k = f.action == fault_action::corrupt ? 0 : ++corrupt_counter;
      if (bad.size() > 64) {
        // Leave the first and last 32 bytes alone: signatures and end markers stay intact.
        const std::size_t span = bad.size() - 64;
        for (std::uint64_t i = 0; i < 4; ++i) {
          const std::size_t pos =
              32 + static_cast<std::size_t>((span * (2 * i + 1) / 8 + k * 131) % span);
          bad[pos] = static_cast<char>(bad[pos] ^ static_cast<char>(0x5a + (k & 0x1f)));
        }
      } else if (!bad.empty()) {
        bad[bad.size() / 2] =
            static_cast<char>(bad[bad.size() / 2] ^ static_cast<char>(0x5a + (k & 0x1f)));
      }
      r.body = std::make_shared<const std::string>(std::move(bad));
      deliver(r, req, res);
      return;
    }
    case fault_action::gzip_unasked:
    case fault_action::gzip_claimed: {
      const auto packed = f.action == fault_action::gzip_unasked
                              ? std::make_shared<const std::string>(gzip(*body))
                              : body;
      start(r);
      res.set_header("Content-Encoding", "gzip");
      res.set_content_provider(
          packed->size(), r.content_type,
          [packed](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            return sink.write(packed->data() + offset, std::min<std::size_t>(length, 65536));
          });
      return;
    }
    case fault_action::oversized: {
      const std::size_t total = std::max(f.size, size);
      const char pad = r.content_type.find("json") != std::string::npos ? ' ' : '\0';
      start(r);
      auto provide = [body, total, pad](std::size_t offset, httplib::DataSink& sink) {
        static const std::string zeros(65536, '\0');
        static const std::string spaces(65536, ' ');
        if (offset >= total) {
          sink.done();
          return true;
        }
        if (offset < body->size()) {
          return sink.write(body->data() + offset,
                            std::min<std::size_t>(body->size() - offset, 65536));
        }
        const std::string& p = pad == ' ' ? spaces : zeros;
        return sink.write(p.data(), std::min<std::size_t>(total - offset, p.size()));
      };
      if (f.chunked) {
        res.set_chunked_content_provider(r.content_type, provide);
      } else {
        res.set_content_provider(
            total, r.content_type,
            [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              return provide(offset, sink);
            });
      }
      return;
    }
    case fault_action::feed_total_drift:
    default:
      deliver(r, req, res);
      return;
  }
}

std::size_t server::add_fault(fault f) {
  std::lock_guard lock(impl_->fault_mutex);
  fault_entry e;
  e.id = impl_->next_fault_id++;
  e.f = std::move(f);
  impl_->fault_table.push_back(e);
  impl_->fired_counts[e.id] = 0;
  return e.id;
}

void server::remove_fault(std::size_t id) {
  std::lock_guard lock(impl_->fault_mutex);
  auto& t = impl_->fault_table;
  t.erase(std::remove_if(t.begin(), t.end(), [id](const fault_entry& e) { return e.id == id; }),
          t.end());
}

void server::clear_faults() {
  std::lock_guard lock(impl_->fault_mutex);
  impl_->fault_table.clear();
}

std::size_t server::fault_fired(std::size_t id) const {
  std::lock_guard lock(impl_->fault_mutex);
  const auto it = impl_->fired_counts.find(id);
  return it == impl_->fired_counts.end() ? 0 : static_cast<std::size_t>(it->second);
}

// ------------------------------------------------------------------------- ready-made faults
namespace faults {

fault status(route r, int status, std::string body, std::string content_type) {
  fault f;
  f.kind = r;
  f.action = fault_action::status;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(content_type);
  return f;
}

fault service_unavailable(route r) { return status(r, 503, proxy_error_page); }
fault ban_page(route r) { return status(r, 403, ban_page_html); }

fault error_envelope(route r, int code, std::string title, std::string detail) {
  return status(r, code, error_body(code, title, detail), "application/json");
}

fault too_many_requests(route r, std::chrono::seconds wait, bool plain_retry_after) {
  fault f = status(r, 429, error_body(429, "Too Many Requests", "You have been rate limited"),
                   "application/json");
  if (plain_retry_after) {
    f.headers.emplace_back("Retry-After", std::to_string(wait.count()));
  } else {
    f.rate_limit_retry_after = wait;
  }
  return f;
}

namespace {
fault simple(route r, fault_action a) {
  fault f;
  f.kind = r;
  f.action = a;
  return f;
}
// A body cut after `keep_bytes`.
fault cut(route r, fault_action a, std::optional<std::size_t> keep_bytes) {
  fault f = simple(r, a);
  f.keep_bytes = keep_bytes;
  return f;
}
}  // namespace

fault malformed_json(route r) { return simple(r, fault_action::malformed_json); }
fault wrong_shape(route r, std::string json_body) {
  fault f = simple(r, fault_action::wrong_shape);
  f.body = std::move(json_body);
  return f;
}
fault html_200(route r) { return simple(r, fault_action::html_200); }
fault short_body(route r, std::optional<std::size_t> keep_bytes) {
  return cut(r, fault_action::short_body, keep_bytes);
}
fault chunked_cut(route r, std::optional<std::size_t> keep_bytes) {
  return cut(r, fault_action::chunked_cut, keep_bytes);
}
fault stall(route r, std::chrono::milliseconds duration, std::optional<std::size_t> keep_bytes,
            bool finish) {
  fault f = simple(r, fault_action::stall);
  f.duration = duration;
  f.keep_bytes = keep_bytes;
  f.finish_after_stall = finish;
  return f;
}
fault trickle(route r, std::size_t bytes, std::chrono::milliseconds every) {
  fault f = simple(r, fault_action::trickle);
  f.keep_bytes = bytes;
  f.duration = every;
  return f;
}
fault delay(route r, std::chrono::milliseconds duration) {
  fault f = simple(r, fault_action::delay);
  f.duration = duration;
  return f;
}
fault reset(route r) { return simple(r, fault_action::reset); }
fault close(route r) { return simple(r, fault_action::close); }
fault hang(route r) { return simple(r, fault_action::hang); }
fault gzip_unasked(route r) { return simple(r, fault_action::gzip_unasked); }
fault gzip_claimed(route r) { return simple(r, fault_action::gzip_claimed); }

fault garbled(route r, std::string bytes) {
  fault f = simple(r, fault_action::garbled);
  f.body = std::move(bytes);
  return f;
}
fault corrupt(route r) { return simple(r, fault_action::corrupt); }
fault corrupt_every_fetch(route r) { return simple(r, fault_action::corrupt_every_fetch); }
fault oversized(route r, std::size_t bytes, bool chunked) {
  fault f = simple(r, fault_action::oversized);
  f.size = bytes;
  f.chunked = chunked;
  return f;
}
fault feed_total_drift(std::int64_t delta) {
  fault f = simple(route::feed, fault_action::feed_total_drift);
  f.total_delta = delta;
  return f;
}

}  // namespace faults

}  // namespace fake_service
