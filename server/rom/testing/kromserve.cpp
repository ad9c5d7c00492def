// kromserve: a stand-in of the health driver's ROM and data-table nodes for
// end-to-end tests of the agents that read ROM environment variables, until
// the driver serves them itself.
//
//   kromserve [NAME=HEX ...]
//
// Under the system root (TORVEX_ROOT) it serves /dev/vqxhealth/krom (the ROM
// environment variables, read and written with D8A4h/D8A5h, starting with the
// ones given) and /dev/vqxhealth/kdt (DT_QUERY: the record of type T is the
// hex bytes of the file /var/lib/kromserve/dt<T>, read on every query; no
// file, no record). After every ROM request the variables are written to
// /var/lib/kromserve/nvram, one "NAME HEX..." line each. Runs until SIGTERM
// or SIGINT.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/root.h"
#include "server/rom/testing/krom_standin.h"

namespace {

using torvex::devserve::File;

std::vector<unsigned char> hex_bytes(const std::string& text) {
  std::vector<unsigned char> out;
  std::istringstream in(text);
  std::string word;
  while (in >> word) {
    for (std::size_t i = 0; i + 1 < word.size() + 1; i += 2)
      out.push_back(static_cast<unsigned char>(std::strtoul(word.substr(i, 2).c_str(), nullptr, 16)));
  }
  return out;
}

class Rom : public torvex::testing::KromStandin {
 public:
  long ioctl(File& file, unsigned long cmd, std::uint64_t arg) override {
    const long r = KromStandin::ioctl(file, cmd, arg);
    std::ostringstream out;
    for (const auto& [name, value] : all()) {
      out << name;
      char b[4];
      for (unsigned char c : value) {
        std::snprintf(b, sizeof b, " %02x", c);
        out << b;
      }
      out << "\n";
    }
    const std::string path = torvex::root_path("/var/lib/kromserve/nvram");
    std::ofstream(path + ".tmp") << out.str();
    std::rename((path + ".tmp").c_str(), path.c_str());
    return r;
  }
};

class DataTable : public torvex::devserve::NodeHandler {
 public:
  long ioctl(File& file, unsigned long cmd, std::uint64_t arg) override {
    if (cmd != DT_QUERY) return -ENOTTY;
    DT_IOCTL q;
    if (file.copy_from_user(&q, arg, sizeof q) != 0) return -EFAULT;
    std::ifstream in(torvex::root_path("/var/lib/kromserve/dt" + std::to_string(q.hdr.DT_Type)));
    if (!in) return -EPERM;
    std::stringstream text;
    text << in.rdbuf();
    const auto bytes = hex_bytes(text.str());
    if (q.hdr.size > bytes.size()) return -EPERM;
    return file.copy_to_user(q.pData, bytes.data(), q.hdr.size) != 0 ? -EFAULT : 0;
  }
};

volatile sig_atomic_t stop = 0;
void on_signal(int) { stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::create_directories(torvex::root_path("/var/lib/kromserve"));
  auto rom = std::make_shared<Rom>();
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const auto eq = a.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "kromserve: NAME=HEX wanted, got %s\n", argv[i]);
      return 2;
    }
    rom->set(a.substr(0, eq), hex_bytes(a.substr(eq + 1)));
  }
  torvex::devserve::NodeServer server;
  server.add_node(VQXHEALTH_KROM, rom, {.root_only = true});
  server.add_node(VQXHEALTH_KDT, std::make_shared<DataTable>(), {.root_only = true});
  signal(SIGTERM, on_signal);
  signal(SIGINT, on_signal);
  server.start();
  while (!stop) pause();
  return 0;
}
