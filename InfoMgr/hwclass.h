// Plug-in tables: for each hardware class the shared libraries named in its
// sections of vqximcfg.fil, and the one way requests reach them (ServiceReq).
#pragma once

#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "InfoMgr/implugin.h"

namespace imgr {

// "<IM_CFGFILE_PATH>/vqximcfg.fil"; none when the variable is unset.
std::optional<std::string> ConfigFilePath();
// Reads the configuration file when it is there and trusted
// (torvex::open_trusted: read once, without following a link, from a regular
// file of root that neither group nor others may write). Otherwise writes
// the "Unable to open ..." line to standard output (and a log line when the
// file is there but not trusted) and returns false.
bool ReadConfigFile(std::string& text);

class CHWClass {
 public:
  static constexpr int kSlots = 32;

  explicit CHWClass(IM_DWORD classNumber);
  CHWClass(const CHWClass&) = delete;
  CHWClass& operator=(const CHWClass&) = delete;

  // (Re)builds the table from vqximcfg.fil. Libraries stay loaded for ever.
  void Initialize(IM_DWORD classNumber);

  // Sends one request: `buffer` is the reply record (or the caller's
  // pass-through record) and *size its size.
  INFOMGR_STATUS ServiceReq(IM_DWORD code, IM_DEVICEPATH* path, IM_DWORD readWriteFlag, IM_PVOID buffer,
                            IM_DWORD* size);

  static INFOMGR_STATUS EvaluateError(int result);
  // 1 + the index of the first match of `pattern` in `line` (a line
  // character matches when it equals the pattern's or its upper case), 0 when
  // there is none.
  static int Parse(const std::string& line, const char* pattern);
  // 1 when any of the first `length` bytes (counted in 16 bits) is non-zero.
  static int StringCompare(const void* buffer, IM_DWORD length);

  // The library names that the sections of a class list in a configuration
  // text, in file order (whole lines; names of any length).
  static std::vector<std::string> PluginNames(std::istream& in, IM_DWORD classNumber);
  // Whether a named library may be loaded (torvex::open_trusted_path): an
  // absolute name of a regular file owned by root that neither group nor
  // others may write, in directories nobody else may change, reached through
  // no link but root's (or this user's) where nobody else could make or
  // replace it; else the reason. The table loads the very file it checked.
  static bool Trusted(const std::string& path, std::string* why);

  IM_DWORD ClassNumber() const { return classNumber_; }
  const std::vector<std::string>& LibraryNames() const { return names_; }
  IM_DWORD CurrentPlugin() const { return current_; }
  IM_DWORD Base(int slot) const { return slots_[slot].base; }
  IM_SERVICE_ENTRY Entry(int slot) const { return slots_[slot].entry; }
  // Puts an entry into a slot without a library (tests).
  void SetEntry(int slot, IM_SERVICE_ENTRY entry) { slots_[slot].entry = entry; }

 private:
  struct Slot {
    IM_DWORD base = 0;
    IM_SERVICE_ENTRY entry = nullptr;
  };
  IM_DWORD BaseFor(IM_DWORD plugin) const;
  INFOMGR_STATUS Detect(IM_DWORD plugin, IM_REQUEST& request, IM_DEVICEPATH* path, IM_PVOID buffer,
                        IM_DWORD* size);
  INFOMGR_STATUS DetectHostController(IM_REQUEST& request, IM_DEVICEPATH* path, IM_PVOID buffer, IM_DWORD* size);

  IM_DWORD classNumber_ = 0;
  std::vector<std::string> names_;
  IM_DWORD current_ = 0;
  Slot slots_[kSlots];
};

// Steps the path to the next object of a type during detection (0x8001 is read
// as 0x8007); a null path is left alone.
void g_IncrementInstance(IM_DEVICEPATH* path, IM_DWORD type);

// The 16-byte array command block of a BMIC pass-through (flag 1 read, else
// write); bytes 7 to 15 are left for the plug-in's transfer length.
void BuildBmicCdb(IM_BYTE cdb[16], IM_DWORD readWriteFlag, IM_BYTE unit, IM_DWORD block, IM_BYTE command);

}  // namespace imgr
