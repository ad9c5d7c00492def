// Board class detection across board classes and busy event devices.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "platform/devseam/devseam.h"
#include "sim/board/board_fixture.h"
#include "vqxci/linux/smif.h"

namespace {

using torvex::sim::board::testing::BoardTest;

class RjbClassTest : public BoardTest {};

// Runs each board through both detection forms and checks the class, what was left open, and that
// close_rjb resets both handles. The rows with 4 and 5 busy answers lie on either side of the
// request's limit of five attempts.
TEST_F(RjbClassTest, BothFormsAcrossBoards) {
  struct Case {
    const char* name;
    bool krid, vqxci;
    int rjbclass;
    int busy;
    int current, older;  // class found by each form
  } cases[] = {
      {"nothing", false, false, 0, 0, 0, 0},
      {"event device, rjbclass 1", true, false, 1, 0, 3, 3},
      {"event device, rjbclass 2", true, false, 2, 0, 4, 0},
      {"event device, rjbclass 3", true, false, 3, 0, 0, 4},
      {"channel only", false, true, 0, 0, 5, 5},
      {"rjbclass 1 and a channel", true, true, 1, 0, 3, 5},
      {"rjbclass 2 and a channel", true, true, 2, 0, 4, 5},
      {"unknown rjbclass and a channel", true, true, 9, 0, 5, 5},
      {"four busy answers, then rjbclass 1", true, false, 1, 4, 3, 3},
      {"five busy answers: no answer", true, false, 1, 5, 0, 0},
      {"five busy answers, then the channel", true, true, 2, 5, 5, 5},
  };
  // Two passes: the second must not hold more descriptors than the first
  // (node sockets come and go with the settings, so compare like with like).
  int fds_after[2] = {0, 0};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& c : cases) {
      for (bool older : {false, true}) {
        // The board is set up again for each form, because the first form's requests use up the
        // busy answers.
        board().set_nodes(c.krid, c.vqxci);
        board().set_rjbclass(c.rjbclass);
        board().set_busy(c.busy);
        VQXCIHANDLE h = nullptr;
        // A value that detection must replace, even when the event device does not open.
        int fd = 1234;
        const int cls = older ? DetermineRJBClassOlder(&h, &fd) : DetermineRJBClass(&h, &fd);
        const int want = older ? c.older : c.current;
        EXPECT_EQ(cls, want) << c.name << (older ? " (older form)" : "");
        EXPECT_EQ(GetRjbClass(), want) << c.name;
        EXPECT_EQ(fd >= 0, c.krid) << c.name << ": the event device stays open whenever it opened";
        // A channel handle may come back only with class 5, the channel class; for other classes
        // it stays null.
        EXPECT_EQ(h != nullptr, cls == 5) << c.name;
        vqxci::close_rjb(&h, &fd);
        EXPECT_EQ(fd, -1);
        EXPECT_EQ(h, nullptr);
      }
    }
    board().set_nodes(false, true);
    fds_after[pass] = settled_fds();
  }
  // The first pass is the baseline, so descriptors that are opened once and kept do not count as a
  // leak.
  EXPECT_LE(fds_after[1], fds_after[0]) << "a pass leaves no descriptor behind";
}

// Class 3 on the simulated board answers with rjbclass 1. Four busy answers use up four attempts
// and the fifth succeeds.
TEST_F(RjbClassTest, StatusRequestRetriesOnlyWhileBusy) {
  board().set_class(3);
  int fd = torvex::dev_open(kKridDevice, O_RDWR);
  ASSERT_GE(fd, 0);
  pkt_8002 reply{};
  board().set_busy(4);
  EXPECT_EQ(SendRjbStatusRequest(&fd, &reply), 0);
  EXPECT_EQ(reply.rjbclass, 1);
  EXPECT_EQ(reply.header.length, 100);
  EXPECT_EQ(log_count("krid busy"), 4);

  board().set_fail(true);  // EIO: not repeated
  EXPECT_NE(SendRjbStatusRequest(&fd, &reply), 0);
  // Exactly one logged failure shows that the request was not sent again.
  EXPECT_EQ(log_count("krid failed"), 1);
  torvex::dev_close(fd);
}

// The trace shows the device's own rjbclass, 2, and not the class 4 that detection derives from
// it.
TEST_F(RjbClassTest, NicAgentTraceOfTheStatusAnswer) {
  board().set_class(4);
  vqxci::set_rjb_status_trace(true);
  testing::internal::CaptureStdout();
  VQXCIHANDLE h = nullptr;
  int fd = -1;
  EXPECT_EQ(DetermineRJBClass(&h, &fd), 4);
  // The flag is shared by the whole process, so it is cleared before other tests run.
  vqxci::set_rjb_status_trace(false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "RJBStatus.rjb_class = 2\n");
  vqxci::close_rjb(&h, &fd);
}

}  // namespace
