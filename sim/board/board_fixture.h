// Test fixture: a private system root with the simulated board serving its
// nodes from this process.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"
#include "sim/board/board.h"

namespace torvex::sim::board::testing {

// Open descriptors of this process.
inline int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<torvex::testing::TempRoot>();
    nodes_ = std::make_unique<devserve::NodeServer>();
    board_ = std::make_unique<Board>(*nodes_);
    nodes_->start();
    board_->start();
  }
  void TearDown() override {
    nodes_->stop();  // joins the handler threads before the board goes
    board_.reset();
    nodes_.reset();
    root_.reset();
  }
  Board& board() { return *board_; }
  // Descriptors of this process once every connection to the simulated nodes
  // has been closed at both ends (the serving side closes its end a moment
  // after the caller's close).
  int settled_fds() {
    for (int i = 0; i < 4000 && nodes_->held_count() != 0; ++i) usleep(5000);
    return open_fds();
  }
  devserve::NodeServer& nodes() { return *nodes_; }
  // Log lines of the board that contain text.
  int log_count(const std::string& text) const {
    int n = 0;
    for (const auto& l : board_->log_lines()) n += l.find(text) != std::string::npos;
    return n;
  }

  std::unique_ptr<torvex::testing::TempRoot> root_;
  std::unique_ptr<devserve::NodeServer> nodes_;
  std::unique_ptr<Board> board_;
};

}  // namespace torvex::sim::board::testing
