// Skeleton tests: back-off, options, SET handling, mailbox dispatch and traps.
// The executable runs in a private IPC namespace.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "framework/agent.h"
#include "framework/cipc.h"
#include "framework/lib.h"
#include "framework/obj.h"
#include "framework/package.h"
#include "platform/deadline.h"
#include "platform/testing/temp_root.h"

// The agent's hooks (this test is the agent). The exit-status cases set what
// they answer in a forked child that runs the whole skeleton.
namespace hooks {
// The exit-status cases change these in the forked child, so the test process keeps the zeros and
// its own hooks go on reporting success.
int init_result = 0, data_result = 0;
// At -1 the start writes nothing; in the child it is the write end of the pipe on which the parent
// waits.
int ready_fd = -1;           // a byte is written here when the start begins
bool start_waits = false;    // the start waits for a stop request, then answers
}  // namespace hooks
// Reports first and waits afterwards, so the parent can send its signal while the start is still
// running. With start_waits set, the loop ends only once a stop signal has raised stop_request;
// the start then returns init_result, which lets a case combine a stop signal with a failed start.
int init_agent(int, char**) {
  if (hooks::ready_fd >= 0) {
    const char c = 1;
    if (write(hooks::ready_fd, &c, 1) != 1) return -1;
  }
  while (hooks::start_waits && stop_request == 0) usleep(1000);
  // Without this the failing poll would come only after the default 30 seconds; with it the child
  // ends about a second after its start.
  if (hooks::data_result != 0) set_poll_time(1);
  return hooks::init_result;
}
// A non-zero data_result makes the first poll end the agent, which is how the failed-poll case
// gets its exit status of 1.
int get_data() { return hooks::data_result; }
int cleanup_agent() { return 0; }

namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------- back-off

TEST(BackoffTest, AttemptsFollowTheGrowingScheduleUpToItsCap) {
  // The largest gap is 900 / poll + 1 calls in integer arithmetic: poll 30 gives 31, 450 gives 3,
  // 900 gives 2 and 1000 gives 1. Up to there the gaps are 2, 3, 4 and so on, so poll 30 attempts
  // at calls 1, 3, 6, 10. An override of 2 limits the counter, not the gap, and the gap settles at
  // 3.
  struct Case {
    unsigned poll;
    unsigned cap_override;
    std::vector<unsigned> first_attempts;  // call numbers, from 1
    unsigned steady_gap;                   // gap between attempts in the long run
  } cases[] = {
      {30, 0, {1, 3, 6, 10, 15, 21, 28}, 31},  // 930 s at the default poll time
      {450, 0, {1, 3, 6, 9, 12}, 3},
      {900, 0, {1, 3, 5, 7}, 2},
      {1000, 0, {1, 2, 3, 4}, 1},  // a poll above 900 s: every call attempts
      {0, 0, {1, 2, 3}, 1},        // no poll time: no growth
      {1, 2, {1, 3, 6, 9}, 3},     // test override lowers the cap
      {30, 100, {1, 3, 6, 10}, 31},  // ... and never raises it
  };
  for (const Case& c : cases) {
    connect_backoff b;
    std::vector<unsigned> attempts;
    // 3000 calls reach the steady state in each case. The slowest is poll 30, whose gaps 2 to 31
    // add up to 495 calls, so its cap is reached at call 496.
    for (unsigned call = 1; call <= 3000; ++call)
      if (b.attempt(c.poll, c.cap_override)) attempts.push_back(call);
    // Stops the test before the iterator range and the index below could run past the end of a
    // schedule that came out too short.
    ASSERT_GE(attempts.size(), c.first_attempts.size() + 2) << c.poll;
    EXPECT_EQ(std::vector<unsigned>(attempts.begin(), attempts.begin() + c.first_attempts.size()),
              c.first_attempts)
        << "poll " << c.poll;
    // The distance between the last two attempts is the gap once growth has stopped.
    EXPECT_EQ(attempts.back() - attempts[attempts.size() - 2], c.steady_gap) << "poll " << c.poll;
  }
}

// At poll 30 the attempts fall on calls 1, 3, 6 and so on to 91 and then 105. Call 101 would
// therefore be refused without the reset, so the final expectation does depend on it.
TEST(BackoffTest, ASuccessfulConnectionMakesTheNextCallAttemptAtOnce) {
  connect_backoff b;
  for (int i = 0; i < 100; ++i) b.attempt(30);
  b.try_next = 0;  // what a successful connection does
  b.calls = 0;
  EXPECT_TRUE(b.attempt(30));
}

// ------------------------------------------------------------ exit status

// The whole skeleton in a child (foreground, no peer): how it ends. A failed
// start or poll is a failure; SIGINT and SIGTERM are a clean stop, also when
// they end a start that then fails.
TEST(ExitStatusTest, FailuresExitNonZeroAndStopSignalsZero) {
  // init_result and data_result are what the child's hooks answer, and status is the exit code
  // expected from the whole process. The last case has both a failing start and a stop signal; the
  // signal decides, so 0 is expected and not 1.
  struct Case {
    const char* what;
    int init_result, data_result;
    bool start_waits;
    int signal;  // sent once the start has begun (0: none)
    int status;
  } cases[] = {
      {"a failed start", -1, 0, false, 0, 1},
      {"a failed poll", 0, -1, false, 0, 1},
      {"SIGTERM", 0, 0, false, SIGTERM, 0},
      {"SIGINT", 0, 0, false, SIGINT, 0},
      {"SIGTERM during a start that then fails", -1, 0, true, SIGTERM, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A root for each case keeps the children apart: agent_main exits 1 when another copy runs
    // under the same system root, and that would look just like a failed start.
    torvex::testing::TempRoot root;
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    // The child sets its hooks before it enters the skeleton. agent_main does not return, so the
    // child cannot fall through into the parent's checks below.
    if (pid == 0) {
      close(ready[0]);
      hooks::init_result = c.init_result;
      hooks::data_result = c.data_result;
      hooks::start_waits = c.start_waits;
      hooks::ready_fd = ready[1];
      // Writable arrays instead of literals, because argv is a char** and the skeleton removes
      // "-f" from it.
      char name[] = "agent_test", fg[] = "-f";
      char* argv[] = {name, fg, nullptr};
      agent_main("agent_test", 2, argv);
    }
    // The parent has to give up its own write end. Otherwise the read below would block for good,
    // not see end of file, if the child died before its start began.
    close(ready[1]);
    char byte = 0;
    // Once the byte is here, init_agent is running in the child, so the signal below cannot arrive
    // before the start has begun.
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the start never began";
    close(ready[0]);
    if (c.signal != 0) kill(pid, c.signal);
    int status = 0;
    // A poll comes after a second; a stuck child is killed after a minute.
    for (int i = 0; i < 600 && waitpid(pid, &status, WNOHANG) == 0; ++i) usleep(100000);
    // If the loop has already reaped the child, this call fails with -1 and leaves status as it
    // was. A result of 0 means that the child is still running after 600 waits of 100 ms.
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie is left; the status checks are then skipped,
      // since SIGKILL says nothing about how the agent ends.
      waitpid(pid, &status, 0);
      ADD_FAILURE() << "the agent did not end";
      continue;
    }
    // WEXITSTATUS has a meaning only for a process that exited by itself, so a death by signal has
    // to be ruled out first.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), c.status);
  }
}

