// Registry object files: whatever bytes lie in a registry file, get_obj and
// the code that reads a record it returned (print_obj, get_item_num, the
// peer's item conversion) must stay inside the record.
#include <cstring>
#include <string>

#include "framework/obj.h"
#include "fuzz/fuzz_common.h"
#include "peer/mibdb.h"

using torvex::fuzz::scratch_dir;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = scratch_dir() + "/object";
  static FILE* sink = std::fopen("/dev/null", "w");
  torvex::fuzz::write_file(path, data, size);

  obj_t* rec = get_obj(path.c_str());
  if (rec == nullptr) return 0;
  // A record handed out is whole: its sizes agree and it came from the file.
  FUZZ_CHECK(rec->nbytes >= OBJ_HDR_SIZE && rec->nbytes <= size);
  FUZZ_CHECK(rec->nbytes == OBJ_HDR_SIZE + INFO_SIZE * rec->item_count + rec->data_size);

  print_obj(sink, rec, 1);
  for (unsigned i = 0; i < rec->item_count; ++i) {
    char name[INFO_NAME_LEN + 1];
    std::memcpy(name, rec->info()[i].name, INFO_NAME_LEN);
    name[INFO_NAME_LEN] = '\0';
    const int at = get_item_num(name, rec);
    // The first item of that name (names need not be unique).
    FUZZ_CHECK(at >= 0 && static_cast<unsigned>(at) <= i);
    (void)torvex::peer::vqx_mib_get(rec, static_cast<int>(i));
  }
  (void)get_index_num(rec->name);
  free_obj(rec);
  return 0;
}
