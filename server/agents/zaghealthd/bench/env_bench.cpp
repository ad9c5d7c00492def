// Benchmark of the environment modules (not a test): one whole poll of the
// health agent against a stand-in data table as large as the driver's table
// can be (20 sensors, 10 fans in two groups, 4 supply bays, 32 converters,
// display, light and resilient memory) and against a table without any
// environment device, served in this process; prints the means and their
// ratio.
//   zaghealthd_env_bench [runs]
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "platform/devseam/devserve.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/testing/kdt_standin.h"
#include "server/rom/rom.h"
#include "server/rom/testing/krom_standin.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

void fill_largest(zaghealthd::testing::KdtStandin& kdt) {
  kdt.set(1071, 0, {1, 1});
  kdt.set(1072, 0, Bytes(9, 1));
  kdt.set(1500, 0, {1, 1, 0});
  kdt.set(1503, 0, Bytes(5, 0), 1, 4);
  Bytes config(100, 0), state(24, 0);
  config[28] = config[16] = 1;
  kdt.set(1700, 0, config);
  kdt.set(1701, 0, state);
  kdt.set(251, 0, {20, 1, 20});
  for (std::uint8_t s = 0; s < 20; ++s) {
    kdt.set(253, s, {1, 0, 0, 0, 0});
    kdt.set(254, s, {1, 1, static_cast<std::uint8_t>(30 + s), 1, 70, 0});
    // The third byte runs from 30 to 49, so each sensor gets a different value.
    Bytes r(13, 0);
    r[0] = 1, r[7] = s, r[11] = 0x02;
    kdt.set(256, s, r);
  }
  kdt.set(351, 0, {10, 1, 0, 10});
  for (std::uint8_t n = 0; n < 10; ++n) {
    kdt.set(353, n, {1, 4, 0, 1, 1, 1, 2, 0, 0, 0, 0});
    Bytes r(13, 0);
    // n / 5 puts fans 0 to 4 in group 0 and 5 to 9 in group 1; w is 1280 for the first five and
    // 17664 for the rest.
    const std::uint32_t w = 1u << 8 | 2u << 9 | static_cast<std::uint32_t>(n / 5) << 14;
    // Fills bytes 8 to 11 in the host's byte order; the single bytes set next lie outside that
    // range.
    std::memcpy(&r[8], &w, 4);
    r[0] = 1, r[1] = 5, r[7] = 2;
    kdt.set(356, n, r);
  }
  kdt.set(151, 0, {4, 1, 4, 1, 4});
  for (std::uint8_t b = 0; b < 4; ++b) {
    kdt.set(158, b, {1, 0, 0, 0, 0});
    Bytes d(136, 0);
    d[17] = 2, d[134] = 1, d[135] = 2;
    // Copies six letters without a terminator; the zero-filled buffer supplies the zero after
    // them.
    std::memcpy(&d[99], "Supply", 6);
    kdt.set(156, b, d);
    kdt.set(162, b, {1, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    kdt.set(159, b, {0, 1, 0});
  }
  kdt.set(451, 0, {32, 1, 32});
  for (std::uint8_t j = 0; j < 32; ++j) {
    kdt.set(453, j, {1, 0, 0, 0, j, 1});
    Bytes r(13, 0);
    // Every fourth record, from j = 0, gets 0 in this byte: 8 of the 32.
    r[0] = 1, r[1] = 5, r[10] = j % 4 == 0 ? 0 : 1;
    kdt.set(456, j, r);
  }
}

void fill_empty(zaghealthd::testing::KdtStandin& kdt) {
  kdt.set(1071, 0, {0, 0});
  // Zeroes the same four headers that the largest table fills with its counts, and adds no records
  // behind them.
  for (std::uint16_t header : {251, 351, 151, 451}) kdt.set(header, 0, Bytes(5, 0));
}

// Mean microseconds of one poll, or -1 when the agent did not start.
double poll_time(bool largest, int runs) {
  // Must be a writable array, because mkdtemp replaces the X's in place.
  char dir[] = "/tmp/zaghealthd-env-bench.XXXXXX";
  if (!mkdtemp(dir)) return -1;
  setenv("TORVEX_ROOT", dir, 1);
  // Stays -1 when init fails, which main takes as a failed run.
  double mean = -1;
  {
    auto krom = std::make_unique<torvex::testing::KromServer>(
        std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'1'}}, {"JXHCSM", Bytes(6, 0)}});
    auto kdt = std::make_shared<zaghealthd::testing::KdtStandin>();
    // The table is filled before the node is served, so the agent never meets a half-built one.
    if (largest) fill_largest(*kdt);
    else fill_empty(*kdt);
    torvex::devserve::NodeServer nodes;
    nodes.add_node(VQXHEALTH_KDT, kdt, {.root_only = true});
    nodes.start();
    Q_NODE* list = nullptr;
    zaghealthd::Env env;
    env.log = [](const char*) {};
    env.poll_time = [] { return 30u; };
    auto agent = std::make_unique<zaghealthd::HealthAgent>(
        &list, std::string(dir) + "/var/spool/torvex/server/registry/health", env);
    if (agent->init() == 0) {
      // The clock starts after init, so start-up cost stays out of the mean; the first poll is
      // included.
      const auto t0 = std::chrono::steady_clock::now();
      for (int r = 0; r < runs; ++r) agent->poll();
      mean = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / runs;
    }
    // The agent was given the address of list, so it goes before the list is emptied. The servers
    // outlive both, as they are destroyed at the end of this block.
    agent.reset();
    delete_obj(&list, nullptr, 0);
    close_krom();
  }
  // Runs after the block has ended, when the agent and the servers that used this directory are
  // gone.
  const std::string rm = std::string("rm -rf ") + dir;
  if (std::system(rm.c_str()) != 0) return -1;
  return mean;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 50;
  // Set ahead of both measurements so that they run under the same retry setting.
  setenv("TORVEX_ROM_RETRY_MS", "1", 1);
  rom_set_log([](const char*) {});
  const double none = poll_time(false, runs), largest = poll_time(true, runs);
  // Also keeps the ratio printed below from dividing by zero.
  if (none <= 0 || largest <= 0) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  std::printf("%d polls each\n", runs);
  std::printf("no environment devices  %10.1f us\n", none);
  std::printf("largest table           %10.1f us  (%.1f x none)\n", largest, largest / none);
  return 0;
}
