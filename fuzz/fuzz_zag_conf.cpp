// /opt/torvex/zag.conf as the peer reads it: the trap e-mail commands, the
// X-socket base port and the single-value keys.
#include <cctype>
#include <string>

#include "fuzz/fuzz_common.h"
#include "peer/trap.h"
#include "peer/xsockclient.h"
#include "peer/zagconf.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = torvex::fuzz::scratch_dir() + "/zag.conf";
  torvex::fuzz::write_file(path, data, size);

  for (const auto& cmd : torvex::peer::read_zag_conf(path)) {
    FUZZ_CHECK(!cmd.empty() && !std::isspace(static_cast<unsigned char>(cmd[0])));
    FUZZ_CHECK(cmd.find('\n') == std::string::npos);
  }
  const int base = torvex::peer::read_xsocket_base(path);
  FUZZ_CHECK(base >= 1 && base <= 65535);
  for (const char* key : {"zagSnmpdUser", "trapemail"}) {
    if (auto v = torvex::peer::zag_conf_value(path, key)) {
      if (v->empty()) continue;
      FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(v->front())));
      FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(v->back())));
    }
  }
  return 0;
}
