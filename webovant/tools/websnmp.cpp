// websnmp: drives the web agent's SNMP session from the command line (tests).
//   websnmp [-t tenths] [-r retries] get OID | walk OID | set OID TEXT | column OID
// The target and community are the web agent's own: zag.conf zagSnmpAgent (or
// 127.0.0.1) and the local daemon's community.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "peer/snmpclient.h"
#include "webovant/DataAcquisition.h"
#include "webovant/Errors.h"
#include "webovant/UnixDef.h"

using namespace webovant;

// Skips one leading dot, so ".1.3.6" and "1.3.6" both give 1, 3, 6. For the last part find()
// returns npos, and substr() cuts the oversized count at the end of the text. A part without
// digits becomes 0.
static std::vector<uint32_t> ParseOid(const std::string& text) {
  std::vector<uint32_t> oid;
  size_t i = text[0] == '.' ? 1 : 0;
  while (i < text.size()) {
    size_t dot = text.find('.', i);
    oid.push_back(static_cast<uint32_t>(std::strtoul(text.substr(i, dot - i).c_str(), nullptr, 10)));
    if (dot == std::string::npos) break;
    i = dot + 1;
  }
  return oid;
}

int main(int argc, char** argv) {
  // The timeout counts tenths of a second, so 12 is 1.2 seconds.
  int timeout = 12, retries = 3, c;
  while ((c = getopt(argc, argv, "t:r:")) != -1) {
    if (c == 't') timeout = std::atoi(optarg);
    else if (c == 'r') retries = std::atoi(optarg);
    else return 2;
  }
  if (argc - optind < 2) {
    fprintf(stderr, "usage: websnmp [-t tenths] [-r retries] get|walk|set|column OID [TEXT]\n");
    return 2;
  }
  std::string verb = argv[optind];
  std::vector<uint32_t> oid = ParseOid(argv[optind + 1]);
  torvex::peer::snmp::init_snmp_appname("websnmp");
  std::string community;
  bool rw = false;
  if (!LocalCommunity(community, &rw)) {
    fprintf(stderr, "no community\n");
    return 1;
  }
  try {
    SNMPSession session(LocalSnmpTarget(), community, timeout, retries);
    // The other verbs are handed the session, but Acquire() below takes none, so it is made the
    // current one first.
    SetCurrentSession(&session);
    // Prints what the session holds, not the options as they were given.
    printf("timeout=%d retries=%d\n", session.Timeout(), session.Retries());
    if (verb == "get") {
      SNMPVariable v(oid);
      // A failed request still ends with exit status 0; the caller has to read ok and status from
      // the output.
      bool ok = v.Get(session);
      printf("ok=%d status=%d type=%d value=%s\n", ok, v.errorStatus, v.rec.type, v.ValueText().c_str());
    } else if (verb == "walk") {
      SNMPVariable v(oid);
      while (v.GetNext(session)) printf("%s=%s\n", v.InstanceText().c_str(), v.ValueText().c_str());
      // The loop ends when GetNext() returns false, and the status printed here tells how it
      // ended.
      printf("end status=%d\n", v.errorStatus);
    } else if (verb == "set" && argc - optind >= 3) {
      SNMPVariable v(oid);
      bool ok = v.Set(session, argv[optind + 2]);
      printf("ok=%d status=%d value=%s\n", ok, v.errorStatus, v.ValueText().c_str());
    } else if (verb == "column" && oid.size() > 1) {
      // Needs two numbers at least, as the last one is the column and the rest the entry:
      // 1.3.6.1.2.1.1.9.1.2 is column 2 of 1.3.6.1.2.1.1.9.1. The group is declared before the
      // column, which keeps its address.
      DataGroup group{"Default", "", 1, 1};
      MIBMgmtDataTable column(oid.back(), std::vector<uint32_t>(oid.begin(), oid.end() - 1), &group);
      column.Acquire();
      for (int r = 0; r < column.RowCount(); r++)
        printf("%s=%s\n", column.InstanceAt(r).c_str(), column.values[static_cast<size_t>(r)].c_str());
    } else {
      // An unknown verb, set without a text or a column OID of one number ends here, after the
      // timeout line is printed.
      return 2;
    }
  } catch (const std::exception& e) {
    printf("error: %s\n", e.what());
    return 1;
  }
  fflush(stdout);
  return 0;
}
