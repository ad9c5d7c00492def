// /opt/torvex/zag.conf as the programs read it (framework/zagconf.h), and the
// peer's uses of it: the trap e-mail commands and the X-socket base port.
#include <cctype>
#include <string>

#include "framework/zagconf.h"
#include "fuzz/fuzz_common.h"
#include "peer/trap.h"
#include "peer/xsockclient.h"

// Writes the input to one scratch file, overwritten on each run, and passes its path in turn to
// the readers of the commands, the base port and the general key/value entries.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string path = torvex::fuzz::scratch_dir() + "/zag.conf";
  torvex::fuzz::write_file(path, data, size);

  for (const auto& cmd : torvex::peer::read_zag_conf(path)) {
    FUZZ_CHECK(!cmd.empty() && !std::isspace(static_cast<unsigned char>(cmd[0])));
    FUZZ_CHECK(cmd.find('\n') == std::string::npos);
  }
  // The base must leave room for 22 ports above it, so 65513 is the highest that passes.
  const int base = torvex::peer::read_xsocket_base(path, 22);
  FUZZ_CHECK(base >= 1 && base + 22 <= 65535);
  const torvex::ZagConf conf = torvex::read_zag_conf_file(path);
  for (const auto& [key, value] : conf.entries) {
    FUZZ_CHECK(!key.empty() && key[0] != '#');
    for (char c : key) FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(c)));
    FUZZ_CHECK(value.find('\n') == std::string::npos);
    // An empty value is allowed, but front() and back() are undefined on an empty string, so it
    // has to leave the loop body before them.
    if (value.empty()) continue;
    FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(value.front())));
    FUZZ_CHECK(!std::isspace(static_cast<unsigned char>(value.back())));
  }
  return 0;
}
