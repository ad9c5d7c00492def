// fuzz_deploy_seedgen <corpus dir>: writes the seed corpora of the deployment
// agent's fuzz targets with the project's own writers: the simulated server's
// laid-out system files and tool outputs, INI files as IniFile writes them,
// and the server-prepared configuration fixture of the tests.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "deploy/clientss.h"
#include "deploy/inifile.h"
#include "deploy/runner.h"
#include "deploy/keys.h"
#include "fuzz/fuzz_common.h"
#include "sim/simulator.h"

namespace {

// The corpus directory from the command line; main sets it before the first put, which builds each
// path from it.
std::string g_out;

// Writes one seed to <corpus>/<target>/<name>, replacing a file already there. The mkdir result is
// ignored because the directory exists from the second seed of a target on; a directory that can't
// be made shows up in write_file, which aborts.
void put(const std::string& target, const std::string& name, const std::string& s) {
  const std::string dir = g_out + "/" + target;
  mkdir(dir.c_str(), 0755);
  torvex::fuzz::write_file(dir + "/" + name, s);
}

// A file that can't be opened gives an empty string and no error, so a wrong path here yields a
// seed with an empty part instead of a failed run.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Typed setters leave the spelling of booleans and numbers to IniFile, while SyncTimeWithServer
// goes in as a string and so keeps its "Yes".
std::string conf_text() {
  torvex::deploy::IniFile ini;
  ini.SetBoolValue("General", "DebugTrace", false);
  ini.SetStringValue("General", "SyncTimeWithServer", "Yes");
  ini.SetBoolValue("General", "GetSmbios", true);
  ini.SetBoolValue("Transport", "UseMCast", true);
  ini.SetStringValue("Transport", "ServerName", "deploy1");
  ini.SetIntegerValue("Transport", "MCastTTL", 32);
  ini.SetStringValue("Transport", "MCastPort", "402");
  ini.SetStringValue("Transport", "MCastAddr", "225.1.2.3");
  ini.SetStringValue("Transport", "TCPAddr", "192.168.1.5");
  ini.SetStringValue("Transport", "TCPPort", "402");
  ini.SetStringValue("Transport", "NicEntry", "eth0");
  ini.SetBoolValue("Account", "EncryptSessions", true);
  return ini.Object().Flatten();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 2;
  }
  g_out = argv[1];
  mkdir(g_out.c_str(), 0755);
  const std::string root = torvex::fuzz::scratch_dir() + "/root";
  mkdir(root.c_str(), 0755);
  // Set before the simulator is built, because the system files are read back below from this same
  // root. The tree lies in the scratch directory and goes away at exit; the corpus stays.
  setenv("TORVEX_ROOT", root.c_str(), 1);
  torvex::sim::Simulator sim(torvex::sim::Profile::load(TORVEX_SIM_PROFILES "/default.profile"), {"pci", "host"});
  sim.layout();
  const std::string data = root + "/usr/share/torvexsim";

  const std::string cfg = slurp(TORVEX_DEPLOY_FIXTURES "/vclient.cfg");
  // Unlike the text of conf_text, these keys stand under no section and TCPAddr has no value.
  const std::string inp = "ConsoleName=deploy1\nTTL=12\nMCastPort=402\nMCastAddr=225.1.2.3\nTCPAddr=\nTCPPort=0\n";
  const std::string conf = conf_text();
  put("fuzz_deploy_ini", "vclient-cfg", cfg);
  put("fuzz_deploy_ini", "rivagent-conf", conf);
  put("fuzz_deploy_ini", "vclient-inp", inp);

  // The leading byte is a selector. Zero needs std::string(1, '\0'), since a "\0" literal would be
  // added as an empty C string; 1 and 2 can be plain literals.
  put("fuzz_deploy_sysfiles", "ifcfg", std::string(1, '\0') + slurp(root + "/etc/sysconfig/network-scripts/ifcfg-eth0"));
  put("fuzz_deploy_sysfiles", "network", std::string(1, '\0') + slurp(root + "/etc/sysconfig/network"));
  put("fuzz_deploy_sysfiles", "resolv", "\x01" + slurp(root + "/etc/resolv.conf"));
  put("fuzz_deploy_sysfiles", "hosts", "\x02" + slurp(root + "/etc/hosts"));

  // The same marker split_parts cuts at. That function leaves the marker's first newline on the
  // part before it, so a text already ending in a newline gains a blank line.
  const std::string sep = "\n====\n";
  put("fuzz_deploy_tools", "shipped",
      slurp(data + "/host/ifconfig.txt") + sep + slurp(data + "/host/route.txt") + sep + slurp(data + "/lspci-plain.txt"));

