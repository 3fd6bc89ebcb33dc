// A tool call through the links script against bare Node.js fetches, side by side in one run: (a) a
// "tools/call" of list_thread_pull_requests written to the running script (Node.js), which asks the
// links server over loopback HTTP and answers one JSON-RPC line; (b) one line written to a bare
// Node.js program that fetches the same reply bytes from a minimal Node.js server in a process of its
// own (as the links server is another process than the script: each call crosses between two
// processes on both sides) and writes them back as one line; and (c), to tell the server's share, the
// same bare program fetching from the links server itself. All are timed from the line written to
// the line read.

#include <benchmark/benchmark.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent/links/thread_links.hpp"
#include "agent/links_server/server.hpp"
#include "agent/services/agent_services.hpp"
#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_browser.hpp"

namespace {

namespace fs = std::filesystem;

// A thread with two linked pull requests.
class TwoLinks final : public agent::links::ThreadLinks {
 public:
  TwoLinks() {
    for (std::uint64_t number : {7, 8}) {
      agent::model::ThreadPullRequest entry;
      entry.number = number;
      entry.title = "Pull request " + std::to_string(number);
      entry.url = "https://github.com/o/r/pull/" + std::to_string(number);
      entry.head_branch = "feature-" + std::to_string(number);
      entry.base_branch = "main";
      list_.push_back(entry);
    }
  }
  // {"pullRequests": [...]}, as the list route writes it.
  std::string reply_body() const {
    boost::json::array entries;
    for (const auto& entry : list_) entries.push_back(entry.serialize());
    return boost::json::serialize(boost::json::object{{"pullRequests", std::move(entries)}});
  }

  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> listed(
      std::string) override {
    co_return list_;
  }
  boost::asio::awaitable<std::expected<std::vector<agent::model::ThreadPullRequest>, std::string>> add(
      std::string, std::vector<agent::model::ThreadPullRequest>) override {
    co_return list_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> remove(std::string, std::string, std::uint64_t) override {
    co_return std::expected<void, std::string>{};
  }

 private:
  std::vector<agent::model::ThreadPullRequest> list_;
};

// A child with piped standard input and output, read a line at a time.
class LineChild {
 public:
  LineChild(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env) {
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> args;
      for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  ~LineChild() {
    if (to_) std::fclose(to_);
    if (from_) std::fclose(from_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Writes the line and answers the next line read (empty at the end of output).
  std::string ask(const std::string& line) {
    std::fputs(line.c_str(), to_);
    std::fputc('\n', to_);
    std::fflush(to_);
    return read_line();
  }

  // The next line of output (empty at its end).
  std::string read_line() {
    std::string answer;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, from_) != nullptr) {
      answer += buffer;
      if (answer.ends_with('\n')) break;
    }
    return answer;
  }

  bool running() const { return to_ != nullptr && from_ != nullptr; }

 private:
  pid_t pid_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

// BENCH_SERVE: the minimal server, answering every request with BENCH_BODY and writing its port as
// its first line; otherwise the fetcher of BENCH_URL, once for each line read.
constexpr std::string_view bare_program = R"js(
import { createServer } from "node:http";
import { createInterface } from "node:readline";
if (process.env.BENCH_SERVE) {
  const body = process.env.BENCH_BODY;
  const server = createServer((request, response) => {
    response.writeHead(200, { "content-type": "application/json" });
    response.end(body);
  });
  server.listen(0, "127.0.0.1", () => process.stdout.write(`${server.address().port}\n`));
} else {
  const url = process.env.BENCH_URL;
  const token = process.env.BENCH_TOKEN ?? "x";
  createInterface({ input: process.stdin }).on("line", async () => {
    const reply = await fetch(url, { headers: { authorization: `Bearer ${token}`, "content-type": "application/json" } });
    process.stdout.write(JSON.stringify({ text: await reply.text() }) + "\n");
  });
}
)js";

const std::string call_line =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_thread_pull_requests"}})";

// The links server with one session, its script running under Node.js, and the bare program.
class Setup {
 public:
  Setup() {
    fake_browser::turn_off_agent_browser(data_.path());
    server_.emplace(runtime_);
    agent::services::AgentServicesOptions options;
    server_->plug_into(options);
    agents_ = std::make_shared<agent::services::AgentServices>(
        agent::services::AgentServices::open(data_.path(), "1.0.0", runtime_, std::move(options)));
    server_->attach(agents_, nullptr, {});
    links_ = std::make_shared<TwoLinks>();
    agents_->launcher.set_thread_links(links_);
    auto declared = runtime_.block_on(agents_->launcher.links_server("bench", data_.path()));
    if (!declared) return;
    node_ = declared->command;
    script_.emplace(std::vector<std::string>{declared->command, declared->args.at(0)}, declared->env);
    script_->ask(R"({"jsonrpc":"2.0","id":0,"method":"initialize"})");

    const fs::path bare = data_.path() / "bare.mjs";
    os_test::write_text(bare, std::string(bare_program));
    body_ = links_->reply_body();  // the bytes the links server answers for "/list"
    minimal_.emplace(std::vector<std::string>{node_, bare.string()},
                     std::vector<std::pair<std::string, std::string>>{{"BENCH_BODY", body_}, {"BENCH_SERVE", "1"}});
    std::string port = minimal_->read_line();
    while (!port.empty() && port.back() == '\n') port.pop_back();
    bare_.emplace(std::vector<std::string>{node_, bare.string()},
                  std::vector<std::pair<std::string, std::string>>{{"BENCH_URL", "http://127.0.0.1:" + port + "/list"}});
    // The same bare program, fetching from the links server: the server's share of a call.
    std::string url;
    std::string token;
    for (const auto& [name, value] : declared->env) {
      if (name == "VANTREL_LINKS_URL") url = value + "/list";
      if (name == "VANTREL_LINKS_TOKEN_FILE") token = os_test::read_text(value);
    }
    direct_.emplace(std::vector<std::string>{node_, bare.string()},
                    std::vector<std::pair<std::string, std::string>>{{"BENCH_URL", url}, {"BENCH_TOKEN", token}});
  }
  ~Setup() {
    script_.reset();
    bare_.reset();
    minimal_.reset();
    direct_.reset();
    agents_.reset();
    runtime_.shutdown();
  }

