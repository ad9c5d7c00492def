#include "storage/agents/zagfcad/fca_agent.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include "framework/lib.h"
#include "framework/registry_rebuild.h"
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
  // A rebuild writes every object again and then removes only the files it
  // did not write (devices that went, trap files of earlier polls): a
  // station reading the rows meanwhile (each poll, while a box is not ready
  // or refuses a command) finds every row that stays.
  std::optional<RegistryRebuild> rebuild;
  store_.write_all = false;
  if (first_) {
    const int r = first_call();
    if (r <= 0) return r;
  } else if (!drivers_absent_) {
    const int events = ReadAllEventData(&head_);
    if (events != 0 || head_.bForceRecreate) {
      std::printf("Receive event\n");
      std::fflush(stdout);
      head_.bForceRecreate = 0;
      rebuild.emplace(dir_);
      // The box numbering is kept: kept boxes keep their indexes, new ones get new ones.
      store_.write_all = true;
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
  // Every rebuild marks what it writes and prunes the rest, whatever asked
  // for it (an event, a refresh, or an event read that failed): an object of
  // a device that went leaves the queue with its file, so an entry made anew
  // for the device later is a new one on every path alike (its first trap
  // finds no object of it: a tape drive's cleaning is not reported again).
  const bool keep = rebuild.has_value();
  UpdateFcaData(&head_);
  CheckFcaTraps(&head_);
  CheckFctpTraps(&head_);
  // A rebuild whose writing stops halfway removes nothing and is made again
  // at the next poll.
  auto write_failed = [&] {
    if (rebuild) head_.bForceRecreate = 1;
    return -1;
  };
  const std::string misc = FcaObjectName(kFcaMisc, {});
  if (!drivers_absent_ &&
      do_update_fca(&store_, misc, MoveMiscData(head_.bOverallCondition, poll_seconds_), kFcaMisc, nullptr, keep) != 0) {
    std::fprintf(stderr, "\nCannot update table, path = %s\n", misc.c_str());
    return write_failed();
  }
  if (do_update_fca_all(&store_, &head_, keep) != 0) {
    std::fprintf(stderr, "\n Cannot do_update_fca_all  \n");
    return write_failed();
  }
  if (do_update_fca_Ss_all(&store_, &head_, keep) != 0) {
    std::fprintf(stderr, "\n Cannot do_update_fca_Ss_all  \n");
    return write_failed();
  }
  if (keep) cleanup_obj_queue(queue_);
  if (rebuild) rebuild->sweep();
  if (++poll_counter_ >= kTrapPrunePeriod) {
    poll_counter_ = 0;
    prune_trap_files();
  }
  return 0;
}
