// A measuring run against a scripted DevTools peer behind a stand-in browser program: the peer
// holds every page's load event until three pages wait for theirs, then lets them load the newest
// first, so the test sees how many pages are open at once and that outcomes come in the order the
// pages finished.

#include "agent/html_render/capture.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>

#include "os/temp_dir.hpp"
#include "runtime/runtime.hpp"
#include "support/fake_devtools.hpp"

namespace agent_html_render_capture_test {

namespace bj = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent::html_render;
using test_support::DevtoolsOut;

class MeasuringRun : public testing::Test {
 protected:
  void SetUp() override {
    // The stand-in browser writes the peer's address where the renderer looks for it and waits.
    os_test::write_text(program_, "#!/bin/sh\n"
                                  "for a; do case \"$a\" in --user-data-dir=*) p=\"${a#--user-data-dir=}\";; esac; done\n"
                                  "printf '" + std::to_string(peer_.port()) +
                                      "\\n/devtools/browser/fake\\n' > \"$p/DevToolsActivePort\"\n"
                                      "exec sleep 60\n");
    fs::permissions(program_, fs::perms::owner_all);
    peer_.script([this](const bj::value& command) { return answer(command); });
  }

  std::vector<DevtoolsOut> answer(const bj::value& command) {
    std::lock_guard lock(mutex_);
    const std::string method(command.at("method").as_string());
    const bj::object& object = command.as_object();
    const std::string session = object.contains("sessionId") ? std::string(object.at("sessionId").as_string()) : "";
    auto reply = [&](const std::string& result) {
      return DevtoolsOut::text(test_support::devtools_result(command, result));
    };
    if (method == "Target.createTarget") {
      ++created_;
      most_open_ = std::max(most_open_, created_ - closed_);
      return {reply(R"({"targetId":"T)" + std::to_string(created_) + "\"}")};
    }
    if (method == "Target.attachToTarget") {
      std::string target(command.at("params").at("targetId").as_string());
      return {reply(R"({"sessionId":"S)" + target.substr(1) + "\"}")};
    }
    if (method == "Target.closeTarget") ++closed_;
    if (method == "Emulation.setDeviceMetricsOverride")
      widths_[session] = command.at("params").at("width").to_number<std::uint32_t>();
    if (method == "Page.navigate") {
      std::vector<DevtoolsOut> out{reply(R"({"frameId":"F","loaderId":"L"})")};
      held_.push_back(session);
      const std::size_t waiting = std::min<std::size_t>(3, chrome::measuring_widths.size() - released_);
      if (held_.size() == waiting) {
        for (auto it = held_.rbegin(); it != held_.rend(); ++it)
          out.push_back(DevtoolsOut::text(R"({"method":"Page.loadEventFired","params":{},"sessionId":")" + *it + "\"}"));
        released_ += held_.size();
        held_.clear();
      }
      return out;
    }
    if (method == "Runtime.evaluate") {
      if (bj::serialize(command.at("params")).find("scrollHeight") == std::string::npos)
        return {reply(R"({"result":{"type":"boolean","value":true}})")};
      const std::uint32_t width = widths_[session];
      if (width == unreadable_width_) return {reply(R"({"result":{"type":"string","value":"tall"}})")};
      return {reply(R"({"result":{"type":"number","value":)" + std::to_string(2000 - width) + "}}")};
    }
    return {reply("{}")};
  }

  std::expected<std::vector<MeasuredHeight>, std::string> measure() {
    const chrome::HeadlessTimings fast{.close_call = 300ms, .close_exit = 300ms};
    return rt_.block_on(chrome::measure_heights(program_, chrome::page_body("<p>x</p>"), "#theme", fast));
  }

  // What the peer saw, kept before the peer so that it outlives the peer's thread.
  std::mutex mutex_;
  int created_ = 0;
  int closed_ = 0;
  int most_open_ = 0;
  std::size_t released_ = 0;
  std::map<std::string, std::uint32_t> widths_;
  std::vector<std::string> held_;  // sessions whose load event is held back
  std::uint32_t unreadable_width_ = 0;

  os_test::TempDir dir_;
  const fs::path program_ = dir_ / "browser";
  test_support::FakeDevtools peer_;
  runtime::Runtime rt_{{.async_threads = 2}};
};

TEST_F(MeasuringRun, ThreePagesAtOnceAndOutcomesInTheOrderThePagesFinished) {
  auto measured = measure();
  ASSERT_TRUE(measured.has_value()) << measured.error();
  auto by_width = [](const MeasuredHeight& a, const MeasuredHeight& b) { return a.width < b.width; };
  // The first three loaded widest first, so the outcomes are not in the order of the widths.
  EXPECT_FALSE(std::is_sorted(measured->begin(), measured->end(), by_width));
  std::vector<MeasuredHeight> sorted = *measured;
  std::sort(sorted.begin(), sorted.end(), by_width);
  std::vector<MeasuredHeight> expected;
  for (const std::uint32_t width : chrome::measuring_widths) expected.push_back({width, 2000 - width});
  EXPECT_EQ(sorted, expected);
  std::lock_guard lock(mutex_);
  EXPECT_EQ(most_open_, 3);
  EXPECT_EQ(created_, 7);
  EXPECT_EQ(closed_, 7);
}

TEST_F(MeasuringRun, OneUnmeasurableWidthFailsTheRunOnceEveryWidthWasTried) {
  unreadable_width_ = 480;
  auto measured = measure();
  ASSERT_FALSE(measured.has_value());
  EXPECT_EQ(measured.error(), "the page could not be measured");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(created_, 7);
  EXPECT_EQ(closed_, 7);
}

}  // namespace agent_html_render_capture_test
