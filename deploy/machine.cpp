/*
 * Starts programs for the agent, writes the scripts that install a package or restart the agent,
 * and reboots the machine. Programs go through launch, which finds the tool and sets its
 * environment and directory; only the restart replaces the process directly with execve. The
 * EventHost methods at the end hand work orders to these functions. Both reboot paths end in
 * wait_for_stop after the reboot tool has been run.
 */
#include "deploy/machine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "deploy/event.h"
#include "deploy/fileio.h"
#include "deploy/romev.h"
#include "deploy/runner.h"
#include "deploy/strutil.h"
#include "deploy/syscfg.h"
#include "deploy/sysinfo.h"
#include "deploy/tcpprocessor.h"
#include "deploy/trace.h"
#include "deploy/users.h"
#include "deploy/wait.h"
#include "platform/root.h"
#include "platform/shell_quote.h"

// Read by ReStartClient, which passes the agent's own environment on to the script.
extern char** environ;

namespace torvex::deploy {

namespace {

// A program by argument vector in the root's directory (argv[0]: a path, or
// a tool found by name): the raw wait status, -1 when it cannot be started.
// command: a work order's, in a process group of its own that a stop ends.
int launch(const std::vector<std::string>& argv, bool command, const std::vector<std::string>& extra_env = {}) {
  if (argv.empty()) return -1;
  // Only a bare name is looked up; anything with a slash is used as it stands.
  const std::string path = argv[0].find('/') == std::string::npos ? torvex::find_tool(argv[0]) : argv[0];
  std::vector<std::string> env = extra_env;
  for (const auto& e : program_env()) env.push_back(e);
  const ToolOutput out = command ? run_command(path, argv, env, torvex::system_root())
                                 : run_program(path, argv, false, 4096, env, torvex::system_root());
  // The status is raw, so an exit code of 1 shows as 256, and only 0 means a clean exit.
  return out.started ? out.status : -1;
}

int run(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {}) {
  return launch(argv, false, extra_env);
}

int command_run(const std::vector<std::string>& argv) { return launch(argv, true); }

bool write_script(const std::string& path, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  if (!replace_file(path, text, 0664)) {
    Trace.Out(8, "Error: Couldn't open %s\n", path.c_str());
    return false;
  }
  // The execute bit is needed by ReStartClient, which executes the script itself. A failure here
  // is only traced, and the script still counts as written.
  if (chmod(path.c_str(), 0755) != 0) Trace.Out(17, "Error: %d Unable to change permission on %s.\n", errno, path.c_str());
  return true;
}

}  // namespace

// Empty without a root, which ReStartClient reads as leave PATH alone. With a root, its
// directories come before the inherited PATH, so its tools are found first.
std::vector<std::string> program_env() {
  const std::string root = torvex::system_root();
  if (root.empty()) return {};
  const char* path = std::getenv("PATH");
  return {"PATH=" + root + "/usr/bin:" + root + "/bin:" + root + "/usr/sbin:" + root + "/sbin:" +
          (path != nullptr ? path : "/usr/bin:/bin")};
}

// Both paths are quoted so that blanks in them do not split an argument. The script deletes itself
// last, whatever rpm returned.
std::vector<std::string> update_script_lines(const std::string& package, const std::string& script) {
  return {"#!/bin/sh", "rpm -U --force " + torvex::shell_quote(package), "rm -f " + torvex::shell_quote(script)};
}

// dir must end in a slash, because the program's name is appended directly.
std::vector<std::string> restart_script_lines(const std::string& dir, const std::string& script) {
  const std::string agent = torvex::shell_quote(dir + "rivagent");
  return {"#!/bin/sh", agent + " /stop", "sleep 2", agent + " /start", "rm " + torvex::shell_quote(script) + " -f"};
}

// The maker's name and one of the model marks must both occur, anywhere in the product name.
bool IsPxeModel(const std::string& product) {
  if (stristr(product.c_str(), "Stalwyne") == nullptr) return false;
  for (const char* model : {"QN", "W5", "W6", "W7"})
    if (stristr(product.c_str(), model) != nullptr) return true;
  return false;
}

// True says the script was written and handed to sh, not that the package was installed.
bool ReplaceAndReStartClient(const std::string& package) {
  const std::string script = torvex::root_path(std::string(kInstallDir) + "/DoUpdate");
  if (!write_script(script, update_script_lines(package, script))) return false;
  Trace.Out(2, "Install %s. Please wait ... \n", package.c_str());
  run({"/bin/sh", script});
  return true;
}

// Returns only on failure: a successful execve replaces this process with the script.
bool ReStartClient(const std::string& dir) {
  const std::string script = dir + "DoUpdate";
  if (!write_script(script, restart_script_lines(dir, script))) return false;
  Trace.Out(2, "Restarting RIVagent. Please wait ... \n");
  pause_for(2);
  // The single-instance lock's descriptor closes on exec: the script's stop
  // finds no one, its start brings the new agent.
  std::vector<std::string> env = program_env();
  // The old PATH is left out when program_env supplied one, so the script does not get two.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    if (std::strncmp(*e, "PATH=", 5) != 0 || env.empty()) env.emplace_back(*e);
  // These pointers lead into the strings of env, so env must not change between here and execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(script.c_str()), nullptr};
  execve(script.c_str(), argv, envp.data());
  Trace.Out(8, "Error: %d Unable to start %s.\n", errno, script.c_str());
  return false;
}

void ReBoot(int kind, EventLink* link) {
  static const char* const kTools[][2] = {{"reboot", nullptr}, {"halt", "-p"}, {"halt", nullptr}};
  // Checked before anything else, as kind - 1 indexes kTools: 1 reboots, 2 halts with -p, 3 halts.
  // Any other kind leaves the link open and does nothing.
  if (kind < 1 || kind > 3) return;
  if (link != nullptr) link->Close();
  if (ngBootMode == 1 && g_bGetSmbios) {
    std::string summary;
    // Failing to read the SMBIOS data only skips the PXE step; the reboot goes on.
    if (GetSMBiosInfo(summary) == 0) {
      std::string product;
      if (FindKeyValue(summary, "Product-Name=", product, false)) Trace.Out(17, "Product-Name=%s\n", product.c_str());
      if (IsPxeModel(product)) {
        Trace.Out(17, "Its a QN, W6, or W7\n");
        // (SetBootEV answers true whatever happened; its trace tells.)
        Trace.Out(2, SetBootEV() ? "Booting through PXE to Automation\n" : "Error setting one time boot change\n");
        pause_for(2);
      } else if (stristr(product.c_str(), "Stalwyne") != nullptr) {
        Trace.Out(17, "Its NOT a QN, W6, or W7\n");
      }
    }
  }
  std::vector<std::string> argv = {kTools[kind - 1][0]};
  if (kTools[kind - 1][1] != nullptr) argv.emplace_back(kTools[kind - 1][1]);
  run(argv);
  wait_for_stop();
}

void PoliteReboot() {
  // ps -C exits with 0 only when a process of that name exists, so the window is tried only with
  // an X server running.
  if (run({"ps", "-C", "X"}) == 0) {
    // In the background: the warning stays up while the countdown runs.
    const pid_t pid = fork();
    if (pid == 0) {
      run({"xmessage", "Tellano RIVAgent will reboot this system in 10 seconds"}, {"DISPLAY=127.0.0.1:0"});
      // _exit ends the child without running the agent's exit handlers or flushing its copied
      // output buffers.
      _exit(0);
    }
  }
  // Each warning is followed by a pause of 5 seconds, so the two add up to the 10 announced.
  for (int seconds : {10, 5}) {
    run({"wall", format("Tellano RIVAgent(R) will reboot this system in %d seconds", seconds)});
    pause_for(5);
  }
  run({"telinit", "6"});
  wait_for_stop();
}

// ---------------------------------------------------------------- the host

int EventHost::Shell(const std::string& command) { return command_run({"/bin/sh", "-c", command}); }

// The arguments go to the program as they are; no shell expands them, unlike in Shell.
int EventHost::Program(const std::vector<std::string>& argv) { return command_run(argv); }

void EventHost::Pause(double seconds) { pause_for(seconds); }

// The polite way takes neither kind nor link: it restarts through telinit whatever kind says and
// does not close the link.
void EventHost::Reboot(int kind, bool polite, EventLink& link) {
  if (polite) {
    PoliteReboot();
  } else {
    ReBoot(kind, &link);
  }
}

bool EventHost::Upgrade(const std::string& package) { return ReplaceAndReStartClient(package); }

// ReStartClient appends file names directly, so szInstallDir must end in a slash.
bool EventHost::Restart() { return ReStartClient(szInstallDir); }

void EventHost::ReportUser(EventLink& link) { CheckLoggedInState(link); }

void EventHost::WatchUsers(EventLink& link) { GetLoggedInUsers(link); }

}  // namespace torvex::deploy