// ----------------------------------------------------------------- options

TEST(OptionsTest, OnlyTheFirstForegroundFlagIsRemoved) {
  // Removing the "-f" at index 3 moves "-i" to 3 and the second "-f" to 4. The null terminator
  // moves down too and ends up at argv[5], where getopt-style readers expect it.
  std::vector<std::string> words = {"zagtestd", "-p", "5", "-f", "-i", "-f"};
  std::vector<char*> argv;
  // The pointers refer to the strings' own buffers, so words must not be changed or resized while
  // argv is in use.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int argc = static_cast<int>(words.size());
  EXPECT_EQ(remove_foreground_flag(&argc, argv.data()), 1);
  ASSERT_EQ(argc, 5);
  EXPECT_STREQ(argv[3], "-i");
  EXPECT_STREQ(argv[4], "-f");
  EXPECT_EQ(argv[5], nullptr);
}

// The option parsers take a plain function pointer, which cannot capture anything, so the recorded
// letter and argument have to be globals.
int g_extra_letter = 0;
std::string g_extra_arg;
// Returns 0, which accepts the letter; a non-zero result would make the parser refuse the command
// line. A null argument is stored as an empty string because a std::string cannot be built from
// null.
int record_extra(int letter, const char* arg) {
  g_extra_letter = letter;
  g_extra_arg = arg ? arg : "";
  return 0;
}

