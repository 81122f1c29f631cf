// The normal answer's shapes: JSON bodies, error envelopes, and handing a reply to httplib.
#include <algorithm>

#include "server_impl.hpp"

namespace fake_service {

std::string error_body(int status, std::string_view title, std::string_view detail) {
  json e = {{"id", random_uuid()},
            {"status", status},
            {"title", title},
            {"detail", detail},
            {"context", nullptr}};
  return json{{"result", "error"}, {"errors", json::array({e})}}.dump();
}

reply json_reply(int status, const json& j) {
  reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(j.dump());
  return r;
}

reply error_reply(int status, std::string_view title, std::string_view detail) {
  reply r;
  r.status = status;
  r.body = std::make_shared<const std::string>(error_body(status, title, detail));
  return r;
}

reply bad_request(std::string_view detail) { return error_reply(400, "Bad Request", detail); }

void server::impl::deliver(const reply& r, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  if (r.stream) {
    auto body = r.body;
    res.set_content_provider(
        body->size(), r.content_type,
        [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          const std::size_t n = std::min<std::size_t>(length, 256 * 1024);
          return sink.write(body->data() + offset, n);
        });
  } else {
    res.set_content(*r.body, r.content_type);
  }
}

}  // namespace fake_service