  bool ready() const {
    return script_ && script_->running() && minimal_ && minimal_->running() && bare_ && bare_->running() && direct_ &&
           direct_->running();
  }
  LineChild& script() { return *script_; }
  LineChild& bare() { return *bare_; }
  LineChild& direct() { return *direct_; }

 private:
  os_test::TempDir data_;
  runtime::Runtime runtime_;
  std::optional<agent::links_server::LinksServer> server_;
  std::shared_ptr<agent::services::AgentServices> agents_;
  std::shared_ptr<TwoLinks> links_;
  std::string node_;
  std::string body_;
  std::optional<LineChild> script_;
  std::optional<LineChild> minimal_;
  std::optional<LineChild> bare_;
  std::optional<LineChild> direct_;
};

Setup& setup() {
  static Setup shared;
  return shared;
}

void BM_ToolCallThroughTheScript(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready()) {
    state.SkipWithError("the links script did not start");
    return;
  }
  for (auto _ : state) {
    const auto answer = s.script().ask(call_line);
    if (answer.find("pullRequests") == std::string::npos) {
      state.SkipWithError("no pull requests in the answer");
      return;
    }
  }
}
BENCHMARK(BM_ToolCallThroughTheScript)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_BareNodeFetch(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready()) {
    state.SkipWithError("the bare program did not start");
    return;
  }
  for (auto _ : state) {
    const auto answer = s.bare().ask("go");
    if (answer.empty()) {
      state.SkipWithError("no answer");
      return;
    }
  }
}
BENCHMARK(BM_BareNodeFetch)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

void BM_BareNodeFetchFromTheLinksServer(benchmark::State& state) {
  auto& s = setup();
  if (!s.ready()) {
    state.SkipWithError("the bare program did not start");
    return;
  }
  for (auto _ : state) {
    const auto answer = s.direct().ask("go");
    if (answer.find("pullRequests") == std::string::npos) {
      state.SkipWithError("no pull requests in the answer");
      return;
    }
  }
}
BENCHMARK(BM_BareNodeFetchFromTheLinksServer)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();

}  // namespace
