// xsockbench: GET rate and walk time through the X-socket master, measured
// against snmpd answering its own objects in the same run.
//
//   xsockbench <host:port> <community> <gets> <master-get-oid> <master-walk-root>
//
// Prints one line per measurement and the ratios (master / snmpd's own).
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Opened by main before the first measurement. get_once and walk both send through it and wait for
// each answer, so one request is outstanding at a time.
netsnmp_session* g_ss = nullptr;

bool get_once(const oid* name, size_t len) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  snmp_add_null_var(pdu, name, len);
  netsnmp_pdu* resp = nullptr;
  // The library takes over pdu here whatever the outcome, so only resp is freed below. resp stays
  // null on a timeout.
  int st = snmp_synch_response(g_ss, pdu, &resp);
  // SNMPv2c reports a missing object as a varbind type with errstat still NOERROR, so the type
  // must be tested too or a wrong OID would be timed as a success.
  bool ok = st == STAT_SUCCESS && resp && resp->errstat == SNMP_ERR_NOERROR &&
            resp->variables && resp->variables->type != SNMP_NOSUCHOBJECT &&
            resp->variables->type != SNMP_NOSUCHINSTANCE;
  if (resp) snmp_free_pdu(resp);
  return ok;
}

// GETNEXT walk below root; returns the number of objects or -1.
long walk(const oid* root, size_t root_len) {
  // Name asked for next: it starts as root, then becomes each name returned, so root itself is not
  // counted.
  oid cur[MAX_OID_LEN];
  size_t cur_len = root_len;
  memcpy(cur, root, root_len * sizeof(oid));
  long n = 0;
  for (;;) {
    netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GETNEXT);
    snmp_add_null_var(pdu, cur, cur_len);
    netsnmp_pdu* resp = nullptr;
    int st = snmp_synch_response(g_ss, pdu, &resp);
    if (st != STAT_SUCCESS || !resp || resp->errstat != SNMP_ERR_NOERROR) {
      if (resp) snmp_free_pdu(resp);
      return -1;
    }
    netsnmp_variable_list* v = resp->variables;
    // At the end of the MIB the agent returns the requested name again, so without the
    // ENDOFMIBVIEW test the walk would never stop. The length test comes before the comparison,
    // which reads root_len subidentifiers of the returned name.
    bool inside = v && v->type != SNMP_ENDOFMIBVIEW && v->name_length >= root_len &&
                  snmp_oid_compare(v->name, root_len, root, root_len) == 0;
    if (inside) {
      // Copied before resp is freed, because v->name belongs to it.
      memcpy(cur, v->name, v->name_length * sizeof(oid));
      cur_len = v->name_length;
      ++n;
    }
    snmp_free_pdu(resp);
    if (!inside) return n;
  }
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Seconds for `count` GETs of one OID; negative when one fails.
double time_gets(const oid* name, size_t len, long count) {
  auto t0 = std::chrono::steady_clock::now();
  // The first failure abandons the block: a timeout would otherwise be counted as GET time.
  for (long i = 0; i < count; ++i)
    if (!get_once(name, len)) return -1;
  return seconds_since(t0);
}

// len is capacity on entry and actual length on return, so name must have room for MAX_OID_LEN
// subidentifiers.
bool objid(const char* text, oid* name, size_t* len) {
  *len = MAX_OID_LEN;
  return read_objid(text, name, len) != 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s host:port community gets master-get-oid master-walk-root\n", argv[0]);
    return 2;
  }
  long gets = std::atol(argv[3]);
  // Must precede init_snmp, which is where the library would read its configuration files.
  netsnmp_ds_set_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DONT_READ_CONFIGS, 1);
  setenv("MIBS", "", 1);
  init_snmp("xsockbench");
  netsnmp_session s;
  snmp_sess_init(&s);
  s.peername = argv[1];
  s.version = SNMP_VERSION_2c;
  s.community = reinterpret_cast<u_char*>(argv[2]);
  s.community_len = std::strlen(argv[2]);
  // In microseconds, so 5 seconds. With no retries, a lost datagram fails the run instead of
  // hiding as a slow GET.
  s.timeout = 5000000;
  s.retries = 0;
  g_ss = snmp_open(&s);
  if (!g_ss) {
    snmp_perror("snmp_open");
    return 1;
  }

  // The measurements are interleaved in small blocks so that a change in the
  // machine's load during the run affects both sides alike.
  oid up[MAX_OID_LEN], descr[MAX_OID_LEN], via[MAX_OID_LEN], own_root[MAX_OID_LEN],
      via_root[MAX_OID_LEN];
  size_t up_len, descr_len, via_len, own_root_len, via_root_len;
  if (!objid(".1.3.6.1.2.1.1.3.0", up, &up_len) || !objid(".1.3.6.1.2.1.1.1.0", descr, &descr_len) ||
      !objid(argv[4], via, &via_len) || !objid(".1.3.6.1.2.1.1", own_root, &own_root_len) ||
      !objid(argv[5], via_root, &via_root_len)) {
    std::fprintf(stderr, "bad OID\n");
    return 1;
  }
  const long block = 100;
  double t_up = 0, t_descr = 0, t_via = 0;
  long done = 0;
  // Whole blocks only: gets = 250 makes 300 GETs of each OID, and done holds that real count for
  // the rates.
  for (; done < gets; done += block) {
    double a = time_gets(up, up_len, block), b = time_gets(descr, descr_len, block),
           c = time_gets(via, via_len, block);
    if (a < 0 || b < 0 || c < 0) {
      std::fprintf(stderr, "a GET failed\n");
      return 1;
    }
    t_up += a;
    t_descr += b;
    t_via += c;
  }
  const int rounds = 20;
  double t_own_walk = 0, t_via_walk = 0;
  long own_n = 0, via_n = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    own_n = walk(own_root, own_root_len);
    t_own_walk += seconds_since(t0);
    t0 = std::chrono::steady_clock::now();
    via_n = walk(via_root, via_root_len);
    t_via_walk += seconds_since(t0);
    // Zero objects is a failure as well, since the counts are divisors below.
    if (own_n <= 0 || via_n <= 0) {
      std::fprintf(stderr, "a walk failed\n");
      return 1;
    }
  }
  double up_rate = done / t_up, descr_rate = done / t_descr, via_rate = done / t_via;
  // Mean time of a walk divided by the last round's count: 0.4 s over 20 rounds of 10 objects is
  // 0.002 s per object.
  double own_obj = t_own_walk / rounds / own_n, via_obj = t_via_walk / rounds / via_n;
  std::printf("GET sysUpTime.0 (snmpd itself):     %9.0f /s\n", up_rate);
  std::printf("GET sysDescr.0 (snmpd itself):      %9.0f /s\n", descr_rate);
  std::printf("GET %s through the master: %9.0f /s\n", argv[4], via_rate);
  // Own rates of 6000 and 4000 average 5000, so 2500 through the master prints 0.500. Higher is
  // better here.
  std::printf("GET rate ratio master/own:          %9.3f\n", via_rate / ((up_rate + descr_rate) / 2));
  std::printf("walk of the system group (own):     %9.4f s for %ld objects (%.1f us/object)\n",
              t_own_walk / rounds, own_n, 1e6 * own_obj);
  std::printf("walk of %s (master): %9.4f s for %ld objects (%.1f us/object)\n", argv[5],
              t_via_walk / rounds, via_n, 1e6 * via_obj);
  // A ratio of times, not rates: above 1 means the master is slower per object.
  std::printf("walk time per object ratio master/own: %6.3f\n", via_obj / own_obj);
  snmp_close(g_ss);
  return 0;
}
