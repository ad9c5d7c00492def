// xsocketagentx: the X-socket master as an AgentX sub-agent, for a machine
// whose SNMP daemon cannot load modules. The same module code runs inside
// this process; the daemon needs "master agentx" in its configuration.
//
//   xsocketagentx [-x AGENTX-SOCKET] [-f LOGFILE]
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/agent/net-snmp-agent-includes.h>

#include <csignal>
#include <cstdio>
#include <cstring>

extern "C" void init_xsocket_master(void);
extern "C" void deinit_xsocket_master(void);

namespace {
volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  const char* socket_path = nullptr;
  const char* log_file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-x") == 0 && i + 1 < argc) socket_path = argv[++i];
    else if (std::strcmp(argv[i], "-f") == 0 && i + 1 < argc) log_file = argv[++i];
    else {
      std::fprintf(stderr, "usage: %s [-x agentx-socket] [-f logfile]\n", argv[0]);
      return 2;
    }
  }
  if (log_file) snmp_enable_filelog(log_file, 1);
  else snmp_enable_stderrlog();
  netsnmp_ds_set_boolean(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_ROLE, 1);
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  if (socket_path) netsnmp_ds_set_string(NETSNMP_DS_APPLICATION_ID, NETSNMP_DS_AGENT_X_SOCKET, socket_path);
  init_agent("xsocketagentx");
  init_xsocket_master();
  init_snmp("xsocketagentx");
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  while (!g_stop) agent_check_and_process(1);
  deinit_xsocket_master();
  snmp_shutdown("xsocketagentx");
  return 0;
}
