// The simulated machine's foundation collectors: the host and threshold
// objects of the foundation package that the suite does not collect itself,
// kept by one stand-in agent (zagfdtnsimd).
//
// Registry objects (in the foundation package's registry root):
//   host/filesys.F    one row per file system of the fixture
//   host/misc         revision, condition and vqxHoOsCommonPollFreq (read-write, >= 1)
//   threshold/misc    revision, condition, poll frequency, vqxMeAlarmNextIndex
//   threshold/entry.R the alarm table
//
// Alarm rows have a life cycle kept in their status column (11):
//   3 spare: the row at vqxMeAlarmNextIndex; its status takes 2 and nothing else
//   2 claimed: the next index moves on and a new spare row appears
//   5 under change
//   1 valid
//   4 (written) removes the row.
// The other writable columns take SETs only while the row is claimed or under
// change; the status takes 1 or 4 then, and 1, 4 or 5 on a valid row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "framework/queue.h"

namespace fdtnsim {

inline constexpr int kStatusValid = 1;
inline constexpr int kStatusClaim = 2;
inline constexpr int kStatusSpare = 3;
inline constexpr int kStatusRemove = 4;
inline constexpr int kStatusChange = 5;

// Alarm row columns, numbered as the MIB numbers them (item = column - 1).
inline constexpr int kColumns = 13;
inline constexpr int kColIndex = 1, kColVariable = 3, kColOwner = 10, kColStatus = 11,
                     kColDescription = 13;

struct FileSystem {
  int index = 0;
  std::uint32_t total_mb = 0;
  std::uint32_t used_mb = 0;
  std::string description;
};

// Fixture: one file system a line, "INDEX TOTAL-MB USED-MB DESCRIPTION";
// blank lines and lines starting with '#' are skipped. False with a message
// naming the line for anything else (an index below 1 or used above total
// too, and an index given twice).
bool parse_fixture(const std::string& text, std::vector<FileSystem>& out, std::string& error);

// Used space in percent, rounded down (0 for a size of 0).
int percent_used(const FileSystem& fs);

class StandIn {
 public:
  // Objects go on `list` (the skeleton's obj_Q in the program); files are
  // written relative to the working directory (the registry root). Only one
  // stand-in exists at a time: the items' SET callbacks find it.
  explicit StandIn(Q_NODE** list);
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  // Makes and writes every object; 0 / -1.
  int init(const std::vector<FileSystem>& filesystems, unsigned poll_seconds);
  // Called when a SET changes the poll frequency (already checked >= 1).
  void on_poll_change(std::function<void(unsigned)> f) { poll_change_ = std::move(f); }
  // Rewrites every object file (the poll).
  int write_all();
  // Removes every object and its file.
  void cleanup();

  int next_index() const { return next_index_; }

  // SET callbacks of the items (see obj.h: -1 refuses, 0 accepts and the
  // file is rewritten, 1 accepts without the rewrite).
  static int poll_set(int phase, obj_t* obj, info_t* info, void* value, unsigned length);
  static int alarm_set(int phase, obj_t* obj, info_t* info, void* value, unsigned length);

 private:
  obj_t* make_alarm_row(int row);
  int claim(obj_t* row);
  void write_next_index();

  Q_NODE** list_;
  obj_t* host_misc_ = nullptr;
  obj_t* threshold_misc_ = nullptr;
  int next_index_ = 1;
  std::function<void(unsigned)> poll_change_;
};

}  // namespace fdtnsim
