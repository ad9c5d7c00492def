// How the deployment agent runs programs: by argument vector (fork and exec,
// never through a shell), the output read back line by line, the exit status
// kept. System tools are found by name under the system root first
// (torvex::find_tool); a missing tool counts as one that cannot be started.
// The work a pipeline would do (grep, sed, sort ...) is done on the lines in
// the caller.
//
// Every call goes through one replaceable runner, so tests and fuzz targets
// can answer with chosen output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace torvex::deploy {

struct ToolOutput {
  bool started = false;  // false: not found, or fork/exec failed
  int status = -1;       // raw wait status
  std::vector<std::string> lines;  // without line ends

  // Exit code for a normal exit, -1 otherwise.
  int exit_code() const;
};

class ToolRunner {
 public:
  virtual ~ToolRunner() = default;
  // Runs the named system tool with args. Output lines longer than line_max
  // characters are taken in pieces of line_max characters, as a reader with
  // a line buffer of line_max + 1 bytes would see them.
  virtual ToolOutput run(const std::string& tool, const std::vector<std::string>& args, std::size_t line_max);
};

// The runner in use (the real one unless a test installed another).
ToolRunner& tools();
// Installs a runner (null: the real one again). The caller keeps ownership.
void set_tools(ToolRunner* runner);

// Runs a program by path with argv (argv[0] included) and waits, output
// collected as run() does when capture is set, else standard output stays the
// agent's. env: extra "NAME=value" entries placed before the inherited
// environment; dir: working directory ("" = unchanged).
ToolOutput run_program(const std::string& path, const std::vector<std::string>& argv, bool capture,
                       std::size_t line_max, const std::vector<std::string>& env = {},
                       const std::string& dir = {});

// Machine seconds a stopped command's processes get between TERM and KILL.
inline constexpr double kStopGraceSeconds = 2;

// A work order's command: run_program without output capture, the command
// in a process group of its own. A stop (g_bExitProgramFlag) ends that group:
// TERM, then KILL after kStopGraceSeconds; the leader's status is answered.
// Not started (started false) once a stop was asked for.
ToolOutput run_command(const std::string& path, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}, const std::string& dir = {});

// Splits text into lines as run() does.
std::vector<std::string> split_lines(const std::string& text, std::size_t line_max);

}  // namespace torvex::deploy
