// The at-home image node: tokens, and the page and cover answers served from the page cache.
#include "server_impl.hpp"

namespace fake_service {

reply server::impl::page_reply(const target& t) {
  auto plain = [](int status, std::string text) {
    reply r;
    r.status = status;
    r.content_type = "text/html; charset=utf-8";
    r.body = std::make_shared<const std::string>("<html><body><h1>" + std::to_string(status) + " " +
                                                 text + "</h1></body></html>\n");
    r.note = text;
    return r;
  };
  if (t.has_token) {
    std::lock_guard lock(token_mutex);
    const auto it = tokens.find(t.token);
    if (it == tokens.end()) return plain(403, "unknown token");
    if (it->second <= steady::now()) return plain(options.expired_token_status, "token expired");
  }
  if (!t.chapter || !t.page) return plain(404, "not found");
  const std::string key = std::to_string(t.chapter->index) +
                          (t.q == quality::data ? "/d/" : "/s/") + std::to_string(*t.page);
  const auto [bytes, hit] =
      cache.get_or_make(key, [&] { return data.page_bytes(*t.chapter, t.q, *t.page); });
  reply r;
  r.body = bytes;
  r.stream = true;
  r.content_type = content_type(data.pages(*t.chapter, t.q)[*t.page].format);
  r.headers = {{"X-Cache", hit ? "HIT" : "MISS"},
               {"Cache-Control", "public, max-age=1209600"},
               {"Access-Control-Allow-Origin", "*"},
               {"Timing-Allow-Origin", "*"}};
  return r;
}

reply server::impl::cover_reply(const target& t) {
  if (!t.title || t.title->cover_file.empty() || t.file != t.title->cover_file) {
    reply r;
    r.status = 404;
    r.content_type = "text/html; charset=utf-8";
    r.body =
        std::make_shared<const std::string>("<html><body><h1>404 Not Found</h1></body></html>\n");
    return r;
  }
  const std::string key = "cover:" + t.title->id + "/" + t.title->cover_file;
  const auto [bytes, hit] = cache.get_or_make(key, [&] { return data.cover_bytes(*t.title); });
  reply r;
  r.body = bytes;
  r.stream = true;
  r.content_type = "image/jpeg";
  r.headers = {{"X-Cache", hit ? "HIT" : "MISS"}, {"Cache-Control", "public, max-age=1209600"}};
  return r;
}

std::string server::impl::issue_token(bool permanent) {
  std::string token = random_hex(32);
  std::lock_guard lock(token_mutex);
  tokens[token] = permanent ? steady::time_point::max() : steady::now() + options.token_lifetime;
  return token;
}

std::string server::impl::base_url_for(const std::string& token, bool port_443) const {
  std::string b = port_443 && !options.node_base_url_port_443.empty()
                      ? options.node_base_url_port_443
                      : options.node_base_url;
  if (b.empty()) return url() + "/node/" + token;
  const auto p = b.find("{token}");
  if (p != std::string::npos) b.replace(p, 7, token);
  const auto port = b.find("{port}");
  if (port != std::string::npos) b.replace(port, 6, std::to_string(bound_port));
  return b;
}

void server::expire_tokens() {
  std::lock_guard lock(impl_->token_mutex);
  const auto past = steady::now() - std::chrono::seconds(1);
  for (auto& [token, until] : impl_->tokens) {
    if (until != steady::time_point::max()) until = past;
  }
}

std::string server::permanent_token() { return impl_->issue_token(true); }
std::string server::base_url_for(const std::string& token, bool port_443) const {
  return impl_->base_url_for(token, port_443);
}

}  // namespace fake_service
