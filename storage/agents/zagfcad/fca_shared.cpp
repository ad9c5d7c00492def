/*
 * Decides whether a storage driver is loaded from what stands under /proc, and clears an agent's
 * registry files together with the objects that describe them. The two jobs share no state, and
 * nothing is kept between calls.
 */
#include "storage/agents/zagfcad/fca_shared.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "framework/lib.h"
#include "framework/obj.h"
#include "platform/root.h"

namespace {

// 1 when a line of /proc/devices (read in pieces of up to 127 characters)
// contains the word.
int devices_line_contains(const char* word) {
  FILE* f = std::fopen(torvex::root_path("/proc/devices").c_str(), "r");
  if (f == nullptr) return 0;
  char line[128];
  int found = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::strstr(line, word) != nullptr) {
      found = 1;
      break;
    }
  std::fclose(f);
  return found;
}

}  // namespace

int IsDriverLoaded(const char* driver) {
  if (driver == nullptr) return 0;
  // The argument must match in full and only selects the word to search for: "vqxarray" is
  // reported loaded by a line such as " 72 qdx".
  if (std::strcmp(driver, "vqxarray") == 0) return devices_line_contains("qdx");
  if (std::strcmp(driver, "kdxis") == 0) return devices_line_contains("kdxis");
  if (std::strcmp(driver, "vqxfc") == 0) {
    FILE* f = std::fopen(torvex::root_path("/proc/scsi/vqxfcTS").c_str(), "r");
    if (f == nullptr) return 0;
    std::fclose(f);
    return 1;
  }
  return 0;
}

int cleanup_agent_objects(const char* agent_dir, const char* storage_dir, Q_NODE** list) {
  remove_all_dir(agent_dir);
  while (auto* obj = static_cast<obj_t*>(remove_Q(list, Q_HEAD))) {
    // The copy adds a closing zero, so a field filled to its full length is still a proper string.
    char name[OBJ_NAME_LEN + 1];
    std::memcpy(name, obj->name, OBJ_NAME_LEN);
    name[OBJ_NAME_LEN] = '\0';
    // A return of 0 from match_pattern means the name matches.
    if (match_pattern(name, "*stsys*") == 0) {
      char path[OBJ_PATH_LEN + 1];
      std::memcpy(path, obj->path, OBJ_PATH_LEN);
      path[OBJ_PATH_LEN] = '\0';
      ::unlink(path);
    }
    // Matching or not, the object is freed, and only after its path has been used.
    free_obj(obj);
  }
  if (is_empty_dir(storage_dir)) remove_dir(storage_dir);
  if (is_empty_dir(agent_dir)) remove_dir(agent_dir);
  return 0;
}
