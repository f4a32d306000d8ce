#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/xvfb_server.hpp"

namespace quenvara::test {

// Each test gets a fresh server of its own.
class XvfbTest : public ::testing::Test {
 protected:
  static constexpr int kWidth = 640;
  static constexpr int kHeight = 480;

  void SetUp() override {
    prepare_x_test_process();
    std::string why;
    server_ = XvfbServer::start(kWidth, kHeight, why);
    ASSERT_TRUE(server_) << why;
    probe_ = XOpenDisplay(server_->display_name().c_str());
    ASSERT_NE(probe_, nullptr);
  }

  void TearDown() override {
    if (probe_ && !server_killed_) XCloseDisplay(probe_);
  }

  void kill_server() {
    server_killed_ = true;  // the probe connection is dead too; keep it rather than trip Xlib's exit
    dead_connections().push_back(probe_);
    server_->kill_now();
  }

  // Kept for the life of the process, where the leak checker sees them.
  static std::vector<Display*>& dead_connections() {
    static auto* kept = new std::vector<Display*>();
    return *kept;
  }

  const std::string& display() const { return server_->display_name(); }

  std::unique_ptr<XvfbServer> server_;
  Display* probe_ = nullptr;  // the test's own view of the server
  bool server_killed_ = false;
};

}  // namespace quenvara::test