TEST(OptionsTest, SharedOptionsSetTheStateOrAreRefusedWithUsage) {
  // The last four fields are the whole option state after the call. A refused value leaves the
  // defaults 30, 0, 0, 0, while "-p 0" is accepted and becomes 1. The words are case-sensitive, so
  // "-t ok" is refused.
  struct Case {
    std::vector<std::string> args;
    int result;
    unsigned poll;
    int sets, traps;
    char ignore;
  } cases[] = {
      {{"-p", "10"}, 0, 10, 0, 0, 0},
      {{"-p", "0"}, 0, 1, 0, 0, 0},
      {{"-p", "-3"}, -1, 30, 0, 0, 0},
      {{"-p", "x"}, -1, 30, 0, 0, 0},
      {{"-s", "NOT_OK"}, 0, 30, -1, 0, 0},
      {{"-s", "OK"}, 0, 30, 0, 0, 0},
      {{"-s", "maybe"}, -1, 30, 0, 0, 0},
      {{"-t", "NOT_OK"}, 0, 30, 0, -1, 0},
      {{"-t", "ok"}, -1, 30, 0, 0, 0},
      {{"-i"}, 0, 30, 0, 0, 1},
      {{"-h"}, -1, 30, 0, 0, 0},
      {{"-z"}, -1, 30, 0, 0, 0},
      {{"-p"}, -1, 30, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The parser writes to process globals, so each case has to start from the defaults or it
    // would see the result of the one before.
    poll_time = 30, set_state = 0, trap_state = 0, ignore_peer_stop = 0;
    std::vector<std::string> words = {"zagtestd"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    // The cases parse one after the other in a single process, so the parser has to begin its scan
    // anew on each call.
    const int r = parse_agent_options(static_cast<int>(words.size()), argv.data(), "d:", record_extra);
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r, c.result) << what;
    EXPECT_EQ(poll_time, c.poll) << what;
    EXPECT_EQ(set_state, c.sets) << what;
    EXPECT_EQ(trap_state, c.traps) << what;
    EXPECT_EQ(ignore_peer_stop, c.ignore) << what;
    // rfind with position 0 is a starts-with test. Comparing it with r != 0 checks both
    // directions: a refusal prints the help, and an accepted command line does not.
    EXPECT_EQ(err.rfind("USAGE zagtestd: \n  -p arg : Poll frequency (in seconds)\n", 0) == 0,
              r != 0)
        << what << ": " << err;
  }
  poll_time = 30, set_state = 0, trap_state = 0, ignore_peer_stop = 0;
}

TEST(OptionsTest, StorageAgentsReadTheirOptionsWithMessages) {
  // In the "maybe" case the later "-t NOT_OK" must have no effect, so traps stays 0: reading stops
  // at the first error.
  struct Case {
    std::vector<std::string> args;
    int result;
    const char* message;  // start of standard error
    unsigned poll;
    int sets, traps;
    char ignore;
  } cases[] = {
      {{"-p", "7", "-i"}, 0, "", 7, 0, 0, 1},
      {{"-p", "-1"}, -1, "zagarrayd: Bad poll time argument\n", 30, 0, 0, 0},
      {{"-s", "NOT_OK"}, 0, "", 30, -1, 0, 0},
      {{"-s", "maybe", "-t", "NOT_OK"}, -1, "zagarrayd: Bad set argument: maybe\n", 30, 0, 0, 0},
      {{"-t", "ok"}, -1, "zagarrayd: Bad trap argument: ok\n", 30, 0, 0, 0},
      {{"-z"}, -1, "zagarrayd: Unknown command line option: z\nUSAGE zagarrayd", 30, 0, 0, 0},
      {{"-h"}, -1, "USAGE zagarrayd", 30, 0, 0, 0},
      {{"-d", "-p", "3"}, 0, "", 3, 0, 0, 0},  // an agent's own letter
  };
  for (const Case& c : cases) {
    // ignore_peer_stop starts at 1 here, unlike in the test above, because read_agent_options
    // clears it before reading. The cases without "-i" would otherwise not notice if that clearing
    // were lost.
    poll_time = 30, set_state = 0, trap_state = 0, ignore_peer_stop = 1;
    std::vector<std::string> words = {"zagarrayd"};
    words.insert(words.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::testing::internal::CaptureStderr();
    // "d" has no colon, so -d takes no argument. In the last case the "-p 3" that follows is
    // therefore read as an option of its own and sets the poll time to 3.
    const int r = read_agent_options(static_cast<int>(words.size()), argv.data(), "zagarrayd", "d",
                                     [](int, const char*) { return 0; });
    const std::string err = ::testing::internal::GetCapturedStderr();
    const std::string what = c.args[0];
    EXPECT_EQ(r, c.result) << what;
    EXPECT_EQ(err.rfind(c.message, 0), 0u) << what << ": " << err;
    // An empty expected message is a prefix of any output, so the check above proves nothing for
    // the accepted cases; they need this exact comparison.
    if (*c.message == '\0') {
      EXPECT_EQ(err, "") << what;
    }
    EXPECT_EQ(poll_time, c.poll) << what;
    EXPECT_EQ(set_state, c.sets) << what;
    EXPECT_EQ(trap_state, c.traps) << what;
    EXPECT_EQ(ignore_peer_stop, c.ignore) << what;
  }
  poll_time = 30, set_state = 0, trap_state = 0, ignore_peer_stop = 0;
}

TEST(OptionsTest, AgentLettersReachTheAgent) {
  // With "d:" the letter takes the next word as its argument, and the "-i" after it is still read
  // as a shared option, hence the reset of ignore_peer_stop at the end.
  std::vector<std::string> words = {"zagtestd", "-d", "/x/fixture", "-i"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  EXPECT_EQ(parse_agent_options(4, argv.data(), "d:", record_extra), 0);
  EXPECT_EQ(g_extra_letter, 'd');
  EXPECT_EQ(g_extra_arg, "/x/fixture");
  ignore_peer_stop = 0;
}

// A new poll time takes over the alarm already armed (a SET of a huge
// interval, then a short one, must not leave the huge one in force); with no
// alarm armed none is started.
TEST(PollTimeTest, ANewPollTimeReArmsThePendingAlarm) {
  // alarm(0) cancels the pending alarm and returns the seconds it had left, which makes it both
  // the probe and the clean-up here. Each alarm is cancelled before it can fire.
  const unsigned saved = poll_time;
  alarm(0);
  set_poll_time(7);
  EXPECT_EQ(alarm(0), 0u);
  alarm(2000000000u);
  set_poll_time(5);
  // The alarm had 2000000000 seconds left before the new poll time. A value from 1 to 5 shows that
  // it was armed again with 5 seconds and not merely noted for the next poll.
  const unsigned left = alarm(0);
  EXPECT_GE(left, 1u);
  EXPECT_LE(left, 5u);
  alarm(100);
  set_poll_time(0);  // becomes 1
  EXPECT_EQ(poll_time, 1u);
  EXPECT_EQ(alarm(0), 1u);
  set_poll_time(saved);
}

TEST(OptionsTest, ConfigurationCallsAcceptOnlyTheTwoStates) {
  // The order matters: 0 comes last, so both states are back at "allowed" for the checks after the
  // loop and for later tests.
  for (auto fn : {cfg_set_state, cfg_trap_state}) {
    EXPECT_EQ(fn(-1), 0);
    EXPECT_EQ(fn(1), -1);
    EXPECT_EQ(fn(2), -1);
    EXPECT_EQ(fn(0), 0);
  }
  EXPECT_EQ(set_state, 0);
  EXPECT_EQ(trap_state, 0);
  // Starting from -1 tells a refused value that leaves the state alone from one that resets it to
  // 0.
  cfg_trap_state(-1);
  EXPECT_EQ(cfg_trap_state(1), -1);
  EXPECT_EQ(trap_state, -1);  // left as it was
  cfg_trap_state(0);
}

// ------------------------------------------------- fixture with a registry

int g_cb_calls = 0, g_cb_phase = 0, g_cb_result = 0;
// These globals keep their values between calls, so a test clears g_cb_calls before each case and
// reads the others only when the callback has run.
unsigned g_cb_len = 0;
int32_t g_cb_value = 0;
long g_cb_left = 0;  // the answer's time left when the callback ran
// The callback of cbInt. It copies four bytes whatever the length says, so it fits 4-byte items
// only. It stores the value itself, in phase 2 and with result 0. The result g_cb_result steers
// do_set: -1 refuses, 0 accepts and has the object's file rewritten, 1 accepts without a rewrite.
int record_action(int phase, obj_t*, info_t* info, void* value, unsigned int length) {
  // Has to be read while the callback runs, because the deadline is gone again once do_set
  // returns.
  g_cb_left = torvex::answer_ms_left();
  ++g_cb_calls;
  g_cb_phase = phase;
  g_cb_len = length;
  std::memcpy(&g_cb_value, value, 4);
  if (g_cb_result == 0 && phase == 2) std::memcpy(info->value(), value, 4);
  return g_cb_result;
}

// A registry under a private root, the object "test/conf" in obj_Q, the
// package queue, and a mail stand-in that appends its input to mail.out.
class SkeletonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root.path("/opt/torvex/storage"));
    reg = root.path("/var/spool/torvex/storage/registry");
    fs::create_directories(reg);
    // Objects are named relative to the registry root, as in an agent that has run
    // enter_registry_root, so the test works from there and goes back in TearDown.
    saved_cwd = fs::current_path();
    fs::current_path(reg);
    root.write_file("/usr/bin/mailx",
                    "#!/bin/sh\ncat >> '" + root.path("/mail.out") + "'\n", 0755);

    // Stands in for the start of the skeleton, which these tests do not run: the process's pid
    // serves as its mailbox number, and no peer is connected.
    agent = "agent_test";
    main_pid = getpid();
    agent_mbox = main_pid;
    set_own_mbox(agent_mbox);
    register_mbox(agent_mbox);
    peer_mbox = -1, ipc_init_flag = 0, set_state = 0, trap_state = 0;
    ignore_peer_stop = 0, debug = 0;
    peer_backoff.reset();

    // Items: 0 rwInt, 1 roInt, 2 offInt, 3 cbInt (callback), 4 text[8].
    conf = create_obj(&obj_Q, get_id(), "test/conf", 0, 4 * 4 + 8, 5);
    ASSERT_NE(conf, nullptr);
    info_t* info = conf->info();
    // The 24 data bytes are four integers at offsets 0, 4, 8 and 12 and the text at 16 to 23. The
    // offsets passed to init_info below have to match this layout.
    char* data = conf->data();
    init_info(0, &info[0], "rwInt", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, data, nullptr);
    init_info(1, &info[1], "roInt", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, data + 4, nullptr);
    init_info(2, &info[2], "offInt", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_DISABLED, data + 8, nullptr);
    init_info(3, &info[3], "cbInt", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, data + 12,
              record_action);
    init_info(4, &info[4], "text", 8, ITEM_STRING, ACCESS_RDWR, STATE_ENABLED, data + 16, nullptr);
    // "hello" takes six of the eight bytes including its NUL; the text tests rely on this longer
    // old value to see whether its tail is cleared.
    std::strcpy(data + 16, "hello");

    queue = vqx_msgget_for(package_storage);
    ASSERT_GE(queue, 0);
  }
  void TearDown() override {
    delete_obj(&obj_Q, nullptr, 0);
    // Unlinks the head before freeing it, and frees the packet before the node that points to it.
    // Traps left here would be sent to the peer of a later test.
    while (unsent_trap_t* e = unsent_trap_list) {
      unsent_trap_list = e->next;
      std::free(e->packet);
      std::free(e);
    }
    // A System V queue outlives the process that made it, so it has to be removed explicitly.
    // Tests that remove it themselves set queue to -1 to skip this step.
    if (queue >= 0) msgctl(queue, IPC_RMID, nullptr);
    peer_mbox = -1, ipc_init_flag = 0, set_state = 0, trap_state = 0;
    // Leaves the private root before the root member is destroyed, which happens after TearDown.
    fs::current_path(saved_cwd);
  }

  // A C_SET packet for item `item` of "test/conf".
  packet_t set_packet(unsigned item, unsigned phase, const void* value, unsigned len,
                      const char* name = "test/conf") {
    // The zeroed packet keeps the name terminated after strncpy and leaves info_ref at 0, so the
    // record names no ticket unless a test adds one.
    packet_t p{};
    auto* s = reinterpret_cast<set_t*>(reinterpret_cast<char*>(&p) + PKT_REC);
    std::strncpy(s->name, name, OBJ_NAME_LEN - 1);
    // In a SET record id carries the phase (1 check, 2 apply) and item_count carries the number of
    // the item to set, not a count.
    s->id = phase;
    s->item_count = item;
    s->data_size = len;
    s->nbytes = static_cast<uint32_t>(set_packet_len(static_cast<int>(len)));
    std::memcpy(reinterpret_cast<char*>(&p) + PKT_REC_VALUE, value, len);
    return p;
  }
  // The pointer leads into p itself, so the packet has to be a named variable that outlives the
  // call using the record.
  const set_t* record(const packet_t& p) {
    return reinterpret_cast<const set_t*>(reinterpret_cast<const char*>(&p) + PKT_REC);
  }
  // Reads through memcpy because the value is raw object data, not an int32_t object that could be
  // dereferenced directly.
  int32_t int_item(int i) {
    int32_t v;
    std::memcpy(&v, conf->info()[i].value(), 4);
    return v;
  }
  bool file_written() { return fs::exists(reg + "/test/conf"); }

  torvex::testing::TempRoot root;
  std::string reg;
  fs::path saved_cwd;
  obj_t* conf = nullptr;
  // At -1 there is no queue to remove.
  int queue = -1;
};

