// The request log: what the server saw and answered, and how tests read and wait on it.
#include <algorithm>

#include "server_impl.hpp"

namespace fake_service {

namespace {

// Whether a record is of kind `r` (route::any: every record).
auto of_kind(route r) {
  return [r](const request_record& x) { return r == route::any || x.kind == r; };
}

template <class predicate>
std::size_t count_records(const std::vector<request_record>& log, predicate p) {
  return static_cast<std::size_t>(std::count_if(log.begin(), log.end(), p));
}

}  // namespace

std::vector<request_record> server::log() const {
  std::lock_guard lock(impl_->log_mutex);
  return impl_->records;
}

std::size_t server::count(route r) const {
  std::lock_guard lock(impl_->log_mutex);
  return count_records(impl_->records, of_kind(r));
}

std::size_t server::count_status(int status) const {
  std::lock_guard lock(impl_->log_mutex);
  return count_records(impl_->records,
                       [status](const request_record& x) { return x.status == status; });
}

std::size_t server::rate_limited() const {
  std::lock_guard lock(impl_->log_mutex);
  return count_records(impl_->records,
                       [](const request_record& x) { return x.note == "rate-limited"; });
}

void server::clear_log() {
  std::lock_guard lock(impl_->log_mutex);
  impl_->records.clear();
}

bool server::wait_for(const std::function<bool(const std::vector<request_record>&)>& predicate,
                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->log_mutex);
  return impl_->log_cv.wait_for(lock, timeout, [&] { return predicate(impl_->records); });
}

bool server::wait_for_count(route r, std::size_t n, std::chrono::milliseconds timeout) const {
  return wait_for(
      [r, n](const std::vector<request_record>& log) {
        return count_records(log, of_kind(r)) >= n;
      },
      timeout);
}

// ------------------------------------------------------------------------- records
bool request_record::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

std::string request_record::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequals(h.first, name)) return h.second;
  }
  return {};
}

std::vector<std::string> request_record::query_values(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : parse_query(query)) {
    if (k == key) out.push_back(v);
  }
  return out;
}

}  // namespace fake_service
