// An owner's transfers and posted results end with it: nothing of a destroyed owner runs, and the
// engine's loop neither waits for them nor loses anyone else's.
#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <optional>
#include <thread>

#include "fake_service.hpp"
#include "http/engine.hpp"

namespace {

using namespace std::chrono_literals;
using comicfetch::http::clock;
using comicfetch::http::engine;
using comicfetch::http::memory_sink;
using comicfetch::http::owner;
using comicfetch::http::request;
using comicfetch::http::response;
using comicfetch::http::transfer_kind;
using fake_service::route;

// Each test's transfers go to the fake service; "/slow" answers only after the test is over.
class engine_owner : public testing::Test {
 protected:
  void SetUp() override {
    service_.start();
    slow_ =
        service_.add_fault(fake_service::faults::delay(route::any, 30s).on_path("/slow").forever());
  }

  request get(const std::string& path) {
    request what;
    what.kind = transfer_kind::page;
    what.url = service_.url() + path;
    what.max_body = 1 << 20;
    what.sink = &sinks_.emplace_back(1 << 20);
    return what;
  }

  fake_service::server service_{fake_service::make_catalogue("demo")};
  std::size_t slow_ = 0;
  std::list<memory_sink> sinks_;
  comicfetch::option settings_;
};

// A running transfer and a queued one of an owner that goes: neither completes, the loop ends
// once the other owner's transfer is in (it does not wait 30 s for the slow one).
TEST_F(engine_owner, transfers_of_a_gone_owner_never_complete) {
  engine loop{settings_};
  owner stays{loop};
  int gone_completions = 0;
  std::optional<response> kept;
  {
    owner goes{loop};
    goes.submit(get("/slow/running"), [&](response&&) { ++gone_completions; });
    goes.submit(
        get("/slow/queued"), [&](response&&) { ++gone_completions; }, clock::now() + 1h);
    // The loop returns once the fake holds the running one back.
    loop.run([&] { return service_.fault_fired(slow_) == 1; });
    ASSERT_EQ(service_.fault_fired(slow_), 1u);
  }
  stays.submit(get("/unknown"), [&](response&& answer) { kept = std::move(answer); });
  const auto started = std::chrono::steady_clock::now();
  loop.run([] { return false; });
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  EXPECT_EQ(gone_completions, 0);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->status, 404);
}

// Results another thread posts for an owner that goes are never run, whether posted before it
// went or after; the loop does not wait for the ones it expected.
TEST_F(engine_owner, results_of_a_gone_owner_never_run) {
  engine loop{settings_};
  owner stays{loop};
  int gone_runs = 0;
  int kept_runs = 0;
  auto goes = std::make_unique<owner>(loop);
  goes->expect_post();
  goes->expect_post();
  stays.expect_post();
  std::thread{[&] { goes->post([&] { ++gone_runs; }); }}.join();
  goes.reset();
  std::thread{[&] { stays.post([&] { ++kept_runs; }); }}.join();
  loop.run([] { return false; });
  EXPECT_EQ(gone_runs, 0);
  EXPECT_EQ(kept_runs, 1);
}

// A posted result that throws leaves the loop; the results posted behind it still run next time.
TEST_F(engine_owner, a_throwing_result_keeps_the_ones_behind_it) {
  engine loop{settings_};
  owner mine{loop};
  int runs = 0;
  mine.expect_post();
  mine.expect_post();
  mine.post([] { throw std::runtime_error("disk"); });
  mine.post([&] { ++runs; });
  EXPECT_THROW(loop.run([] { return false; }), std::runtime_error);
  loop.run([] { return false; });
  EXPECT_EQ(runs, 1);
}

}  // namespace