// ------------------------------------------------------------------- do_set

TEST_F(SkeletonTest, SetPhasesAcceptRefuseApplyAndRewriteTheFile) {
  // The check without a callback leaves the item at 0 but still rewrites the file, since nothing
  // refused it. Item 5 is one past the last of the five items (0 to 4). A callback result of 1 is
  // reported to the caller as 0; it shows only in the missing rewrite.
  struct Case {
    const char* what;
    int sets;          // set_state
    const char* name;  // object
    unsigned item, phase;
    int32_t value;
    int cb_result;
    int result;
    int32_t item_after;  // value of `item` afterwards (when it exists)
    bool rewritten;
    int cb_calls;
  } cases[] = {
      {"apply without callback", 0, "test/conf", 0, 2, 42, 0, 0, 42, true, 0},
      {"check without callback", 0, "test/conf", 0, 1, 42, 0, 0, 0, true, 0},
      {"SETs disabled", -1, "test/conf", 0, 2, 42, 0, -1, 0, false, 0},
      {"read-only item", 0, "test/conf", 1, 2, 42, 0, -1, 0, false, 0},
      {"disabled item", 0, "test/conf", 2, 2, 42, 0, -1, 0, false, 0},
      {"item number = count", 0, "test/conf", 5, 2, 42, 0, -1, 0, false, 0},
      {"unknown object", 0, "test/nothing", 0, 2, 42, 0, -1, 0, false, 0},
      {"object named without directory", 0, "conf", 0, 2, 42, 0, -1, 0, false, 0},
      {"callback refuses", 0, "test/conf", 3, 1, 7, -1, -1, 0, false, 1},
      {"callback accepts, rewrite", 0, "test/conf", 3, 2, 7, 0, 0, 7, true, 1},
      {"callback accepts, no rewrite", 0, "test/conf", 3, 1, 7, 1, 0, 0, false, 1},
  };
  for (const Case& c : cases) {
    // Clears the four integers and leaves the text at offset 16 alone, so item_after can be
    // compared with 0 wherever nothing was applied.
    std::memset(conf->data(), 0, 16);
    // With the file gone beforehand, its existence after do_set means that this very call wrote
    // it.
    fs::remove(reg + "/test/conf");
    g_cb_calls = 0, g_cb_result = c.cb_result;
    set_state = c.sets;
    packet_t p = set_packet(c.item, c.phase, &c.value, 4, c.name);
    EXPECT_EQ(do_set(record(p), 4), c.result) << c.what;
    // Items 4 and up are left out: 4 is the text and 5 does not exist, so reading it would go past
    // the info array.
    if (c.item < 4) {
      EXPECT_EQ(int_item(static_cast<int>(c.item)), c.item_after) << c.what;
    }
    EXPECT_EQ(file_written(), c.rewritten) << c.what;
    EXPECT_EQ(g_cb_calls, c.cb_calls) << c.what;
    if (c.cb_calls) {
      EXPECT_EQ(g_cb_phase, static_cast<int>(c.phase)) << c.what;
      EXPECT_EQ(g_cb_value, c.value) << c.what;
      EXPECT_EQ(g_cb_len, 4u) << c.what;
    }
  }
  set_state = 0;
  // The rewritten file holds the applied value.
  int32_t v = 99;
  packet_t p = set_packet(0, 2, &v, 4);
  ASSERT_EQ(do_set(record(p), 4), 0);
  // Loads the object from its file, apart from the copy in obj_Q, so the 99 read below comes from
  // the rewritten file and not from memory. This copy has to be freed here.
  obj_t* back = get_obj((reg + "/test/conf").c_str());
  ASSERT_NE(back, nullptr);
  int32_t stored;
  std::memcpy(&stored, back->info()[0].value(), 4);
  EXPECT_EQ(stored, 99);
  free_obj(back);
}

