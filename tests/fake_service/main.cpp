// comicfetch_fake_service: the fake MangaDex as a standalone server (for benchmarks and manual
// runs).
#include <malloc.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fake_service.hpp"

namespace {

const char* const usage = R"(Usage: comicfetch_fake_service [options]

Serves a generated catalogue like MangaDex's API, image nodes, covers, report and legacy mapping,
on 127.0.0.1 over HTTP (or HTTPS). On start it prints one JSON line to standard output:
  {"url":"http://127.0.0.1:PORT","manga":[{"id":..,"title":..,"legacy_id":N,"chapters":N,"pages":N}]}
then serves until SIGINT or SIGTERM (exit 0), and prints a JSON summary of the requests to stderr.

Options:
  --catalogue NAME         demo (default), small, typical, typical_mixed, long, huge, real_shapes
  --seed N                 seed of all generated content (default 1)
  --port N                 port to listen on (default 0: any free port)
  --api-rate N             API requests per window (default 5)
  --api-window-ms N        API window in milliseconds (default 1000)
  --at-home-rate N         at-home calls per window (default 40)
  --at-home-window-ms N    at-home window in milliseconds (default 60000)
  --no-rate-limit          never answer 429
  --token-lifetime S       at-home baseUrl lifetime in seconds (default 900)
  --expired-status N       status for an expired token, 403 (default) or 410
  --node-base-url URL      baseUrl handed out by at-home instead of this server's /node/<token>;
                           "{token}" in URL is replaced by the token (e.g. an nginx serving
                           an --export-pages folder: location ~ ^/data(-saver)?/(.*)$ { alias DIR/$2; })
  --node-base-url-port-443 URL
                           the same for a call that asks forcePort443=true (default: as above)
  --external-at-home-404   external-only chapters get 404 from at-home (default: 200, empty lists)
  --feed-window N          largest offset+limit accepted by the feed (default 10000)
  --real-shapes            escape every '/' in API answers as "\/", as the real service does
  --tls-cert PEM --tls-key PEM
                           serve HTTPS with this certificate chain and key
  --make-test-certs DIR    make a CA and a certificate for 127.0.0.1 in DIR and serve HTTPS with it
                           (the JSON line then carries "ca_file")
  --list-urls FILE         write the URL of every page (original quality, a token that never
                           expires) to FILE, one a line, before the JSON line; then serve
  --export-pages DIR       write every page file to DIR/<hash>/<file> (both qualities), print
                           {"exported":N,"bytes":N,"dir":DIR} and exit
  --request-log FILE       on exit, write every request as one JSON line to FILE
  --log-reports            print each POST /report body to stderr
  --help                   this text
)";

[[noreturn]] void fail(const std::string& message) {
  std::cerr << "comicfetch_fake_service: " << message << "\n(see --help)\n";
  std::exit(2);
}

long long number(const std::string& flag, const std::string& value) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(value, &used);
    if (used != value.size() || v < 0) throw std::invalid_argument(value);
    return v;
  } catch (const std::exception&) {
    fail(flag + " needs a non-negative number, not \"" + value + "\"");
  }
}

std::string best_title(const fake_service::manga& m) {
  for (const char* lang : {"en", "ja-ro", "ja"}) {
    const auto it = m.title.find(lang);
    if (it != m.title.end()) return it->second;
  }
  return m.title.empty() ? std::string() : m.title.begin()->second;
}

}  // namespace

