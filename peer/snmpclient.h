// SNMP client helpers of the peer manager: sessions to the local SNMP daemon
// for single GETs, and what the peer learns from the daemon's configuration
// file (community for local requests, trap community, trap destinations).
// Built on the net-snmp client library and its configuration-file reader.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct snmp_pdu;

namespace torvex::peer::snmp {

// Initialises the client library once (no configuration files, no persistent
// state, no MIB modules).
void init_library();

// Application name used for sessions (first 31 characters kept).
int init_snmp_appname(const char* name);
const std::string& appname();

// Opens the one client session to `host` ("host" or "host:port").  retries /
// timeout_us of -1 keep the library's default.  0 / -1.
int init_snmp_connection(const char* host, int retries, int timeout_us);
// A session to the local daemon with the peer's short bounds (local_timeout_us()).
int open_local_snmp(const char* host);
void close_snmp_connection();
// Bound of one local request: short, so that a stopped daemon cannot stall the
// caller for long.  TORVEX_PEER_SNMP_TIMEOUT_MS overrides it.
int local_timeout_us();

// GET of one dotted OID on the open session.
//  0 ok (caller frees *out with snmp_free_pdu), -1 no such object/instance or
//  end of view, -2 time-out, -3 nothing left after removing failing varbinds,
//  -999 any other failure.
int snmp_get_pdu(const char* dot, snmp_pdu** out, int* liberr);
int snmp_get_int(const char* dot, int* value, int* liberr);
int snmp_get_string(const char* dot, char* buf, unsigned* len, int* liberr);

// What the daemon's configuration says.  Read once per process, along
// SNMPCONFPATH (set from the distribution when absent).
struct conf {
  std::string community;        // found community ("" when none)
  bool community_rw = false;
  std::string trap_community;   // last trapcommunity ("" when none)
  std::vector<std::string> sink_hosts;
  std::vector<std::optional<std::string>> sink_communities;
  // Every trapsink line in file order, duplicates too: its words, and the
  // value of the last trapcommunity line read before it ("" when none).
  struct sink_line {
    std::vector<std::string> words;
    std::string trap_community;
  };
  std::vector<sink_line> sink_lines;
};

// Reads the snmpd.conf and snmpd.local.conf files of each directory of the
// ':'-separated path with net-snmp's reader, as the peer sees them; want_rw
// is the caller's wish for a read-write community.
conf read_snmpd_conf(const std::string& confpath, bool want_rw);

// Process-wide: the community for local requests (a copy on every call; none
// when no acceptable line was read); read_write in/out as the caller's wish and
// the kind found.
std::optional<std::string> find_community_string(int* read_write);
std::optional<std::string> lookup_community_string(int* read_write);
// The trap community: the last trapcommunity line, else the default community.
std::string get_trap_community();
// The trapsink destinations in file order, each with its own community or none.
void get_trap_sinks(std::vector<std::string>* hosts,
                    std::vector<std::optional<std::string>>* communities);

// Community used when the configuration names none: zag.conf "zagCommunity",
// default "mavern".
std::string default_community();

// Linux distribution from /etc/issue: status 0 recognised, 1 no file, 2 name
// without version, 3 nothing recognised.
struct distribution {
  std::string name = "Unknown";
  std::string version;
  int status = 1;
};
distribution detect_distribution(const std::string& issue_path);
int get_distribution();
int is_distribution(const char* name, const char* version);

// The SNMPCONFPATH the peer sets when the environment has none.
std::string default_confpath(const distribution& d, const char* home);

}  // namespace torvex::peer::snmp
