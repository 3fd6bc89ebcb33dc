/*
 * Lays out, builds and steers the preview pane. placement turns the main window's content origin
 * and the stored bounds into a logical frame, and place converts that frame to the pane's physical
 * pixels before moving and sizing the pane. attach and detach post tasks that check again on the
 * main loop that both windows exist. build_pane wires in the navigation, new-window and page-load
 * rules; the page-load rule reports to the main window through a weak handle on the application.
 */
#include "window/browser_pane.hpp"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "agent/browser/views.hpp"
#include "model/workspace.hpp"
#include "shell/app.hpp"
#include "window/main_window.hpp"

namespace window::browser_pane {

namespace {

// Not a number counts as `otherwise`; anything below `least` is raised to it.
double at_least(double value, double least, double otherwise) {
  // NaN is tested first because every comparison with it is false. For example, a bounds x of -12
  // becomes 0.
  if (std::isnan(value)) return otherwise;
  return value < least ? least : value;
}

// A logical coordinate in physical pixels, held within the range a position can take.
std::int32_t physical(double logical, double scale) {
  const double value = std::round(logical * scale);
  // The tests are negated so that a NaN product, which fails both comparisons, also ends at the
  // lowest value instead of reaching the cast.
  if (!(value > std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (!(value < std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(value);
}

// The main window and the pane, when both still exist: a task handed to the main loop may find
// either gone, and then does nothing.
bool both_exist(const shell::Window& main, const shell::Window& pane) {
  return main.record().has_value() && pane.record().has_value();
}

// Removing before adding lets a repeated attach replace the relation instead of adding a second
// one. The remove's result is dropped because the pane may not be a child yet.
void attach_now(const shell::Window& main, const shell::Window& pane) {
  if (!both_exist(main, pane)) return;
  (void)main.remove_child(pane);
  (void)main.add_child(pane);
  (void)pane.order_front();
}

void detach_now(const shell::Window& main, const shell::Window& pane) {
  if (!both_exist(main, pane)) return;
  (void)main.remove_child(pane);
  (void)pane.hide();
}

void report_page_load(const shell::WeakApp& weak, const std::string& address, shell::PageLoadEvent event) {
  // Once the application is gone the weak handle yields nothing, and no event is sent.
  const auto app = weak.lock();
  if (!app) return;
  (void)app->emit_to(main_label, navigated_event,
                     boost::json::object{{"url", address}, {"loading", event == shell::PageLoadEvent::Started}});
}

}  // namespace

std::optional<std::string> parse_address(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  boost::urls::url url(*parsed);
  // Only the scheme is lower-cased for every address, so "About:blank" comes back as
  // "about:blank".
  url.normalize_scheme();
  const bool web = url.scheme() == "http" || url.scheme() == "https";
  if (web) {
    url.normalize_authority();
    if (url.encoded_path().empty()) url.set_path_absolute(true);
  }
  return std::string(url.buffer());
}

bool local_page(std::string_view address) {
  // The host test is left to agent::browser_view::local_server; an empty result means the address
  // is not local.
  return browser_link(address) && !agent::browser_view::local_server(address).empty();
}

std::expected<Frame, std::string> placement(const shell::Window& main, const model::BrowserPaneBounds& bounds) {
  const auto scale = main.scale_factor();
  if (!scale) return std::unexpected(scale.error().message());
  const auto content = main.inner_position();
  if (!content) return std::unexpected(content.error().message());
  // For example, content at physical (400, 200) with scale 2 and bounds (10, 30, width 0, height
  // 300) gives position (210, 130) and size (1, 300).
  return Frame{
      .position = {content->x / *scale + at_least(bounds.x, 0, 0), content->y / *scale + at_least(bounds.y, 0, 0)},
      .size = {at_least(bounds.width, 1, 1), at_least(bounds.height, 1, 1)},
  };
}

std::expected<void, std::string> place(const shell::Window& pane, const shell::Window& main,
                                       const model::BrowserPaneBounds& bounds) {
  const auto frame = placement(main, bounds);
  if (!frame) return std::unexpected(frame.error());
  // The frame is converted with the pane's own scale factor, not the main window's. At scale 2, an
  // x of 210.4 becomes 421.
  const auto scale = pane.scale_factor();
  if (!scale) return std::unexpected(scale.error().message());
  const shell::PhysicalPosition at{physical(frame->position.x, *scale), physical(frame->position.y, *scale)};
  if (auto moved = pane.set_position(at); !moved) return std::unexpected(moved.error().message());
  if (auto sized = pane.set_size(frame->size); !sized) return std::unexpected(sized.error().message());
  return {};
}

void attach(const shell::App& app, const shell::Window& main, const shell::Window& pane) {
  // The task holds its own copies of both handles and runs later, even when called from the main
  // loop; both_exist decides whether it still acts.
  app.post_main([main, pane] { attach_now(main, pane); });
}

void detach(const shell::App& app, const shell::Window& main, const shell::Window& pane) {
  app.post_main([main, pane] { detach_now(main, pane); });
}

std::expected<void, std::string> go(const shell::App& app, bool forward) {
  const auto pane = app.window(pane_label);
  // With no pane open this is a success that does nothing.
  if (!pane) return {};
  if (auto done = pane->eval(forward ? "history.forward()" : "history.back()"); !done) {
    return std::unexpected(done.error().message());
  }
  return {};
}

bool allow_pane_navigation(const std::string& address, const Opener& opener) {
  // The comparison with blank_page is exact, so "about:blank#top" is refused.
  if (local_page(address) || address == blank_page) return true;
  open_outside(address, opener);
  return false;
}

std::expected<shell::Window, std::string> build_pane(const shell::App& app, std::string address, const Frame& frame,
                                                     Opener opener) {
  shell::WindowBuilder builder{std::string(pane_label)};
  builder.url(std::move(address))
      .position(frame.position.x, frame.position.y)
      .inner_size(frame.size.width, frame.size.height)
      .visible(false)
      .focused(false)
      .data_store_identifier(data_store)
      .on_navigation([opener](const std::string& to) { return allow_pane_navigation(to, opener); })
      .on_new_window([opener](const std::string& to) { return refuse_new_window(to, opener); })
      // The window's own handler must not keep the application alive: the application owns it.
      .on_page_load([weak = app.downgrade()](shell::Window&, const std::string& url, shell::PageLoadEvent event) {
        report_page_load(weak, url, event);
      });
  auto made = app.create_window(std::move(builder));
  if (!made) return std::unexpected(made.error().message());
  return std::move(*made);
}

}  // namespace window::browser_pane