TEST_F(SkeletonTest, TextSetsStayTerminatedAndWithinWhatArrived) {
  // do_set may use no more than the smaller of data_size and room. With 200 claimed and 3 arrived
  // it takes "xyz"; with 11 characters for an 8-byte item it keeps 7 and a NUL.
  struct Case {
    const char* sent;
    unsigned data_size;  // claimed
    int room;            // value bytes that arrived
    const char* after;
  } cases[] = {
      {"abc", 3, 4, "abc"},             // shorter than "hello": old tail cleared
      {"abcdefghijk", 11, 12, "abcdefg"},  // cut to size 8 with its NUL
      {"xyz", 200, 3, "xyz"},           // a claimed length beyond the packet is not trusted
  };
  for (const Case& c : cases) {
    std::strcpy(conf->data() + 16, "hello");
    packet_t p = set_packet(4, 2, c.sent, static_cast<unsigned>(std::strlen(c.sent)));
    // The claimed size is put in after the packet is built. Passing 200 to set_packet would make
    // it copy 200 bytes out of a much shorter literal.
    reinterpret_cast<set_t*>(reinterpret_cast<char*>(&p) + PKT_REC)->data_size = c.data_size;
    ASSERT_EQ(do_set(record(p), c.room), 0) << c.sent;
    EXPECT_STREQ(conf->data() + 16, c.after) << c.sent;
    EXPECT_EQ(conf->data()[16 + 7], '\0') << c.sent;
  }
}

// --------------------------------------------------------------- read_mail

// Queues a packet from "the peer" (reply mailbox 777) to this agent.
void peer_sends(int queue, int opcode, uint32_t seq, int32_t int_payload = 0,
                const packet_t* body = nullptr, int len = PKT_HDR_LEN + 4) {
  packet_t p{};
  // The body is copied first, because the header fields set below have to replace whatever it
  // carried.
  if (body) p = *body;
  p.type = static_cast<int32_t>(getpid());
  p.mbox = queue;
  // The agent sends its answer to the mailbox named here, so the tests look for answers under type
  // 777.
  p.rettype = 777;
  p.msgseqid = seq;
  p.opcode = opcode;
  // With a body this space already holds the SET record, and the integer would overwrite its
  // start.
  if (!body) std::memcpy(p.msg, &int_payload, 4);
  ASSERT_EQ(vqx_msgsnd(queue, &p, len), len);
}

TEST_F(SkeletonTest, MailDispatchAnswersAndChangesState) {
  // For the two state commands a payload above 0 switches on and is answered C_ACK; 0 or less
  // switches off and is answered C_NAK. The answer therefore reports the new state and not a
  // failure. A stop is not answered at all.
  struct Case {
    const char* what;
    int opcode;
    int32_t payload;
    char ignore_stop;
    int result;
    int answer;  // 0: none
    int sets_after, traps_after;
  } cases[] = {
      {"ping", C_PING, 0, 0, 0, C_ACK, 0, 0},
      {"ack ignored", C_ACK, 0, 0, 0, 0, 0, 0},
      {"nak ignored", C_NAK, 0, 0, 0, 0, 0, 0},
      {"stop", C_STOP, 0, 0, 1, 0, 0, 0},
      {"stop with -i", C_STOP, 0, 1, 0, 0, 0, 0},
      {"stop all", C_STOP_ALL, 0, 0, C_STOP_ALL, 0, 0, 0},
      {"sets on", C_SET_STATE, 1, 0, 0, C_ACK, 0, 0},
      {"sets off by 0", C_SET_STATE, 0, 0, 0, C_NAK, -1, 0},
      {"sets off by negative", C_SET_STATE, -4, 0, 0, C_NAK, -1, 0},
      {"traps on", C_TRAP_STATE, 3, 0, 0, C_ACK, 0, 0},
      {"traps off", C_TRAP_STATE, 0, 0, 0, C_NAK, 0, -1},
      {"connect is not for agents", C_CONNECT, 0, 0, -1, 0, 0, 0},
      {"trap is not for agents", C_TRAP, 0, 0, -1, 0, 0, 0},
      {"unknown", 99, 0, 0, -1, 0, 0, 0},
  };
  // A new number for each case ties an answer to its own request, so a leftover from an earlier
  // case would fail the msgseqid check.
  uint32_t seq = 100;
  for (const Case& c : cases) {
    // Set again for each case, since a stop with -i drops the connection and the state commands
    // change the other two.
    peer_mbox = queue, ipc_init_flag = 1, set_state = 0, trap_state = 0;
    ignore_peer_stop = c.ignore_stop;
    peer_sends(queue, c.opcode, ++seq, c.payload);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(read_mail(), c.result) << c.what;
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Checks both directions: the log line appears for the opcodes that yield -1 and for no
    // others.
    EXPECT_EQ(err.find("Unknown mail command: " + std::to_string(c.opcode) + "  (PEER3006)") !=
                  std::string::npos,
              c.result == -1)
        << c.what << ": " << err;
    packet_t a{};
    // The agent has already returned from read_mail, so its answer is on the queue by now. Without
    // waiting, 0 means that there was none.
    const int n = vqx_msgrcv(queue, 777, &a, PEER_RCV_TEXT, VQX_NOWAIT);
    if (c.answer == 0) {
      EXPECT_EQ(n, 0) << c.what;
    } else {
      EXPECT_EQ(n, PKT_HDR_LEN) << c.what;
      EXPECT_EQ(a.opcode, c.answer) << c.what;
      EXPECT_EQ(a.msgseqid, seq) << c.what;
      EXPECT_EQ(a.mbox, queue) << c.what;
      EXPECT_EQ(a.rettype, getpid()) << c.what;
    }
    EXPECT_EQ(set_state, c.sets_after) << c.what;
    EXPECT_EQ(trap_state, c.traps_after) << c.what;
    // With -i the result is 0, so the loop is not told to drop the peer; read_mail has to clear
    // the connection itself, and the agent goes on polling without a peer.
    if (c.ignore_stop) {
      EXPECT_EQ(peer_mbox, -1) << c.what;
      EXPECT_EQ(ipc_init_flag, 0) << c.what;
    }
  }
  ignore_peer_stop = 0;
}

