// Reports go to the image network's nodes only, say what the fetch was, and end with their owner.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "download/node_reporter.hpp"
#include "fake_service.hpp"

namespace {

using namespace std::chrono_literals;
using comicfetch::download::node_reporter;
using comicfetch::http::engine;
using comicfetch::http::owner;
using comicfetch::http::response;
using fake_service::route;

response served(std::uint64_t bytes, const std::string& cache) {
  response r;
  r.status = 200;
  r.bytes = bytes;
  r.duration = 120ms;
  r.headers["x-cache"] = cache;
  return r;
}

class reporting : public testing::Test {
 protected:
  void SetUp() override { service_.start(); }
  fake_service::server service_{fake_service::make_catalogue("demo")};
  comicfetch::option settings_;
};

TEST_F(reporting, a_node_hears_of_each_fetch_and_the_service_hosts_never_do) {
  engine loop{settings_};
  owner mine{loop};
  node_reporter reporter{mine, service_.url() + "/report"};
  reporter.report("https://node.example:443/token", "https://node.example:443/token/data/h/1.png",
                  served(2048, "HIT"), true);
  reporter.report("https://uploads.mangadex.org", "https://uploads.mangadex.org/data/h/2.png",
                  served(10, "MISS"), true);
  response failed;
  failed.status = 0;
  failed.failure = comicfetch::http::failure_kind::cut_short;
  reporter.report("https://node.example:443/token", "https://node.example:443/token/data/h/3.png",
                  failed, false);
  loop.run([] { return false; });

  std::vector<nlohmann::json> bodies;
  for (const auto& request : service_.log()) {
    if (request.kind == route::report) bodies.push_back(nlohmann::json::parse(request.body));
  }
  ASSERT_EQ(bodies.size(), 2u);
  // Both reports are in flight at once, so they may arrive in either order.
  std::sort(bodies.begin(), bodies.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return a.at("url").get<std::string>() < b.at("url").get<std::string>();
  });
  EXPECT_EQ(bodies[0].at("url"), "https://node.example:443/token/data/h/1.png");
  EXPECT_EQ(bodies[0].at("success"), true);
  EXPECT_EQ(bodies[0].at("cached"), true);
  EXPECT_EQ(bodies[0].at("bytes"), 2048);
  EXPECT_EQ(bodies[0].at("duration"), 120);
  EXPECT_EQ(bodies[1].at("success"), false);
  EXPECT_EQ(bodies[1].at("cached"), false);
  EXPECT_EQ(bodies[1].at("bytes"), 0);
}

TEST_F(reporting, none_without_a_report_address) {
  engine loop{settings_};
  owner mine{loop};
  node_reporter reporter{mine, ""};
  reporter.report("https://node.example", "https://node.example/data/h/1.png", served(1, ""), true);
  loop.run([] { return false; });
  EXPECT_EQ(service_.count(route::report), 0u);
}

// A report still unanswered when its owner goes is dropped: nothing waits for it.
TEST_F(reporting, unanswered_reports_go_with_their_owner) {
  const auto slow = service_.add_fault(fake_service::faults::delay(route::report, 30s).forever());
  engine loop{settings_};
  {
    owner mine{loop};
    node_reporter reporter{mine, service_.url() + "/report"};
    reporter.report("https://node.example", "https://node.example/data/h/1.png", served(1, ""),
                    true);
    loop.run([&] { return service_.fault_fired(slow) == 1; });
    ASSERT_EQ(service_.fault_fired(slow), 1u);
  }
  const auto started = std::chrono::steady_clock::now();
  loop.run([] { return false; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

}  // namespace
