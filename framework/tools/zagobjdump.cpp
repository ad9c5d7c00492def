// zagobjdump: prints registry object files in the debug dump form (the
// record's title line and one line per item).
//
//   zagobjdump FILE...
//
// Exit status 0 when every file was read, 1 otherwise (an unreadable, short
// or corrupt file gets a message on standard error).
#include <cstdio>
#include <string>

#include "framework/lib.h"
#include "framework/lib_internal.h"
#include "framework/obj.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
    return 2;
  }
  agentlog_init(argv[0]);
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    obj_t* obj = get_obj(argv[i]);
    if (obj == nullptr) {
      std::fprintf(stderr, "%s: cannot read registry object %s\n", argv[0], argv[i]);
      status = 1;
      continue;
    }
    std::string text = torvex::fw::obj_title(obj);
    for (unsigned k = 0; k < obj->item_count; ++k) text += torvex::fw::obj_item_line(obj, k);
    std::fputs(text.c_str(), stdout);
    free_obj(obj);
  }
  return status;
}
