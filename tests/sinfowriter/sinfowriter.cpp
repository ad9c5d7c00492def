// sinfowriter SYSTEM_ID: writes the standard-equipment agent's "sinfo" object
// (/var/spool/torvex/server/registry/stdeq/sinfo under the system root) with
// the framework's writer, for tests of its readers. Its last item, as in the
// agent's object, is vqxSiServerSystemId (9 bytes).
#include <cstdio>
#include <cstring>
#include <string>

#include "framework/lib.h"
#include "framework/obj.h"

int main(int argc, char** argv) {
  if (argc != 2 || std::strlen(argv[1]) > 8) {
    std::fprintf(stderr, "usage: sinfowriter SYSTEM_ID (at most 8 characters)\n");
    return 2;
  }
  const MIB_INFO rows[] = {
      {"vqxSiServerSerialNumber", 40, ITEM_STRING},
      {"vqxSiServerSystemId", 9, ITEM_STRING},
  };
  const std::string path = std::string(registry_root_path()) + "/stdeq/sinfo";
  obj_t* obj = create_obj_from_rows(nullptr, 1, path.c_str(), 0, rows, 2);
  if (obj == nullptr) return 1;
  obj_set_text(obj, 0, "TX6400-0001", 11);
  obj_set_text(obj, 1, argv[1], std::strlen(argv[1]));
  const int r = log_data(obj);
  free_obj(obj);
  return r == 0 ? 0 : 1;
}
