// zagobjgen: writes the X-socket master's object list from the peer managers'
// compiled MIB tables, so that the objects snmpd registers and the objects the
// peers answer never disagree.
//
//   zagobjgen [-w NAME:TYPE]... [PACKAGE...]
//
// For each package (foundation, server, storage, and nic, the NIC agent's
// subtree 18; all four when none is given) writes
// /opt/torvex/objects/<package>.objects under the system root
// (TORVEX_ROOT), one line per MIB object: its OID below 1.3.6.1.4.1.232, a
// type word and an access word; then /opt/torvex/zagobjects.conf listing
// those files.  Objects named with -w are registered read-write with the given
// type word (INTEGER, STRING, OCTET, OID, IPADDRESS, COUNTER, GAUGE); the
// others read-only INTEGER (the master takes the answer's type from the peer's
// reply).  The revision and condition objects of every branch of the package
// (<branch>.1.1 to .1.3, which the peer answers from its package table) are
// listed too.  Exit status 0, or 1 with a message.
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "framework/package.h"
#include "nic/nic_vars.h"
#include "peer/tables.h"
#include "platform/root.h"

namespace {

const char* const kEnterprise = "1.3.6.1.4.1.232.";

// Items the collector agents let a station SET (read-write in their tables).
const std::map<std::string, std::string> kWritable = {
    {"vqxDaCntlrBlinkTime", "COUNTER"},
    {"vqxDaLogDrvBlinkTime", "COUNTER"},
    {"vqxDaPhyDrvBlinkTime", "COUNTER"},
    {"vqxFcaCntlrBlinkTime", "COUNTER"},
    {"vqxFcaLogDrvBlinkTime", "COUNTER"},
    {"vqxFcaPhyDrvBlinkTime", "COUNTER"},
    // standard equipment
    {"vqxSeOsCommonPollFreq", "INTEGER"},
    {"vqxSiReboot", "INTEGER"},
    {"vqxSiFormFactor", "INTEGER"},
    {"vqxSiOsCommonPollFreq", "INTEGER"},
    {"vqxSiRackServerShutdownRole", "INTEGER"},
    {"vqxSiRackServerMasterName", "STRING"},
    {"vqxSiRebootFlags", "INTEGER"},
    // management board
    {"vqxSm2OsCommonPollFreq", "INTEGER"},
    {"vqxSm2CntlrBatteryEnabled", "INTEGER"},
    {"vqxSm2CntlrAlertStatus", "INTEGER"},
    {"vqxSm2CntlrPendingAlerts", "INTEGER"},
    {"vqxSm2CntlrColdReboot", "INTEGER"},
    {"vqxSm2CntlrAction", "INTEGER"},
    {"vqxSm2CntlrSystemId", "STRING"},
    {"vqxSm2EventTotalEntries", "INTEGER"},
    // rack
    {"vqxRackOsCommonPollFreq", "INTEGER"},
    // health
    {"vqxHeOsCommonPollFreq", "INTEGER"},
    {"vqxHeAsrStatus", "INTEGER"},
    {"vqxHeAsrReset", "INTEGER"},
    {"vqxHeAsrReboot", "INTEGER"},
    {"vqxHeAsrRebootCount", "INTEGER"},
    {"vqxHeAsrPagerStatus", "INTEGER"},
    {"vqxHeAsrPagerNumber", "STRING"},
    {"vqxHeAsrCommPort", "INTEGER"},
    {"vqxHeAsrPagerMessage", "STRING"},
    {"vqxHeAsrDialInStatus", "INTEGER"},
    {"vqxHeAsrDialOutStatus", "INTEGER"},
    {"vqxHeAsrDialOutNumber", "STRING"},
    {"vqxHeAsrNetworkAccessStatus", "INTEGER"},
    {"vqxHePostMsgEv", "STRING"},
    {"vqxHeCriticalErrorStatus", "INTEGER"},
    {"vqxHeCorrMemErrCount", "INTEGER"},
    {"vqxHeEventLogEntrySeverity", "INTEGER"},
    {"vqxHeThermalDegradedAction", "INTEGER"},
    {"vqxHeMgmtUID", "INTEGER"},
};

bool valid_type(const std::string& t) {
  for (const char* w : {"INTEGER", "STRING", "OCTET", "OID", "IPADDRESS", "COUNTER", "GAUGE", "BOOLEAN"})
    if (t == w) return true;
  return false;
}

bool write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> writable = kWritable;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "-w" && i + 1 < argc) {
      std::string v = argv[++i];
      auto c = v.find(':');
      if (c == std::string::npos || !valid_type(v.substr(c + 1))) {
        std::fprintf(stderr, "zagobjgen: -w wants NAME:TYPE, got %s\n", v.c_str());
        return 1;
      }
      writable[v.substr(0, c)] = v.substr(c + 1);
    } else if (torvex::peer::tables_for(a) || a == "nic") {
      words.push_back(a);
    } else {
      std::fprintf(stderr, "usage: zagobjgen [-w NAME:TYPE]... [foundation|server|storage|nic]...\n");
      return 1;
    }
  }
  if (words.empty()) words = {"foundation", "server", "storage", "nic"};

  std::string dir = torvex::root_path("/opt/torvex/objects");
  mkdir(torvex::root_path("/opt").c_str(), 0755);
  mkdir(torvex::root_path("/opt/torvex").c_str(), 0755);
  mkdir(dir.c_str(), 0755);
  std::string list;
  for (const auto& w : words) {
    std::string text;
    if (w == "nic") {
      // The NIC agent's own rows: its poll frequency is the one it lets a station set.
      for (const nic::NicVariable& v : nic::kNicVariables) {
        text += "18";
        for (std::size_t k = 0; k < v.name_length; ++k) text += "." + std::to_string(v.name[k]);
        text += v.access == nic::kReadWrite ? " INTEGER READWRITE\n" : " INTEGER READONLY\n";
      }
      std::string file = "/opt/torvex/objects/nic.objects";
      if (!write_file(torvex::root_path(file), text)) {
        std::fprintf(stderr, "zagobjgen: cannot write %s\n", torvex::root_path(file).c_str());
        return 1;
      }
      list += file + "\n";
      continue;
    }
    const auto* t = torvex::peer::tables_for(w);
    for (std::size_t i = 0; i < t->count; ++i) {
      const auto& r = t->rows[i];
      const char* below = r.dot + std::strlen(kEnterprise);
      auto it = writable.find(r.name);
      text += below;
      text += it != writable.end() ? " " + it->second + " READWRITE\n" : " INTEGER READONLY\n";
    }
    // The revision and condition objects the peer answers from the package
    // table under each branch (branch 9 has none).
    const package_t& pkg = w == "foundation" ? package_foundation : w == "server" ? package_server : package_storage;
    for (int i = 0; pkg.branches[i]; ++i)
      if (pkg.branches[i] != 9)
        for (int k = 1; k <= 3; ++k) text += std::to_string(pkg.branches[i]) + ".1." + std::to_string(k) + " INTEGER READONLY\n";
    std::string file = "/opt/torvex/objects/" + w + ".objects";
    if (!write_file(torvex::root_path(file), text)) {
      std::fprintf(stderr, "zagobjgen: cannot write %s\n", torvex::root_path(file).c_str());
      return 1;
    }
    list += file + "\n";
  }
  if (!write_file(torvex::root_path("/opt/torvex/zagobjects.conf"), list)) {
    std::fprintf(stderr, "zagobjgen: cannot write %s\n", torvex::root_path("/opt/torvex/zagobjects.conf").c_str());
    return 1;
  }
  return 0;
}
