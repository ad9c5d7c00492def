// A rebuild of an agent's registry directory: every object is written again,
// then only the files this rebuild did not write are removed.
//
// An agent that reads its devices anew (after a configuration change, or at
// each poll while a device cannot be read whole) rewrites all its objects, and
// the files of the devices that went must go. Emptying the directory first
// would leave a moment with no rows, or only some: a station's walk (GETNEXT
// goes through the file names in index order) would end early or skip rows.
// So while a RegistryRebuild of a directory lasts, every object file log_data
// writes there (or is asked to write: a failed write keeps the file the object
// had) is noted, and sweep() then removes only the directory's files that were
// not. An object that stays is replaced in place by log_data's write and
// rename, so between any two reads it is there, whole.
//
// Left alone by the sweep: hidden names (a writer's temporary ".<name>.XXXXXX";
// one left by a process that ended is removed by that agent's clean start) and
// subdirectories. The directory must lie inside the package's registry root.
#pragma once

#include <memory>
#include <set>
#include <string>

namespace torvex::fw {
struct RebuildNotes;
}

class RegistryRebuild {
 public:
  // Starts noting the files written in dir (absolute, or relative to the
  // working directory), which must exist.
  explicit RegistryRebuild(std::string dir);
  // Stops noting; removes nothing (a rebuild that failed halfway leaves every
  // file as it was or as written).
  ~RegistryRebuild();
  RegistryRebuild(const RegistryRebuild&) = delete;
  RegistryRebuild& operator=(const RegistryRebuild&) = delete;

  // Removes the directory's files not written since the start and stops
  // noting. The number removed, or -1 when the directory cannot be read or
  // lies outside the registry root (logged), or a file could not be removed
  // (each logged; the others are still removed).
  int sweep();

  // The names noted so far.
  std::set<std::string> written() const;

 private:
  void stop();

  std::string dir_;
  // The directory's identity and the names noted, shared with the writer
  // while the rebuild runs.
  std::unique_ptr<torvex::fw::RebuildNotes> notes_;
  bool active_ = false;
};
