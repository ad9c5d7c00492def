// Sorted listings of a package registry's agent directories, kept current by
// inotify, so that a GETNEXT finds the next row of a table without reading a
// directory: each directory is read once and then follows the events of its
// watch (created, removed and renamed names; a lost event, a directory that
// goes away or appears, and the registry root's own changes read it again).
//
// A directory that cannot be watched is read on every look-up.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace torvex::peer {

class registry_index {
 public:
  // Index numbers of a table row file name as the registry writes them
  // ("ha.1.-2": 1 and -2), in the order a GETNEXT sorts them (as unsigned
  // OID sub-ids).
  using row_index = std::vector<std::uint32_t>;

  explicit registry_index(std::string root);
  ~registry_index();
  registry_index(const registry_index&) = delete;
  registry_index& operator=(const registry_index&) = delete;

  // Takes in what changed since the last call (the directories' events):
  // once per request, before the look-ups below.
  void sync();

  // The first row of the table object `path` ("scsi/ha", relative to the
  // root) whose index lies after `start` (every row when start is null).
  // False when there is none.
  bool next_row(const std::string& path, const row_index* start, row_index* out);

  // A number that changes whenever a file of the directory holding `path`
  // is created, replaced, written or removed (for what is cached about the
  // files' contents), or the directory itself comes or goes. Never the same
  // twice for a directory that is not watched (an agent directory that does
  // not exist is watched through the root's watch).
  std::uint64_t generation(const std::string& path);

  // A number that moves with every change seen in the registry (each event
  // of a watch, each reading of a directory) and with each look-up in a
  // directory that is not watched: what was found while it stood still is
  // still true.
  std::uint64_t epoch();

  // Parses "base.1.-2" against "base"; false when the name is no row of it.
  static bool parse_row_name(const std::string& name, const std::string& base, row_index* out);

 private:
  struct dir_state {
    bool fresh = false;     // listing matches the directory
    int wd = -1;            // watch, -1 when none
    std::uint64_t gen = 0;
    std::map<std::string, std::set<row_index>> rows;  // base -> row indexes
  };
  void drain_events();
  dir_state& dir(const std::string& name);
  void rescan(const std::string& name, dir_state& d);
  void mark_all_stale();
  // Forgets every directory's watch and listing (the root changed).
  void drop_dir_watches();
  static void add_name(dir_state& d, const std::string& name);
  static void remove_name(dir_state& d, const std::string& name);

  std::string root_;
  int fd_ = -1;
  int root_wd_ = -1;
  std::uint64_t counter_ = 0;
  std::map<std::string, dir_state> dirs_;
  std::map<int, std::vector<std::string>> by_wd_;
  std::mutex mu_;
};

}  // namespace torvex::peer
