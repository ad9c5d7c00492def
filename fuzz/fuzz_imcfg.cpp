// vqximcfg.fil, the information manager's plug-in list, as each class reads it.
#include <sstream>
#include <string>

#include "InfoMgr/hwclass.h"
#include "fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t total = 0;
  for (IM_DWORD cls = 1; cls <= 5; ++cls) {
    std::istringstream in(text);
    const auto names = imgr::CHWClass::PluginNames(in, cls);
    if (cls == 5) FUZZ_CHECK(names.empty());
    for (const std::string& name : names) {
      // A name is the start of a line naming a library, cut at the first
      // comma or blank: never more than a line, never a separator inside.
      FUZZ_CHECK(name.find_first_of(", \t\r\n") == std::string::npos);
      FUZZ_CHECK(name.empty() || text.find(name) != std::string::npos);
      FUZZ_CHECK(name.size() <= size);
      std::string why;
      if (name.empty() || name[0] != '/') FUZZ_CHECK(!imgr::CHWClass::Trusted(name, &why));
    }
    total += names.size();
  }
  FUZZ_CHECK(total <= size);
  return 0;
}
