// agentxbench: an AgentX sub-agent serving one read-only INTEGER scalar, the
// same kind of object as the road's, to compare the road's GET with what the
// machine's SNMP daemon offers for an object served by another process (not
// a test; see run_bench.sh); with a group root and a count, as many INTEGER
// scalars more below it (ROOT.1.0 .. ROOT.COUNT.0) for a walk.
//
//   agentxbench AGENTX-SOCKET OID [GROUP-ROOT COUNT]
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
long g_value = 42;
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 5) {
    std::fprintf(stderr, "usage: %s agentx-socket oid [group-root count]\n", argv[0]);
    return 2;
  }
  snmp_enable_stderrlog();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, argv[1]);
  setenv("MIBS", "", 1);
  init_agent("agentxbench");
  oid name[MAX_OID_LEN];
  size_t len = MAX_OID_LEN;
  if (!read_objid(argv[2], name, &len) || len < 2 || name[len - 1] != 0) {
    std::fprintf(stderr, "bad scalar OID %s (it ends in .0)\n", argv[2]);
    return 2;
  }
  netsnmp_register_read_only_long_instance("agentxbench", name, len, &g_value, nullptr);
  static std::vector<long> group;
  if (argc == 5) {
    oid root[MAX_OID_LEN];
    size_t rlen = MAX_OID_LEN;
    const long count = std::atol(argv[4]);
    if (!read_objid(argv[3], root, &rlen) || rlen + 2 > MAX_OID_LEN || count < 1 || count > 10000) {
      std::fprintf(stderr, "bad group %s %s\n", argv[3], argv[4]);
      return 2;
    }
    group.resize(static_cast<size_t>(count));
    for (long k = 0; k < count; ++k) {
      group[static_cast<size_t>(k)] = k;
      root[rlen] = static_cast<oid>(k + 1);
      root[rlen + 1] = 0;
      netsnmp_register_read_only_long_instance("agentxbench", root, rlen + 2, &group[static_cast<size_t>(k)], nullptr);
    }
  }
  init_snmp("agentxbench");
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  while (!g_stop) agent_check_and_process(1);
  snmp_shutdown("agentxbench");
  return 0;
}
