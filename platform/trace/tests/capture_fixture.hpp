// Test fixture: the binary's one capture layer, cleared before each test.
#pragma once

#include <gtest/gtest.h>

#include "platform/trace/capture_layer.hpp"

namespace vorn::platform::trace {

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_ = install_test_capture();
    ASSERT_NE(capture_, nullptr);
    capture_->clear();
  }
  // Names of the span chain of the event `i` with `target`, outermost first.
  std::vector<std::string> chain_of(std::string_view target, std::size_t i = 0) const {
    auto evs = capture_->events_for(target);
    return i < evs.size() ? evs[i].spans : std::vector<std::string>{"<no event>"};
  }
  std::shared_ptr<CaptureLayer> capture_;
};

}  // namespace vorn::platform::trace
