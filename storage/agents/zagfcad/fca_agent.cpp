#include "storage/agents/zagfcad/fca_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "storage/agents/zagfcad/fca_shared.h"
#include "storage/agents/zagfcad/fca_traps.h"

FcaAgent::FcaAgent(Q_NODE** queue, std::string agent_dir) : queue_(queue), dir_(std::move(agent_dir)) {
  store_.queue = queue;
  FcaSetActionHead(&head_);
  FcaSetTrapQueue(queue);
}

FcaAgent::~FcaAgent() {
  FcaSetActionHead(nullptr);
  FcaSetTrapQueue(nullptr);
  FreeFcaLists(&head_);
}

void FcaAgent::remove_agent_files() {
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  closedir(d);
  for (const auto& n : names) unlink((dir_ + "/" + n).c_str());
}

void FcaAgent::prune_trap_files() {
  for (const auto& f : trap_files_) unlink(f.c_str());
  trap_files_.clear();
  const std::string zero = dir_ + "/trap.0";
  const int fd = open(zero.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
  if (fd >= 0) close(fd);
  DIR* d = opendir(dir_.c_str());
  if (d == nullptr) return;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, "trap", 4) == 0) trap_files_.push_back(dir_ + "/" + e->d_name);
  closedir(d);
  std::sort(trap_files_.begin(), trap_files_.end());
}

int FcaAgent::first_call() {
  if (!IsDriverLoaded("vqxfc") && !IsDriverLoaded("kdxis") && nImPorts() == 0) {
    first_ = false;
    drivers_absent_ = true;
    return 0;
  }
  // The event client reports the missing queue once, or "register event done".
  FcaRegisterEventClient();
  const std::string misc = FcaObjectName(kFcaMisc, {});
  if (do_update_fca(&store_, misc, MoveMiscData(head_.bOverallCondition, poll_seconds_), kFcaMisc, nullptr, false) !=
      0) {
    std::fprintf(stderr, "\nCannot update table, path = %s\n", misc.c_str());
    return -1;
  }
  trap_files_.clear();
  if (CreateFcaLists(&head_) != 0) {
    std::fprintf(stderr, "\n Cannot create global FcaList \n");
    return -1;
  }
  // What the list build asked for itself (a controller that is not ready yet
  // reads its box at a later rebuild) is no left-over event: it stands.
  const uint8_t build_wants = head_.bForceRecreate;
  head_.bForceRecreate = 0;
  ReadAllEventData(&head_);
  if (head_.bForceRecreate) {
    std::printf("discard left over events\n");
    std::fflush(stdout);
  }
  head_.bForceRecreate = build_wants;
  first_ = false;
  return 1;
}

int FcaAgent::do_fca() {
  bool keep = false, rebuilt = false;
  store_.write_all = false;
  if (first_) {
    const int r = first_call();
    if (r <= 0) return r;
  } else if (!drivers_absent_) {
    const int events = ReadAllEventData(&head_);
    if (events != 0 || head_.bForceRecreate) {
      std::printf("Receive event\n");
      std::fflush(stdout);
      keep = head_.bForceRecreate != 0;
      head_.bForceRecreate = 0;
      // The box numbering is kept: kept boxes keep their indexes, new ones get new ones.
      rebuilt = store_.write_all = true;
      // Adapters the information manager could not give at start may be there now.
      FcaRetryImDiscovery();
      if (CreateFcaLists(&head_) != 0) {
        std::fprintf(stderr, "Error in CreateFcaLists.\n");
        // The lists are built only in part: the rebuild this poll took on is
        // asked for again; until it is made the files show the last poll.
        head_.bForceRecreate = 1;
        return -1;
      }
    }
  }
  UpdateFcaData(&head_);
  // A rebuild empties the agent's directory once the devices are read, just
  // before every object is written again, not while they are read: a station
  // reading the rows meanwhile (each poll, while a box is not ready or
  // refuses a command) still finds them.
  if (rebuilt) remove_agent_files();
  CheckFcaTraps(&head_);
  CheckFctpTraps(&head_);
  const std::string misc = FcaObjectName(kFcaMisc, {});
  if (!drivers_absent_ &&
      do_update_fca(&store_, misc, MoveMiscData(head_.bOverallCondition, poll_seconds_), kFcaMisc, nullptr, keep) != 0) {
    std::fprintf(stderr, "\nCannot update table, path = %s\n", misc.c_str());
    return -1;
  }
  if (do_update_fca_all(&store_, &head_, keep) != 0) {
    std::fprintf(stderr, "\n Cannot do_update_fca_all  \n");
    return -1;
  }
  if (do_update_fca_Ss_all(&store_, &head_, keep) != 0) {
    std::fprintf(stderr, "\n Cannot do_update_fca_Ss_all  \n");
    return -1;
  }
  if (keep) cleanup_obj_queue(queue_);
  if (++poll_counter_ >= kTrapPrunePeriod) {
    poll_counter_ = 0;
    prune_trap_files();
  }
  return 0;
}
