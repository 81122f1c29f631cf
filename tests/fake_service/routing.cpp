// What a request is for and what it gets: a fault, a rate-limit refusal or the normal answer,
// each logged.
#include <iostream>

#include "server_impl.hpp"

namespace fake_service {

std::string_view to_string(route r) {
  switch (r) {
    case route::any:
      return "any";
    case route::manga:
      return "manga";
    case route::feed:
      return "feed";
    case route::at_home:
      return "at_home";
    case route::page:
      return "page";
    case route::cover:
      return "cover";
    case route::report:
      return "report";
    case route::legacy:
      return "legacy";
    case route::auth:
      return "auth";
    case route::other:
      return "other";
  }
  return "other";
}

namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    if (i >= path.size()) break;
    const auto j = path.find('/', i);
    out.emplace_back(path.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j;
  }
  return out;
}

}  // namespace

target server::impl::classify(const httplib::Request& req) const {
  target t;
  const auto parts = split_path(req.path);
  const auto n = parts.size();
  if (n == 2 && parts[0] == "manga") {
    t.kind = route::manga;
    t.id = parts[1];
  } else if (n == 3 && parts[0] == "manga" && parts[2] == "feed") {
    t.kind = route::feed;
    t.id = parts[1];
  } else if (n == 3 && parts[0] == "at-home" && parts[1] == "server") {
    t.kind = route::at_home;
    t.id = parts[2];
    t.chapter = data.find_chapter(t.id);
  } else if ((n == 5 && parts[0] == "node" && (parts[2] == "data" || parts[2] == "data-saver")) ||
             (n == 3 && (parts[0] == "data" || parts[0] == "data-saver"))) {
    t.kind = route::page;
    const std::size_t k = n == 5 ? 2 : 0;
    if (n == 5) {
      t.has_token = true;
      t.token = parts[1];
    }
    t.q = parts[k] == "data" ? quality::data : quality::data_saver;
    t.hash = parts[k + 1];
    t.file = parts[k + 2];
    t.chapter = data.find_chapter_by_hash(t.hash);
    if (t.chapter) t.page = data.page_index(*t.chapter, t.q, t.file);
  } else if (n == 3 && parts[0] == "covers") {
    t.kind = route::cover;
    t.id = parts[1];
    t.file = parts[2];
    t.title = data.find_manga(t.id);
  } else if (n == 1 && parts[0] == "report") {
    t.kind = route::report;
  } else if (n == 2 && parts[0] == "legacy" && parts[1] == "mapping") {
    t.kind = route::legacy;
  } else if (n >= 3 && parts[n - 3] == "protocol" && parts[n - 2] == "openid-connect" &&
             parts[n - 1] == "token") {
    t.kind = route::auth;
  }
  return t;
}

reply server::impl::normal_reply(const target& t, const httplib::Request& req,
                                 const std::string& query, std::int64_t total_delta) {
  const std::shared_lock reading{content_lock};
  const auto q = parse_query(query);
  const bool get = req.method == "GET" || req.method == "HEAD";
  const auto not_allowed = [] {
    return error_reply(405, "Method Not Allowed", "Method not allowed");
  };
  switch (t.kind) {
    case route::manga:
      return get ? manga_reply(t, q) : not_allowed();
    case route::feed:
      return get ? feed_reply(t, q, total_delta) : not_allowed();
    case route::at_home:
      return get ? at_home_reply(t, q) : not_allowed();
    case route::page:
      return get ? page_reply(t) : not_allowed();
    case route::cover:
      return get ? cover_reply(t) : not_allowed();
    case route::report:
      return req.method == "POST" ? report_reply(req.body) : not_allowed();
    case route::legacy:
      return req.method == "POST" ? legacy_reply(req.body) : not_allowed();
    case route::auth:  // answered in handle, which logs the grant
    case route::any:
    case route::other:
      break;
  }
  return error_reply(404, "Not found", "The requested route does not exist");
}

reply server::impl::real_reply(const target& t, const httplib::Request& req,
                               const std::string& query, request_record& rec,
                               std::int64_t total_delta) {
  if (t.kind == route::auth) return auth_reply(req, rec);
  return normal_reply(t, req, query, total_delta);
}

void server::impl::handle(const httplib::Request& req, httplib::Response& res) {
  request_record rec;
  rec.time = steady::now();
  rec.wall_time = std::chrono::system_clock::now();
  rec.method = req.method;
  rec.path = req.path;
  const auto qpos = req.target.find('?');
  std::string query = qpos == std::string::npos ? std::string() : req.target.substr(qpos + 1);
  rec.query = query;
  for (const auto& [k, v] : req.headers) {
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    rec.headers.emplace_back(k, v);
  }
  rec.body = req.body;

  res.set_header("X-Request-ID", random_uuid());
  target t = classify(req);
  rec.kind = t.kind;
  check_bearer(req, t, rec);

  if (const auto e = match_fault(t, req.path)) {
    rec.note = "fault #" + std::to_string(e->id) + " " + std::string(to_string(e->f.action));
    try {
      apply_fault(*e, t, req, query, rec, res);
    } catch (const std::exception& ex) {
      deliver(error_reply(500, "Internal Server Error", ex.what()), req, res);
      rec.status = 500;
    }
  } else if (t.kind == route::auth) {
    const reply r = auth_reply(req, rec);
    deliver(r, req, res);
    rec.status = r.status;
  } else if (t.token_refused) {
    const reply r = error_reply(401, "Unauthorized", "The access token is not active");
    deliver(r, req, res);
    rec.status = r.status;
    rec.note = "token refused";
  } else if (auto limited = rate_check(t.kind)) {
    deliver(*limited, req, res);
    rec.status = limited->status;
    rec.note = limited->note;
  } else if (auto refused = guest_refusal(t)) {
    deliver(*refused, req, res);
    rec.status = refused->status;
    rec.note = "guest refused";
  } else {
    reply r;
    try {
      r = normal_reply(t, req, query);
    } catch (const std::exception& ex) {
      r = error_reply(500, "Internal Server Error", ex.what());
    }
    deliver(r, req, res);
    rec.status = r.status;
    rec.note = r.note;
  }
  if (t.kind == route::report && options.log_reports)
    std::cerr << "report: " << req.body << std::endl;

  std::lock_guard lock(log_mutex);
  rec.seq = next_seq++;
  records.push_back(std::move(rec));
  log_cv.notify_all();
}

reply server::impl::report_reply(const std::string& body) {
  const json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return bad_request("Body is not a JSON object");
  auto fail = [](const std::string& field) { return bad_request("Error validating /" + field); };
  if (!j.contains("url") || !j["url"].is_string() || j["url"].get<std::string>().empty())
    return fail("url");
  if (!j.contains("success") || !j["success"].is_boolean()) return fail("success");
  if (!j.contains("cached") || !j["cached"].is_boolean()) return fail("cached");
  if (!j.contains("bytes") || !j["bytes"].is_number_integer() || j["bytes"].get<long long>() < 0)
    return fail("bytes");
  if (!j.contains("duration") || !j["duration"].is_number_integer() ||
      j["duration"].get<long long>() < 0) {
    return fail("duration");
  }
  return json_reply(200, {{"result", "ok"}});
}

}  // namespace fake_service