// The flag is complemented bitwise, not negated logically: ~0 is -1 and ~-1 is 0 again.
TEST_F(SkeletonTest, DebugToggleComplementsTheFlag) {
  peer_mbox = queue, ipc_init_flag = 1;
  peer_sends(queue, C_DEBUG, 1);
  EXPECT_EQ(read_mail(), 0);
  EXPECT_EQ(debug, -1);
  peer_sends(queue, C_DEBUG, 2);
  EXPECT_EQ(read_mail(), 0);
  EXPECT_EQ(debug, 0);
}

TEST_F(SkeletonTest, SetRequestIsAnsweredByItsOutcome) {
  peer_mbox = queue, ipc_init_flag = 1;
  const int32_t v = 5;
  for (unsigned item : {0u, 1u}) {  // read-write, read-only
    packet_t body = set_packet(item, 2, &v, 4);
    // The length covers the record and its four value bytes, unlike the default length, which
    // holds a bare integer.
    peer_sends(queue, C_SET, 50 + item, 0, &body, set_packet_len(4));
    EXPECT_EQ(read_mail(), 0);
    packet_t a{};
    ASSERT_EQ(vqx_msgrcv(queue, 777, &a, PEER_RCV_TEXT, VQX_NOWAIT), PKT_HDR_LEN);
    EXPECT_EQ(a.opcode, item == 0 ? C_ACK : C_NAK);
    EXPECT_EQ(a.msgseqid, 50 + item);
  }
  EXPECT_EQ(int_item(0), 5);
  // A SET packet too short to hold its record is refused.
  peer_sends(queue, C_SET, 60, 0, nullptr, PKT_HDR_LEN + 4);
  EXPECT_EQ(read_mail(), 0);
  packet_t a{};
  ASSERT_EQ(vqx_msgrcv(queue, 777, &a, PEER_RCV_TEXT, VQX_NOWAIT), PKT_HDR_LEN);
  EXPECT_EQ(a.opcode, C_NAK);
  // A phase that comes too late for the peer's wait is not answered at all
  // (a NAK would reach the station as a refused value), in either phase.
  for (unsigned phase : {1u, 2u}) {
    packet_t body = set_packet(0, phase, &v, 4);
    // A stamp 10 ms in the past means that the peer has stopped waiting before the agent reads the
    // request.
    set_answer_due(reinterpret_cast<set_t*>(reinterpret_cast<char*>(&body) + PKT_REC), torvex::steady_stamp_ms(-10));
    peer_sends(queue, C_SET, 70 + phase, 0, &body, set_packet_len(4));
    EXPECT_EQ(read_mail(), 0);
    EXPECT_EQ(vqx_msgrcv(queue, 777, &a, PEER_RCV_TEXT, VQX_NOWAIT), 0) << "phase " << phase;
  }
  EXPECT_EQ(int_item(0), 5);
}

// The apply phase is applied only with the peer's ticket, taken once: one the
// peer took back (it stopped waiting) leaves the value unapplied, then and
// later; the check phase and a record without a ticket need none.
TEST_F(SkeletonTest, ApplyPhaseTakesThePeersTicketOrIsNotApplied) {
  peer_mbox = queue, ipc_init_flag = 1;
  // Puts the ticket number into info_ref, where do_set looks for it in the apply phase; 0 there
  // stands for no ticket.
  auto with_ticket = [&](unsigned phase, int32_t v, long ticket) {
    packet_t body = set_packet(0, phase, &v, 4);
    reinterpret_cast<set_t*>(reinterpret_cast<char*>(&body) + PKT_REC)->info_ref = static_cast<uint32_t>(ticket);
    return body;
  };
  const long taken_back = vqx_ticket_post(queue);
  ASSERT_GE(taken_back, VQX_TICKET_BASE);
  // No mailbox's receive reads a ticket.
  packet_t none{};
  EXPECT_EQ(vqx_msgrcv(queue, getpid(), &none, PEER_RCV_TEXT, VQX_NOWAIT), 0);
  // The test plays the peer here and takes its own ticket back. Taking removes it, so the second
  // attempt fails, and so must the agent's.
  ASSERT_TRUE(vqx_ticket_take(queue, taken_back));
  EXPECT_FALSE(vqx_ticket_take(queue, taken_back));
  packet_t late = with_ticket(2, 7, taken_back);
  EXPECT_EQ(do_set(record(late), 4), SET_DROPPED);
  EXPECT_EQ(int_item(0), 0);
  EXPECT_FALSE(file_written());
  EXPECT_EQ(do_set(record(late), 4), SET_DROPPED) << "asked again";
  EXPECT_EQ(int_item(0), 0);

  const long waiting = vqx_ticket_post(queue);
  // A reused number would let the late record above match the new ticket.
  ASSERT_NE(waiting, taken_back);
  packet_t check = with_ticket(1, 8, waiting);
  // The check has to leave the ticket on the queue, or the apply phase that follows with the same
  // number would be dropped.
  EXPECT_EQ(do_set(record(check), 4), 0);  // a check takes no ticket
  packet_t apply = with_ticket(2, 8, waiting);
  EXPECT_EQ(do_set(record(apply), 4), 0);
  EXPECT_EQ(int_item(0), 8);
  EXPECT_FALSE(vqx_ticket_take(queue, waiting)) << "the agent took it";
  packet_t plain = with_ticket(2, 9, 0);
  EXPECT_EQ(do_set(record(plain), 4), 0);
  EXPECT_EQ(int_item(0), 9);
}

