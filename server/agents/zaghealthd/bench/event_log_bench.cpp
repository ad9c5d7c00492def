// Benchmark of the integrated management log's mirror (not a test): the
// health agent against a stand-in kevt node (and the stand-in ROM node),
// served in this process, with a log of many entries. Times the mirror's
// step of a poll when nothing changed, after an entry was added (one entry
// read) and after two were added (the whole log read, every object
// rewritten), and prints the means and their ratios.
//   zaghealthd_bench [entries] [runs]
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "framework/obj.h"
#include "platform/devseam/devserve.h"
#include "server/agents/zaghealthd/health_agent.h"
#include "server/agents/zaghealthd/health_evtlog.h"
#include "server/agents/zaghealthd/testing/kdt_standin.h"
#include "server/agents/zaghealthd/testing/kevt_standin.h"
#include "server/rom/rom.h"
#include "server/rom/testing/krom_standin.h"

int main(int argc, char** argv) {
  const int entries = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 20;
  char dir[] = "/tmp/zaghealthd-bench.XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("TORVEX_ROOT", dir, 1);
  setenv("TORVEX_ROM_RETRY_MS", "1", 1);
  auto krom = std::make_unique<torvex::testing::KromServer>(
      std::map<std::string, std::vector<unsigned char>>{{"JXHSTS", {'1'}}});
  auto kevt = std::make_shared<zaghealthd::testing::KevtStandin>();
  kevt->present = 1;
  for (int i = 0; i < entries; ++i) kevt->add(2, 1, 2, {1, 0, 0, 2, 8, 40});
  torvex::devserve::NodeServer nodes;
  nodes.add_node(VQXHEALTH_KEVT, kevt, {.root_only = true});
  auto kdt = std::make_shared<zaghealthd::testing::KdtStandin>();
  kdt->set(1071, 0, {0, 0});  // the display query every poll makes
  nodes.add_node(VQXHEALTH_KDT, kdt, {.root_only = true});
  nodes.start();
  Q_NODE* list = nullptr;
  zaghealthd::Env env;
  env.log = [](const char*) {};
  rom_set_log([](const char*) {});
  env.poll_time = [] { return 30u; };
  auto agent = std::make_unique<zaghealthd::HealthAgent>(
      &list, std::string(dir) + "/var/spool/torvex/server/registry/health", env);
  if (agent->init() != 0) {
    std::fprintf(stderr, "the agent did not start\n");
    return 1;
  }
  using clock = std::chrono::steady_clock;
  auto timed = [&](auto before) {
    double total = 0;
    for (int r = 0; r < runs; ++r) {
      before();
      const auto t0 = clock::now();
      agent->event_log().poll();
      total += std::chrono::duration<double, std::micro>(clock::now() - t0).count();
    }
    return total / runs;
  };
  const double unchanged = timed([] {});
  const double one = timed([&] { kevt->add(3, 1, 2, {1}); });
  const double whole = timed([&] {
    kevt->add(3, 1, 2, {1});
    kevt->add(3, 1, 2, {1});
  });
  std::printf("log of %d entries, %d polls each\n", entries, runs);
  std::printf("unchanged      %10.1f us\n", unchanged);
  std::printf("one added      %10.1f us  (%.1f x unchanged)\n", one, one / unchanged);
  std::printf("whole re-read  %10.1f us  (%.1f x one added)\n", whole, whole / one);
  agent.reset();
  delete_obj(&list, nullptr, 0);
  close_krom();
  std::string rm = std::string("rm -rf ") + dir;
  return std::system(rm.c_str()) == 0 ? 0 : 1;
}