  // The secure session: a session-key text, an enciphered message and a
  // file block (from a sending session keyed like the target's), a key file.
  {
    using namespace torvex::deploy;
    CClientSecureSession sender(true, SS_RC4);
    CString key, cipher;
    // The session message is fetched before anything is enciphered. FUZZ_CHECK aborts on failure,
    // so no seed is written from a failed step.
    FUZZ_CHECK(sender.GetSessionMessage(key));
    FUZZ_CHECK(sender.Encrypt(CString("Request=GetInventory\n"), cipher));
    put("fuzz_deploy_textforms", "session-key", key.c_str());
    put("fuzz_deploy_textforms", "message", cipher.c_str());
    put("fuzz_deploy_session", "message", std::string(1, '\0') + cipher.c_str());
    put("fuzz_deploy_session", "session-key", "\x02" + std::string(key.c_str()));
    CClientSecureSession file_sender(false, SS_RC4);
    CString file_key;
    FUZZ_CHECK(file_sender.GetSessionMessage(file_key));
    const std::string block = "#!/bin/sh\necho pushed\n";
    // The output has the block's own size, 22 bytes, and goes into the seed by length, so NUL
    // bytes in it survive, unlike the c_str() texts above.
    std::string out(block.size(), '\0');
    unsigned len = static_cast<unsigned>(out.size());
    FUZZ_CHECK(file_sender.BinaryEncrypt(reinterpret_cast<const std::uint8_t*>(block.data()),
                                         static_cast<unsigned>(block.size()),
                                         reinterpret_cast<std::uint8_t*>(out.data()), &len));
    put("fuzz_deploy_session", "file-block", "\x01" + out);
    put("fuzz_deploy_keyfile", "builtin", format_key_file(builtin_keys()));
  }

  // The inventory's sources on the laid-out machine (the stand-ins run).
  {
    using torvex::deploy::tools;
    auto run = [](const std::string& tool, const std::vector<std::string>& args) {
      std::string t;
      for (const auto& l : tools().run(tool, args, 1 << 20).lines) t += l + "\n";
      return t;
    };
    const std::string sep = "\n====\n";
    // Selector byte, then three parts with both markers even where a part is empty. Cut by
    // split_parts, an empty middle part comes back as a single newline and an empty last part as
    // nothing.
    auto seed = [&](char which, const std::string& a, const std::string& b, const std::string& c) {
      return std::string(1, which) + a + sep + b + sep + c;
    };
    put("fuzz_deploy_inventory", "df",
        seed(0, run("df", {}), slurp(data + "/host/hdparm-hda.txt"), slurp(root + "/etc/fstab")));
    put("fuzz_deploy_inventory", "rpm",
        seed(1, run("rpm", {"-qa", "--qf", "%{NAME}\\t%{SUMMARY}\\n"}),
             run("rpm", {"-q", "tellano-rivagent",
                         "--queryformat=Version:%{VERSION}\nBuild:%{RELEASE}\nArchitecture:%{ARCH}\nName:%{NAME}\n"}),
             ""));
    put("fuzz_deploy_inventory", "services", seed(2, run("chkconfig", {"--list"}), run("ps", {"-e"}), ""));
    put("fuzz_deploy_inventory", "proc", seed(3, slurp(root + "/proc/cpuinfo"), slurp(root + "/proc/meminfo"), ""));
    put("fuzz_deploy_inventory", "modules", seed(4, "vqxrid                  32768   0\n", "", ""));
    put("fuzz_deploy_inventory", "usb",
        seed(5, slurp(root + "/proc/bus/usb/devices"), slurp(root + "/usr/share/usb.ids"), ""));
    put("fuzz_deploy_inventory", "pci",
        seed(6, slurp(root + "/proc/bus/pci/00/02.0"), slurp(root + "/usr/share/pci.ids"), ""));
    std::string status(100, '\0');
    status[16] = 5, status[17] = 1, status[18] = 0x45, status[19] = 0x7A;
    // Twelve characters replace twelve bytes, at 34 to 45, so the record stays 100 bytes long.
    status.replace(34, 12, "TVXSIM000001");
    put("fuzz_deploy_inventory", "board-status", seed(7, status, "", ""));
  }
  {
    // An SMBIOS image: the area's first half (empty) and a table of types 0 and 1.
    std::string table;
    // Appends one structure to the table. Byte 1 of the formatted part is overwritten with its
    // length, so callers leave it 0 and must pass at least two bytes. Each string ends in a NUL
    // and one more closes the set; without strings two NULs are needed. Type 0 below has 6 + 12 =
    // 18 formatted bytes and 7 + 4 + 1 of strings, 30 in all.
    auto structure = [&](std::string formatted, const std::vector<std::string>& strings) {
      std::string s = formatted;
      s[1] = static_cast<char>(formatted.size());
      for (const auto& t : strings) s += t + std::string(1, '\0');
      s += std::string(strings.empty() ? 2 : 1, '\0');
      table += s;
    };
    // The explicit lengths 6 and 8 keep the NULs inside the literals. String numbers count from 1
    // in the order of the list, and 0 means no string.
    structure(std::string("\x00\x00\x00\x00\x01\x02", 6) + std::string(12, '\0'), {"Torvex", "P24"});
    structure(std::string("\x01\x00\x01\x00\x01\x02\x00\x03", 8) + std::string(19, '\x11'),
              {"Torvex", "Stalwyne W5", "SN1"});
    // As long as the table, 30 + 51 = 81 bytes, so the table begins exactly at the middle of the
    // 162-byte image.
    std::string image(table.size(), '\0');
    image[0] = 2;  // structure count
    put("fuzz_deploy_smbios", "types-0-1", image + table);
  }

  // The selector is taken modulo 3 by fuzz_deploy_conf: 0 rivagent.conf, 1 vclient.cfg, 2
  // vclient.inp. The rest is the file's text.
  put("fuzz_deploy_conf", "rivagent-conf", std::string(1, '\0') + conf);
  put("fuzz_deploy_conf", "vclient-cfg", "\x01" + cfg);
  put("fuzz_deploy_conf", "vclient-inp", "\x02" + inp);
  return 0;
}
