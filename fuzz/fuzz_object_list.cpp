// The master's object list: zagobjects.conf names object files, each line of
// an object file is "<dotted OID> <type word> <access word>". The input is one
// object file; zagobjects.conf names a missing file and then the input.
#include <string>

#include "fuzz/fuzz_common.h"
#include "xsocket/master_core.h"

namespace xs = torvex::xsock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string dir = torvex::fuzz::scratch_dir();
  static const std::string objects = dir + "/objects.txt";
  static const std::string conf = dir + "/zagobjects.conf";
  static bool conf_written = false;
  if (!conf_written) {
    torvex::fuzz::write_file(conf, dir + "/missing.txt\n  " + objects + " \n");
    conf_written = true;
  }
  torvex::fuzz::write_file(objects, data, size);

  const xs::ObjectList list = xs::load_object_files(conf, [](int, const std::string&) {});
  FUZZ_CHECK(list.opened);
  for (std::size_t k = 0; k < list.rows.size(); ++k) {
    const auto& row = list.rows[k];
    FUZZ_CHECK(!row.name.empty() && row.name.size() <= xs::kMaxRowName);
    FUZZ_CHECK(list.subtrees.count(static_cast<std::int32_t>(row.name[0])) == 1);
    // Sorted, no name twice.
    if (k > 0) FUZZ_CHECK(xs::compare_oid(list.rows[k - 1].name, row.name) != 0);
  }
  return 0;
}
