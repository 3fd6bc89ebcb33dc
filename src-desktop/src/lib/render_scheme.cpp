/*
 * Serves render pages through the shell's asynchronous scheme. For each request, render_scheme
 * spawns a serve task on the runtime; the task cuts the address down to its path, awaits the
 * shared lookup and answers once through the responder. stored_render_pages reads the Core state
 * afresh on each request and checks each page's thread against the chat history.
 */
#include "lib/render_scheme.hpp"

#include <exception>
#include <memory>
#include <utility>

#include "commands/chat/frame.hpp"
#include "commands/core.hpp"
#include "runtime/runtime.hpp"
#include "shell/app.hpp"
#include "window/render.hpp"

namespace run {
namespace {

shell::SchemeResponse not_found() { return shell::SchemeResponse{.status = 404, .headers = {}, .body = {}}; }

shell::SchemeResponse page_response(std::vector<std::uint8_t> page) {
  return shell::SchemeResponse{
      .status = 200,
      .headers =
          {
              {"Content-Type", "text/html; charset=utf-8"},
              {"Content-Security-Policy", std::string(render_page_policy)},
              {"X-Content-Type-Options", "nosniff"},
              {"Cache-Control", "no-store"},
              {"Referrer-Policy", "no-referrer"},
          },
      .body = std::move(page),
  };
}

boost::asio::awaitable<void> serve(std::shared_ptr<const RenderPageLookup> lookup, std::string path, bool get,
                                   shell::SchemeResponder responder) {
  // A request that is not GET, or an empty lookup, is answered before any lookup starts.
  if (!get || !*lookup) {
    responder.respond(not_found());
    co_return;
  }
  std::optional<std::vector<std::uint8_t>> page;
  try {
    // Both the call and the await sit inside the try, so a throw from either counts as a missing
    // page.
    auto found = (*lookup)(std::move(path));
    page = co_await std::move(found);
  } catch (const std::exception&) {
    page.reset();  // a failing lookup is a missing page
  }
  if (!page) {
    responder.respond(not_found());
  } else {
    responder.respond(page_response(std::move(*page)));
  }
}

boost::asio::awaitable<bool> thread_in_open_project(std::shared_ptr<commands::Core> core, std::string thread_id) {
  // A thread counts as open only when the chat history finds a place for it.
  auto place = co_await commands::chat_history_thread(*core, std::move(thread_id));
  co_return place.has_value();
}

boost::asio::awaitable<std::optional<std::vector<std::uint8_t>>> stored_page(shell::App app, std::string path) {
  auto core = app.try_state<commands::Core>();
  if (!core) co_return std::nullopt;
  const std::filesystem::path agent_dir = core->data_dir / "agent";
  window::render::ThreadCheck check = [core](std::string thread_id) {
    return thread_in_open_project(core, std::move(thread_id));
  };
  auto finding = window::render::html_render_page(app.runtime(), agent_dir, std::move(check), std::move(path));
  auto page = co_await std::move(finding);
  co_return page;
}

}  // namespace

RenderPageLookup stored_render_pages(const shell::App& app) {
  return [app](std::string path) { return stored_page(app, std::move(path)); };
}

std::string request_path(std::string_view uri) {
  std::string_view rest = uri;
  if (const auto colon = rest.find(':'); colon != std::string_view::npos && rest.find_first_of("/?#") > colon) {
    rest.remove_prefix(colon + 1);
  }
  if (rest.starts_with("//")) {
    // After "//", the authority runs to the next '/', '?' or '#': "//h/a?x" becomes "/a?x", and
    // "//h" alone becomes empty.
    const auto authority_end = rest.find_first_of("/?#", 2);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
  }
  rest = rest.substr(0, rest.find_first_of("?#"));
  // An empty remainder, as for "//h?q", gives "/".
  if (rest.empty()) return "/";
  return std::string(rest);
}

shell::SchemeHandler render_scheme(runtime::Runtime& runtime, RenderPageLookup lookup) {
  auto shared = std::make_shared<const RenderPageLookup>(std::move(lookup));
  // The runtime is held by reference, so it must outlive the handler; every spawned task shares
  // the one lookup.
  return [&runtime, shared](shell::SchemeRequest request, shell::SchemeResponder responder) {
    const bool get = request.method == "GET";
    runtime.spawn(serve(shared, request_path(request.uri), get, std::move(responder)));
  };
}

}  // namespace run
