// The standard-equipment agent's text files: the board-id database (every
// look-up kind) and the appliance file. The input is either file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_common.h"
#include "server/agents/zagstdeqd/stdeq_appliance.h"
#include "server/agents/zagstdeqd/stdeq_boardid.h"

using namespace zagstdeqd;

// Writes the input as the database file, runs the look-ups on a fresh BoardIdDb so that no parsed
// state carries over, then parses the same bytes as the appliance file. The scratch root is set up
// once, before the first look-up.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::string root = [] {
    const std::string dir = torvex::fuzz::scratch_dir();
    std::filesystem::create_directories(dir + "/etc");
    setenv("TORVEX_ROOT", dir.c_str(), 1);
    return dir;
  }();
  torvex::fuzz::write_file(root + "/etc/db.txt", data, size);
  BoardIdDb db("zagstdeqd", [](const std::string&) {});
  db.set_path("/etc/db.txt");
  int found = 0;
  FUZZ_CHECK(db.name("BOARD", "vqx0501", &found).size() <= 191);
  FUZZ_CHECK(db.name("PCIBOARD", "1AF4A0F7", &found).size() <= 191);
  FUZZ_CHECK(db.machine_name("VQX0501", "VQX0502").size() <= 191);
  char out[80];
  // A length below the buffer size proves the terminator fits. The next call is told 10, so it may
  // return at most 9 characters although out holds 80.
  if (db.pciclass(out, sizeof out, "01", "80", "00") == 0) FUZZ_CHECK(std::string(out).size() < sizeof out);
  if (db.pcispecial("8086122d", out, 10) == 0) FUZZ_CHECK(std::string(out).size() < 10);
  db.pcidevice_board_name("1AF4A0F7", nullptr, out, sizeof out);
  db.lookup("MACHINE", "EISA", "", "");

  auto info = parse_appliance(std::string(reinterpret_cast<const char*>(data), size), [](const std::string&) {});
  // A complete result must at least have a product name.
  if (info.complete()) FUZZ_CHECK(info.value("ProductName").has_value());
  return 0;
}