// The time the peer waits for the answer travels with each phase: the agent
// serves the SET under it, less the answer's margin, so that its steps end
// in time; one that arrives too late for its answer is refused unapplied.
// Without one nothing is bounded.
TEST_F(SkeletonTest, ASetIsServedUnderThePeersDeadline) {
  // The margin kept for the answer's way is 200 ms, as the last check shows. With 1500 ms the
  // callback may see at most 1300; with 150 ms nothing is left, so the phase is dropped before the
  // callback runs.
  struct Case {
    const char* what;
    unsigned item, phase;
    long due_in_ms;  // 0: no deadline in the record
    int result;
    int32_t after;   // the item afterwards
  } cases[] = {
      {"apply with time left", 3, 2, 1500, 0, 7},
      {"check with time left", 3, 1, 900, 0, 0},
      {"no deadline", 3, 2, 0, 0, 7},
      {"past its deadline", 0, 2, -10, SET_DROPPED, 0},
      {"within the answer's margin", 3, 2, 150, SET_DROPPED, 0},
      {"a check within the answer's margin", 3, 1, 150, SET_DROPPED, 0},
  };
  for (const Case& c : cases) {
    int32_t zero = 0;
    std::memcpy(conf->info()[c.item].value(), &zero, 4);
    // g_cb_left starts at -1, which fails the check for a positive rest, so a callback that did
    // not run cannot pass for one that had time left.
    g_cb_calls = 0, g_cb_result = 0, g_cb_left = -1;
    const int32_t v = 7;
    packet_t p = set_packet(c.item, c.phase, &v, 4);
    if (c.due_in_ms != 0)
      set_answer_due(reinterpret_cast<set_t*>(reinterpret_cast<char*>(&p) + PKT_REC),
                     torvex::steady_stamp_ms(c.due_in_ms));
    EXPECT_EQ(do_set(record(p), 4), c.result) << c.what;
    EXPECT_EQ(int_item(static_cast<int>(c.item)), c.after) << c.what;
    // A deadline left behind would also bound the agent's work after this SET.
    EXPECT_FALSE(torvex::answer_deadline_set()) << c.what << ": the deadline ends with the SET";
    if (c.result != 0) {
      EXPECT_EQ(g_cb_calls, 0) << c.what;
    } else if (c.due_in_ms == 0) {
      // Without a deadline in the record the callback must see the "none" value, not a rest left
      // over from the case before.
      EXPECT_EQ(g_cb_left, torvex::kNoAnswerDeadline) << c.what;
    } else {
      EXPECT_GT(g_cb_left, 0) << c.what;
      EXPECT_LE(g_cb_left, c.due_in_ms - 200) << c.what << ": the margin for the answer's way";
    }
  }
}

TEST_F(SkeletonTest, ReceiveErrorDropsThePeer) {
  peer_mbox = queue, ipc_init_flag = 1;
  // Removing the queue makes the receive fail at once instead of blocking. The result -1 is what
  // tells the loop to drop the peer.
  msgctl(queue, IPC_RMID, nullptr);
  queue = -1;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(read_mail(), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("agent_test: Receive failed: "),
            std::string::npos);
}

// ------------------------------------------------------------- connection

// A peer thread: answers the first C_CONNECT in mailbox 1 as told.
void answer_connect(int queue, std::vector<int> answers, bool stale_first) {
  packet_t p{};
  // Gives up after 400 tries of 5 ms, about two seconds, so joining the thread cannot hang when no
  // connect request comes.
  for (int tries = 0; tries < 400; ++tries) {
    const int n = vqx_msgrcv(queue, PEER_MBOX, &p, PEER_RCV_TEXT, VQX_NOWAIT);
    if (n > 0 && p.opcode == C_CONNECT) {
      for (int op : answers) {
        packet_t a{};
        // The answer goes back to the mailbox named in the request, where the connecting agent is
        // waiting.
        a.type = p.rettype, a.mbox = queue, a.rettype = 1;
        a.msgseqid = stale_first ? p.msgseqid + 9 : p.msgseqid;
        // Cleared after the first answer, so just that one carries the foreign number (the
        // request's plus 9) and the following ones match.
        stale_first = false;
        a.opcode = op;
        vqx_msgsnd(queue, &a, PKT_HDR_LEN);
      }
      return;
    }
    usleep(5000);
  }
}

TEST_F(SkeletonTest, ConnectSucceedsOnlyOnAnAckWithItsSequenceNumber) {
  // In the last case the C_NAK carries a foreign number and has to be skipped; the C_ACK that
  // follows matches and connects. Taking the first answer for its own would give -1 there.
  struct Case {
    const char* what;
    std::vector<int> answers;
    bool stale_first;
    int result;
  } cases[] = {
      {"ack", {C_ACK}, false, 0},
      {"nak", {C_NAK}, false, -1},
      {"other opcode", {C_PING}, false, -1},
      {"foreign sequence number first", {C_NAK, C_ACK}, true, 0},
  };
  for (const Case& c : cases) {
    peer_mbox = -1, ipc_init_flag = 0;
    // After the failed cases the back-off would let the next call pass without an attempt, and the
    // peer thread would wait in vain.
    peer_backoff.reset();
    alarm(2);  // bounds the wait when nothing matching comes
    std::thread peer(answer_connect, queue, c.answers, c.stale_first);
    EXPECT_EQ(try_peer_connect(), c.result) << c.what;
    peer.join();
    alarm(0);
    // The bounding alarm may have raised the poll flag, which must not carry over into the next
    // case.
    gather_data = 0;
    EXPECT_EQ(ipc_init_flag, c.result == 0 ? 1 : 0) << c.what;
    EXPECT_EQ(peer_mbox, c.result == 0 ? queue : -1) << c.what;
  }
}

TEST_F(SkeletonTest, NoQueueLeavesTheAgentDisconnected) {
  msgctl(queue, IPC_RMID, nullptr);
  queue = -1;
  EXPECT_EQ(try_peer_connect(), -1);
  // A failed attempt must not leave a half-made connection behind, as send_trap and the loop go by
  // these two variables.
  EXPECT_EQ(peer_mbox, -1);
  EXPECT_EQ(ipc_init_flag, 0);
}

// ------------------------------------------------------------------- traps

