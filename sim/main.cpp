// torvexsim: the simulated server.
//
//   torvexsim [--root DIR] [--profile NAME|FILE] [--layout-only]
//       lays out the system root from the profile and serves its simulated
//       devices until SIGINT, SIGTERM or "torvexsim ctl stop".
//   torvexsim ctl [--root DIR] COMMAND [ARGS...]
//       talks to the simulator running under the root ("help" lists commands).
// The root is --root or $TORVEX_ROOT; the simulator refuses the real root,
// and a second simulator (serving or laying out) under a root one serves.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "platform/instance.h"
#include "platform/root.h"
#include "sim/simulator.h"

#ifndef TORVEX_SIM_PROFILES
#define TORVEX_SIM_PROFILES "sim/profiles"
#endif

namespace {

int usage() {
  std::cerr << "usage: torvexsim [--root DIR] [--profile NAME|FILE] [--layout-only]\n"
               "       torvexsim ctl [--root DIR] COMMAND [ARGS...]\n";
  return 2;
}

bool set_root(const char* dir) {
  if (dir == nullptr || *dir == '\0') return false;
  std::string d = dir;
  if (d[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    d = std::string(cwd) + "/" + d;
  }
  return setenv("TORVEX_ROOT", d.c_str(), 1) == 0;
}

std::string profile_path(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  return std::string(TORVEX_SIM_PROFILES) + "/" + name + ".profile";
}

int run_ctl(int argc, char** argv) {
  int i = 0;
  if (i + 1 < argc && std::strcmp(argv[i], "--root") == 0) {
    if (!set_root(argv[i + 1])) return usage();
    i += 2;
  }
  if (torvex::system_root().empty()) {
    std::cerr << "torvexsim ctl: set TORVEX_ROOT or give --root\n";
    return 2;
  }
  std::vector<std::string> args(argv + i, argv + argc);
  if (args.empty()) args.push_back("help");
  std::string out;
  int rc = torvex::sim::control_client(args, out);
  (rc == 0 ? std::cout : std::cerr) << out;
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0) {
    const int rc = run_ctl(argc - 2, argv + 2);
    // The control client ends at once, without the exit-time work of the
    // whole simulator linked into it: test scripts call it thousands of
    // times, and in a sanitizer build the leak scan of the simulator's
    // globals at exit costs more than the call itself.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    std::_Exit(rc);
  }

  std::string profile = "default";
  bool layout_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--root" && i + 1 < argc) {
      if (!set_root(argv[++i])) return usage();
    } else if (a == "--profile" && i + 1 < argc) {
      profile = argv[++i];
    } else if (a == "--layout-only") {
      layout_only = true;
    } else {
      return usage();
    }
  }
  if (torvex::system_root().empty()) {
    std::cerr << "torvexsim: set TORVEX_ROOT or give --root (the simulator never lays out the real root)\n";
    return 2;
  }
  // One simulated machine per root: a second would lay the root out again
  // under the first one's drivers and agents.
  torvex::run_alone("torvexsim");

  // Signals are taken by one thread; every other thread inherits the mask.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    torvex::sim::Simulator sim(torvex::sim::Profile::load(profile_path(profile)));
    if (layout_only) {
      sim.layout();
      std::cout << "torvexsim: laid out " << torvex::system_root() << "\n";
      return 0;
    }
    sim.start();
    std::thread sig([&sim, sigs] {
      int s = 0;
      sigwait(&sigs, &s);
      sim.request_stop();
    });
    std::cout << "torvexsim: serving " << profile_path(profile) << " under " << torvex::system_root()
              << " (torvexsim ctl help)" << std::endl;
    sim.wait();
    kill(getpid(), SIGTERM);  // ends the signal thread if the stop came by control
    sig.join();
    sim.stop();
    std::cout << "torvexsim: stopped" << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "torvexsim: " << e.what() << "\n";
    return 1;
  }
}