int main(int argc, char** argv) {
  std::string preset = "demo";
  std::uint64_t seed = 1;
  fake_service::settings options;
  std::string export_dir, list_file, request_log, certs_dir;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= args.size()) fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") {
      std::cout << usage;
      return 0;
    } else if (a == "--catalogue") {
      preset = value();
    } else if (a == "--seed") {
      seed = static_cast<std::uint64_t>(number(a, value()));
    } else if (a == "--port") {
      options.port = static_cast<int>(number(a, value()));
    } else if (a == "--api-rate") {
      options.api_rate = static_cast<int>(number(a, value()));
    } else if (a == "--api-window-ms") {
      options.api_window = std::chrono::milliseconds(number(a, value()));
    } else if (a == "--at-home-rate") {
      options.at_home_rate = static_cast<int>(number(a, value()));
    } else if (a == "--at-home-window-ms") {
      options.at_home_window = std::chrono::milliseconds(number(a, value()));
    } else if (a == "--no-rate-limit") {
      options.rate_limit = false;
    } else if (a == "--token-lifetime") {
      options.token_lifetime = std::chrono::seconds(number(a, value()));
    } else if (a == "--expired-status") {
      options.expired_token_status = static_cast<int>(number(a, value()));
    } else if (a == "--node-base-url") {
      options.node_base_url = value();
    } else if (a == "--node-base-url-port-443") {
      options.node_base_url_port_443 = value();
    } else if (a == "--external-at-home-404") {
      options.external_at_home_404 = true;
    } else if (a == "--real-shapes") {
      options.real_shapes = true;
    } else if (a == "--feed-window") {
      options.feed_window = static_cast<int>(number(a, value()));
    } else if (a == "--tls-cert") {
      options.tls_cert_file = value();
    } else if (a == "--tls-key") {
      options.tls_key_file = value();
    } else if (a == "--make-test-certs") {
      certs_dir = value();
    } else if (a == "--list-urls") {
      list_file = value();
    } else if (a == "--export-pages") {
      export_dir = value();
    } else if (a == "--request-log") {
      request_log = value();
    } else if (a == "--log-reports") {
      options.log_reports = true;
    } else {
      fail("unknown option " + a);
    }
  }

  // Page buffers (hundreds of KB to MB) go straight to mmap and back to the system when freed,
  // so the resident size follows what is live (the page cache) instead of every arena's high mark.
  mallopt(M_ARENA_MAX, 2);

  // Signals are taken with sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  try {
    fake_service::catalogue cat = fake_service::make_catalogue(preset, seed);
    std::string ca_file;
    if (!certs_dir.empty()) {
      const auto files = fake_service::make_test_certificates(certs_dir);
      options.tls_cert_file = files.server_cert.string();
      options.tls_key_file = files.server_key.string();
      ca_file = files.ca_cert.string();
    }
    fake_service::server srv(std::move(cat), options);
    const auto& store = srv.content();

    if (!export_dir.empty()) {
      std::size_t files = 0, bytes = 0;
      for (std::size_t i = 0; i < store.chapter_count(); ++i) {
        const auto ref = store.chapter_at(i);
        if (ref.chap->pages <= 0 || ref.chap->hash.empty()) continue;
        const std::filesystem::path dir = std::filesystem::path(export_dir) / ref.chap->hash;
        std::filesystem::create_directories(dir);
        for (const auto q : {fake_service::quality::data, fake_service::quality::data_saver}) {
          const auto& list = store.pages(ref, q);
          for (std::size_t p = 0; p < list.size(); ++p) {
            const std::string content = store.page_bytes(ref, q, p);
            std::ofstream out(dir / list[p].name, std::ios::binary);
            out.write(content.data(), static_cast<std::streamsize>(content.size()));
            if (!out.flush()) fail("cannot write " + (dir / list[p].name).string());
            ++files;
            bytes += content.size();
          }
        }
      }
      std::cout << nlohmann::json{{"exported", files}, {"bytes", bytes}, {"dir", export_dir}}.dump()
                << std::endl;
      return 0;
    }

    srv.start();

    nlohmann::ordered_json line;
    line["url"] = srv.url();
    line["manga"] = nlohmann::ordered_json::array();
    for (const auto& m : store.content().titles) {
      line["manga"].push_back({{"id", m.id},
                               {"title", best_title(m)},
                               {"legacy_id", m.legacy_id ? nlohmann::ordered_json(*m.legacy_id)
                                                         : nlohmann::ordered_json(nullptr)},
                               {"chapters", m.chapters.size()},
                               {"pages", store.total_pages(m)}});
    }
    if (!ca_file.empty()) line["ca_file"] = ca_file;
    if (!list_file.empty()) {
      const std::string base = srv.base_url_for(srv.permanent_token());
      std::ofstream out(list_file);
      std::size_t n = 0;
      for (std::size_t i = 0; i < store.chapter_count(); ++i) {
        const auto ref = store.chapter_at(i);
        if (ref.chap->unavailable || ref.chap->pages <= 0 || ref.chap->external_url) continue;
        for (const auto& p : store.pages(ref, fake_service::quality::data)) {
          out << base << "/data/" << ref.chap->hash << "/" << p.name << "\n";
          ++n;
        }
      }
      if (!out.flush()) fail("cannot write " + list_file);
      line["url_list"] = list_file;
      line["urls"] = n;
    }
    std::cout << line.dump() << std::endl;

    int sig = 0;
    sigwait(&signals, &sig);
    srv.stop();

    const auto log = srv.log();
    nlohmann::json summary;
    summary["requests"] = log.size();
    for (auto r :
         {fake_service::route::manga, fake_service::route::feed, fake_service::route::at_home,
          fake_service::route::page, fake_service::route::cover, fake_service::route::report,
          fake_service::route::legacy, fake_service::route::other}) {
      summary["by_route"][std::string(fake_service::to_string(r))] = srv.count(r);
    }
    summary["rate_limited"] = srv.rate_limited();
    summary["status_429"] = srv.count_status(429);
    std::cerr << summary.dump() << std::endl;
    if (!request_log.empty()) {
      std::ofstream out(request_log);
      for (const auto& r : log) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : r.headers) headers[k] = v;
        out << nlohmann::json{{"seq", r.seq},
                              {"method", r.method},
                              {"path", r.path},
                              {"query", r.query},
                              {"route", std::string(fake_service::to_string(r.kind))},
                              {"status", r.status},
                              {"note", r.note},
                              {"headers", headers},
                              {"body", r.body},
                              {"time_ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                              r.wall_time.time_since_epoch())
                                              .count()}}
                   .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << "\n";
      }
    }
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "comicfetch_fake_service: " << e.what() << std::endl;
    return 1;
  }
}