TEST_F(SkeletonTest, TrapsWithoutPeerAreMailedKeptAndFlushedInOrderOnConnect) {
  const int items[] = {0, 3};
  conf->index_len = 2;
  // An index value of -1 is ordinary data and has to reach the peer unchanged.
  conf->table_index[0] = 4, conf->table_index[1] = -1;
  ASSERT_EQ(send_trap(nullptr, items, 2, "first", 9001), 0);  // items without object: item-less
  // This is the one trap of the three with both an object and items, so it alone is expected to
  // carry items and an index.
  ASSERT_EQ(send_trap(conf, items, 2, "second", 9002), 0);
  ASSERT_EQ(send_trap(conf, nullptr, 2, "third", 9003), 0);
  EXPECT_EQ(root.read_file("/mail.out"),
            "Trap-ID=9001\n\nfirst\nTrap-ID=9002\n\nsecond\nTrap-ID=9003\n\nthird\n");

  // The default action of SIGALRM would kill the test process if the bounding alarm fired.
  signal(SIGALRM, do_timeout);
  alarm(2);
  // The thread returns after answering the connect request, so it leaves the flushed traps on the
  // queue for the checks below.
  std::thread peer(answer_connect, queue, std::vector<int>{C_ACK}, false);
  ASSERT_EQ(try_peer_connect(), 0);
  peer.join();
  alarm(0);
  EXPECT_EQ(unsent_trap_list, nullptr);

  // In the third case a count of 2 came with a null item list. The trap then keeps the object's
  // name but has no items and an index length of 0.
  struct Expect {
    int id;
    const char* name;
    int index_len;
    std::vector<int32_t> items;
    const char* text;
  } expect[] = {
      {9001, "NOOBJNEEDED", 0, {}, "Trap-ID=9001\n\nfirst"},
      {9002, "test/conf", 2, {0, 3}, "Trap-ID=9002\n\nsecond"},
      {9003, "test/conf", 0, {}, "Trap-ID=9003\n\nthird"},
  };
  for (const Expect& e : expect) {
    packet_t p{};
    const int n = vqx_msgrcv(queue, PEER_MBOX, &p, PEER_RCV_TEXT, VQX_NOWAIT);
    // The expected length follows from the number of items and the text length, so a wrong size in
    // the flushed packet shows up before its fields are read.
    const int len = trap_packet_len(static_cast<int>(e.items.size()), static_cast<int>(std::strlen(e.text)));
    ASSERT_EQ(n, len) << e.id;
    EXPECT_EQ(p.opcode, C_TRAP);
    auto* t = reinterpret_cast<trap_t*>(reinterpret_cast<char*>(&p) + PKT_REC);
    EXPECT_EQ(t->id, static_cast<uint32_t>(e.id));
    EXPECT_STREQ(t->name, e.name);
    EXPECT_EQ(t->nbytes, static_cast<uint32_t>(len));
    EXPECT_EQ(t->index_len, e.index_len);
    // Has to hold before the loop, which would otherwise read item numbers that the packet does
    // not contain.
    ASSERT_EQ(t->item_count, e.items.size());
    for (size_t i = 0; i < e.items.size(); ++i) EXPECT_EQ(trap_items(t)[i], e.items[i]);
    if (e.index_len) {
      EXPECT_EQ(t->table_index[1], -1);
    }
    EXPECT_STREQ(trap_text(t), e.text);
  }
  signal(SIGALRM, SIG_DFL);
}

TEST_F(SkeletonTest, DisabledTrapsAreDroppedSilently) {
  // Dropping counts as success: the result is 0, yet nothing is mailed and nothing is kept for a
  // later peer.
  trap_state = -1;
  EXPECT_EQ(send_trap(conf, nullptr, 0, "x", 1), 0);
  EXPECT_FALSE(fs::exists(root.path("/mail.out")));
  EXPECT_EQ(unsent_trap_list, nullptr);
}

TEST_F(SkeletonTest, TrapTextIsCutToWhatThePeerReceives) {
  // Marks the agent as connected without a handshake, so send_trap puts the packet straight on the
  // queue.
  peer_mbox = queue, ipc_init_flag = 1;
  const std::string big(6000, 'x');
  const int items[] = {1, 2, 3};
  for (int n_items : {0, 3}) {
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(send_trap(conf, n_items ? items : nullptr, n_items, big.c_str(), 77), 0);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("cut"), std::string::npos);
    packet_t p{};
    ASSERT_EQ(vqx_msgrcv(queue, PEER_MBOX, &p, PEER_RCV_TEXT, VQX_NOWAIT), PEER_RCV_TEXT);
    auto* t = reinterpret_cast<trap_t*>(reinterpret_cast<char*>(&p) + PKT_REC);
    EXPECT_EQ(t->nbytes, static_cast<uint32_t>(PEER_RCV_TEXT));
    // Item numbers take their room from the text: three of them cost 12 bytes. The length measured
    // here includes the "Trap-ID=77" heading, which is part of the text.
    EXPECT_EQ(std::strlen(trap_text(t)), static_cast<size_t>(PEER_RCV_TEXT - 273 - 4 * n_items));
  }
  // Item numbers that cannot fit at all are refused.
  std::vector<int> many(1200, 0);
  ::testing::internal::CaptureStderr();
  // 1200 numbers of four bytes are 4800 bytes, more than the 4096 the peer receives even with no
  // text. Cutting the text cannot help, so the call fails with -1.
  EXPECT_EQ(send_trap(conf, many.data(), 1200, "x", 78), -1);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("refused"), std::string::npos);
}

TEST_F(SkeletonTest, TrapToAVanishedPeerIsMailedAndKept) {
  // The agent still believes it is connected, so the loss shows only when sending fails. The trap
  // then takes the same way as without a peer, and the call still returns 0.
  peer_mbox = queue, ipc_init_flag = 1;
  msgctl(queue, IPC_RMID, nullptr);
  queue = -1;
  EXPECT_EQ(send_trap(nullptr, nullptr, 0, "lost?", 5), 0);
  EXPECT_EQ(root.read_file("/mail.out"), "Trap-ID=5\n\nlost?\n");
  ASSERT_NE(unsent_trap_list, nullptr);
  // The kept text is the heading and the message: "Trap-ID=5" has 9 characters, the two newlines 2
  // and "lost?" 5, together 16. The newline at the end of the mail is not part of it.
  EXPECT_EQ(unsent_trap_list->size, trap_packet_len(0, 16));
}

}  // namespace
