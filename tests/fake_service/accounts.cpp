// The token endpoint (OpenID Connect password and refresh grants, as an HTML form), the Bearer
// tokens the API routes take, and the limit on guests.
#include "server_impl.hpp"

namespace fake_service {
namespace {

json oidc_error(const std::string& code, const std::string& description) {
  return {{"error", code}, {"error_description", description}};
}

bool api_route(route r) {
  return r == route::manga || r == route::feed || r == route::at_home || r == route::legacy;
}

}  // namespace

void server::impl::check_bearer(const httplib::Request& req, target& t, request_record& rec) {
  std::string header;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Authorization")) header = v;
  }
  if (header.empty()) return;
  std::lock_guard lock(account_mutex);
  if (!api_route(t.kind)) {
    ++leaks;
    rec.note = "token leak";
    return;
  }
  constexpr std::string_view scheme = "Bearer ";
  const auto found = header.starts_with(scheme) ? access_tokens.find(header.substr(scheme.size()))
                                                : access_tokens.end();
  if (found == access_tokens.end() || found->second.until <= steady::now()) {
    t.token_refused = true;
    return;
  }
  t.account = found->second.username;
  rec.account = t.account;
}

std::optional<reply> server::impl::guest_refusal(const target& t) {
  if (t.kind != route::at_home || !t.account.empty() || !options.guest_at_home_limit) {
    return std::nullopt;
  }
  std::lock_guard lock(account_mutex);
  if (guest_at_home_calls++ < *options.guest_at_home_limit) return std::nullopt;
  return error_reply(403, "Forbidden",
                     "Guests may read " + std::to_string(*options.guest_at_home_limit) +
                         " chapters a day; log in to read more");
}

reply server::impl::auth_reply(const httplib::Request& req, request_record& rec) {
  if (req.method != "POST") return json_reply(405, oidc_error("invalid_request", "HTTP 405"));
  std::string type;
  for (const auto& [k, v] : req.headers) {
    if (iequals(k, "Content-Type")) type = lower(v);
  }
  if (!type.starts_with("application/x-www-form-urlencoded")) {
    return json_reply(400, oidc_error("invalid_request", "Unsupported content type"));
  }
  std::map<std::string, std::string> form;
  for (auto& [k, v] : parse_query(req.body)) {
    // A field sent twice is refused, as the real endpoint does.
    if (!form.emplace(k, v).second) {
      return json_reply(400, oidc_error("invalid_request", "duplicated parameter " + k));
    }
  }
  const auto field = [&](const std::string& key) {
    const auto found = form.find(key);
    return found == form.end() ? std::string{} : found->second;
  };
  rec.grant = field("grant_type");
  const settings::account* client = nullptr;
  for (const auto& a : options.accounts) {
    if (a.client_id == field("client_id") && a.client_secret == field("client_secret")) client = &a;
  }
  if (client == nullptr) {
    return json_reply(401,
                      oidc_error("invalid_client", "Invalid client or Invalid client credentials"));
  }
  std::lock_guard lock(account_mutex);
  const auto now = steady::now();
  if (rec.grant == "password") {
    if (field("username") != client->username || field("password") != client->password) {
      return json_reply(401, oidc_error("invalid_grant", "Invalid user credentials"));
    }
  } else if (rec.grant == "refresh_token") {
    const auto found = refresh_tokens.find(field("refresh_token"));
    if (found == refresh_tokens.end() || found->second.until <= now ||
        found->second.username != client->username) {
      return json_reply(400, oidc_error("invalid_grant", "Token is not active"));
    }
  } else {
    return json_reply(400, oidc_error("unsupported_grant_type", "Unsupported grant_type"));
  }
  const std::string access = "eyJhbGciOiJSUzI1NiJ9." + random_hex(48) + "." + random_hex(16);
  const std::string refresh = "eyJhbGciOiJIUzI1NiJ9." + random_hex(48) + "." + random_hex(16);
  access_tokens[access] = {client->username, now + options.access_token_lifetime};
  refresh_tokens[refresh] = {client->username, now + options.refresh_token_lifetime};
  const auto seconds = [](std::chrono::milliseconds d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
  };
  return json_reply(200, {{"access_token", access},
                          {"expires_in", seconds(options.access_token_lifetime)},
                          {"refresh_expires_in", seconds(options.refresh_token_lifetime)},
                          {"refresh_token", refresh},
                          {"token_type", "Bearer"},
                          {"not-before-policy", 0},
                          {"scope", "groups profile email"}});
}

void server::expire_access_tokens() {
  std::lock_guard lock(impl_->account_mutex);
  for (auto& [token, held] : impl_->access_tokens) held.until = steady::now();
}

void server::revoke_refresh_tokens() {
  std::lock_guard lock(impl_->account_mutex);
  impl_->refresh_tokens.clear();
}

void server::change_cover(const std::string& manga_id, const std::string& file_name) {
  const std::unique_lock changing{impl_->content_lock};
  impl_->data.change_cover(manga_id, file_name);
}

std::size_t server::token_leaks() const {
  std::lock_guard lock(impl_->account_mutex);
  return impl_->leaks;
}

}  // namespace fake_service
