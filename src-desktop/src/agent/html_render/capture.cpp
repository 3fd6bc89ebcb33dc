/*
 * Drives the headless browser for the two HTML runs. A capture launches a browser, opens one page,
 * loads it, screenshots its captured height and collects its console. A measuring run launches one
 * browser, and three worker coroutines on one strand pull widths from the shared index in Run,
 * each one opening, loading and closing a page and appending its outcome. In both runs the browser
 * is closed after the work, whatever the result, before the result or the first failed outcome is
 * returned.
 */
#include "agent/html_render/capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <utility>

#include "runtime/on_strand.hpp"

namespace agent::html_render::chrome {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using asio::awaitable;

namespace {

using Outcome = std::expected<MeasuredHeight, std::string>;

// One page of the running browser: loaded, photographed and heard.
awaitable<std::expected<Capture, std::string>> photograph(Headless& headless, PageBody body, std::uint32_t width,
                                                          std::string fragment) {
  std::expected<HeadlessPage, std::string> opened = co_await headless.open_page(width);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::expected<std::uint32_t, std::string> height = co_await headless.load(*opened, std::move(body), std::move(fragment));
  if (!height) co_return std::unexpected(std::move(height.error()));
  // The screenshot height is clipped by captured_height, so a 6,000-pixel page is shot at 4,000
  // pixels and an empty page at 1.
  Capture capture{.content_height = *height, .captured_height = captured_height(*height)};
  std::expected<std::string, std::string> shot = co_await headless.screenshot(*opened, capture.captured_height);
  if (!shot) co_return std::unexpected(std::move(shot.error()));
  capture.png = std::move(*shot);
  capture.console = headless.console(*opened);
  co_return capture;
}

// One width of a measuring run; the page is closed again once it was open, loaded or not.
awaitable<Outcome> measure_width(Headless& headless, const PageBody& body, const std::string& fragment,
                                 std::uint32_t width) {
  std::expected<HeadlessPage, std::string> opened = co_await headless.open_page(width);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  std::expected<std::uint32_t, std::string> height = co_await headless.load(*opened, body, fragment);
  // Closed before the load's outcome is checked, so a failed load still frees its page.
  co_await headless.close_page(*opened);
  if (!height) co_return std::unexpected(std::move(height.error()));
  co_return MeasuredHeight{.width = width, .height = *height};
}

// What the workers of one measuring run share: the widths still to take and the outcomes so far.
// The workers run on one strand, so neither needs a lock.
struct Run {
  Headless& headless;
  PageBody body;
  std::string fragment;
  // Index into measuring_widths of the next width that no worker has taken; it stops at 7.
  std::size_t next = 0;
  std::vector<Outcome> outcomes;
};

awaitable<void> worker(Run& run) {
  while (run.next < measuring_widths.size()) {
    // No co_await falls between reading and advancing the index, so on the shared strand no two
    // workers take the same width; seven widths over three workers give each worker two or three
    // pages.
    const std::uint32_t width = measuring_widths[run.next++];
    Outcome outcome = co_await measure_width(run.headless, run.body, run.fragment, width);
    // Outcomes are appended in finishing order, not width order; each success carries its own
    // width.
    run.outcomes.push_back(std::move(outcome));
  }
}

// The workers side by side. A cancellation of the run reaches every worker, and is passed on only
// once all of them have ended, so that no page operation outlives the browser.
awaitable<void> measure_pages(Run& run) {
  static_assert(measuring_pages_at_once == 3, "one worker per page open at once");
  auto executor = co_await asio::this_coro::executor;
  // wait_for_all completes only after all three workers have ended; the completion order is
  // discarded.
  auto [order, first, second, third] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, worker(run), asio::deferred),
                                                       asio::co_spawn(executor, worker(run), asio::deferred),
                                                       asio::co_spawn(executor, worker(run), asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // A worker's exception surfaces only after every worker has ended, and the first non-empty one
  // is rethrown by worker position, not by time.
  for (const std::exception_ptr& failure : {first, second, third})
    if (failure) std::rethrow_exception(failure);
}

}  // namespace

std::uint32_t captured_height(std::uint32_t content_height) {
  // Example: 0 gives 1, 2,500 stays 2,500, and 9,000 gives 4,000.
  return content_height == 0 ? 1 : std::min(content_height, max_captured_height);
}

awaitable<std::expected<Capture, std::string>> capture(fs::path executable, PageBody body, std::uint32_t width,
                                                       std::string fragment, HeadlessTimings timings) {
  std::expected<Headless, std::string> launched = co_await Headless::launch(std::move(executable), timings);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  std::expected<Capture, std::string> captured =
      co_await photograph(*launched, std::move(body), width, std::move(fragment));
  // Reached whether or not photograph succeeded, so the browser is closed before any failure is
  // returned.
  co_await Headless::close(std::move(*launched));
  co_return captured;
}

awaitable<std::expected<std::vector<MeasuredHeight>, std::string>> measure_heights(fs::path executable, PageBody body,
                                                                                   std::string fragment,
                                                                                   HeadlessTimings timings) {
  std::expected<Headless, std::string> launched = co_await Headless::launch(std::move(executable), timings);
  if (!launched) co_return std::unexpected(std::move(launched.error()));
  Run run{.headless = *launched, .body = std::move(body), .fragment = std::move(fragment)};
  // Run's shared index and outcome list are used without a lock, which depends on all three
  // workers running on this strand.
  co_await runtime::on_strand(measure_pages(run));
  co_await Headless::close(std::move(*launched));
  std::vector<MeasuredHeight> pairs;
  for (Outcome& outcome : run.outcomes) {
    // The first failure in finishing order is returned and any successes are dropped; for example,
    // a failure at 420 wins even when the other six widths succeeded.
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    pairs.push_back(*outcome);
  }
  co_return pairs;
}

}  // namespace agent::html_render::chrome
