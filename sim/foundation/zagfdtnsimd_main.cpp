// zagfdtnsimd: the simulated machine's foundation collectors (file systems,
// poll frequency, alarm table) as one collector agent of the foundation
// package; see foundation.h.
//
//   zagfdtnsimd [-f] [-p secs] [-s OK|NOT_OK] [-t OK|NOT_OK] [-i] [-h] [-d fixture]
//
// -d  file-system fixture (default <root>/opt/torvex/foundation/filesys.fixture,
//     laid out by the simulated server's profile); a missing file gives no
//     file systems, a bad one ends the start.
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "framework/agent.h"
#include "framework/lib.h"
#include "platform/root.h"
#include "sim/foundation/foundation.h"

namespace {

std::string fixture_path;
std::unique_ptr<fdtnsim::StandIn> stand_in;

int agent_letter(int letter, const char* arg) {
  if (letter != 'd') return -1;
  fixture_path = arg;
  return 0;
}

}  // namespace

int init_agent(int argc, char** argv) {
  fixture_path = torvex::root_path("/opt/torvex/foundation/filesys.fixture");
  if (parse_agent_options(argc, argv, "d:", agent_letter) != 0) return -1;
  std::vector<fdtnsim::FileSystem> filesystems;
  std::ifstream f(fixture_path);
  if (f) {
    std::stringstream text;
    text << f.rdbuf();
    std::string error;
    if (!fdtnsim::parse_fixture(text.str(), filesystems, error)) {
      agentlog_fprintf(fout, "%s: %s: %s\n", agent, fixture_path.c_str(), error.c_str());
      return -1;
    }
  } else {
    agentlog_fprintf(fout, "%s: no file-system fixture %s (%s)\n", agent, fixture_path.c_str(),
                     std::strerror(errno));
  }
  stand_in = std::make_unique<fdtnsim::StandIn>(&obj_Q);
  stand_in->on_poll_change([](unsigned seconds) { set_poll_time(seconds); });
  if (stand_in->init(filesystems, poll_time) != 0) {
    agentlog_fprintf(fout, "%s: cannot write the registry objects\n", agent);
    return -1;
  }
  agentlog_fprintf(fout, "%s: started, %zu file systems, poll %u s\n", agent, filesystems.size(),
                   poll_time);
  return 0;
}

int get_data() {
  // A file that cannot be written is logged by the write and tried again at
  // the next poll.
  if (stand_in) stand_in->write_all();
  return 0;
}

int cleanup_agent() {
  if (stand_in) stand_in->cleanup();
  agentlog_fprintf(fout, "%s: stopped\n", agent);
  return 0;
}
