// The normal answer's shapes: JSON bodies, error envelopes, and handing a reply to httplib.
#include <zlib.h>

#include <algorithm>
#include <stdexcept>

#include "server_impl.hpp"

namespace fake_service {
namespace {

// windowBits past 15 asks zlib for a gzip wrapper rather than a zlib one.
constexpr int gzip_window_bits = 15 + 16;
// The cheapest level: the answers compress well at any level, and the fake's CPU is the tests'.
constexpr int gzip_level = Z_BEST_SPEED;
constexpr int zlib_memory_level = 8;  // zlib's own default

}  // namespace

std::string gzip(const std::string& body) {
  z_stream stream{};
  if (deflateInit2(&stream, gzip_level, Z_DEFLATED, gzip_window_bits, zlib_memory_level,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("fake service: cannot start a gzip stream");
  }
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw std::runtime_error("fake service: gzip failed");
  return out;
}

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

void server::impl::deliver(const reply& r, const httplib::Request& req, httplib::Response& res) {
  res.status = r.status;
  for (const auto& [k, v] : r.headers) res.set_header(k, v);
  // Left to httplib, a JSON or HTML answer is compressed with brotli at its slowest level whenever
  // the client accepts it, which made the fake the largest consumer of CPU in the tests. The
  // service compresses its answers too, so they still come compressed: gzip at the fastest level,
  // sent as a body of known length, which httplib passes on as it is.
  const bool compress = !r.stream && !r.body->empty() &&
                        req.get_header_value("Accept-Encoding").find("gzip") != std::string::npos;
  if (compress) res.set_header("Content-Encoding", "gzip");
  if (r.stream || compress) {
    auto body = compress ? std::make_shared<const std::string>(gzip(*r.body)) : r.body;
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
