// The file search service: a caller hands over file names and a progress
// callback; a background thread walks the machine's fixed volume and reports
// every file of a matching name, then the completion.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct WorkingSet;

namespace vezo {

enum FileSearchStatus : uint32_t {
  kSearchFound = 1,
  kSearchComplete = 3,
  kSearchAborted = 3001,
  kSearchAllDone = 4002,
  kSearchShutdown = 4003,
};

struct FileSearchName {
  std::string name;
  uintptr_t value = 0;
};

// Called with the instance; 0 or 3001 ends the caller's own request.
using FileSearchCallback = int (*)(WorkingSet*);

// Queues a search and waits for its end; the request's last status
// (kSearchComplete, kSearchAborted).
uint32_t VEZOCheckList(WorkingSet* ws, const std::vector<FileSearchName>& names, FileSearchCallback callback,
                       uintptr_t value);
void VqxVEZOSignalSearchThread(WorkingSet* ws);

// For the callback: the current request and name.
uint32_t FileSearchRequestStatus(WorkingSet* ws);
std::string FileSearchCurrentName(WorkingSet* ws);
uintptr_t FileSearchNameValue(WorkingSet* ws);
uintptr_t FileSearchRequestValue(WorkingSet* ws);
// A field of the last file found (0 WriteTime ... 14 FileStatus); false for
// an index without a field.
bool VEZOGetFileInfo(WorkingSet* ws, uint32_t index, std::string* value);

// Shutdown: wakes the thread so it ends; frees the state once it has.
void StopFileSearch(WorkingSet* ws);

}  // namespace vezo
