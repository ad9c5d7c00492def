// Trap delivery: a collector agent's C_TRAP becomes an e-mail through every
// "trapemail" command of zag.conf, an SNMPv1 enterprise-specific trap to every
// trapsink of snmpd.conf, and (with the first destination) a board packet.
#pragma once

#include <chrono>
#include <condition_variable>
#include <netinet/in.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/router.h"
#include "peer/mibdb.h"

namespace torvex::peer {

// "trapemail" commands of a zag.conf, in file order (warnings logged as the
// file is read); none from a file that is not trusted (framework/zagconf.h).
std::vector<std::string> read_zag_conf(const std::string& path);

// A checked C_TRAP payload.
struct trap_msg {
  std::string name;              // registry path of the trap object, or "NOOBJNEEDED"
  std::uint32_t id = 0;          // trap number
  std::vector<std::int32_t> items;
  std::string text;
};

// Checks a received C_TRAP packet of `len` bytes (counted from the type word)
// against what was received: item count and item numbers inside the message,
// a NUL-terminated text, an object name that is relative and has no "..".
// None (with the reason in *why) for anything else.
std::optional<trap_msg> parse_trap(const packet_t& pkt, int len, std::string* why);

// The instance sub-ids of a trap object's items: the trailing run of digits
// and dots of its name, read as up to 6 numbers ("ide/disk.1.2": 1.2,
// "ide/trap14005.3": 14005.3, "mib": none).
oid_t trap_instance(const std::string& name);

// One varbind of a trap.
struct trap_varbind {
  oid_t oid;
  int type = 0;  // 2 INTEGER, 4 OCTET STRING, 6 OBJECT IDENTIFIER
  std::int32_t ival = 0;
  std::string octets;
  oid_t oidval;
  bool operator==(const trap_varbind&) const = default;
};

// The varbinds of a trap: sysName (1.3.6.1.2.1.1.5), the trap flags
// (1.3.6.1.4.1.232.11.2.11.1) and each listed item of the trap object.
// None when the trap cannot be completed (message logged).
std::optional<std::vector<trap_varbind>> build_trap_varbinds(const trap_msg& t, const mib_db& db,
                                                             const std::string& sysname,
                                                             std::int32_t trap_flags);

// Process-wide delivery state and the C_TRAP handler. What every trap needs
// is learnt once and kept: the host address, the trap community and
// destinations (read once from snmpd.conf), one open session per destination
// (opened again after a failed send), the board (detected again after a
// failure); the trap flags for a few seconds (their absence too). The
// "trapemail" commands run on a worker thread, trap after trap in order, so
// that a slow mail command never holds up the SNMP delivery. A mail command is
// a few processes, each costly to start: the worker lets a burst of traps pass
// first, starting its next mail only once no trap has come for `mail_quiet`
// (or after it has held that mail back 50 times as long), so the mails run
// after the burst rather than taking the processor from its delivery.
class trap_sender {
 public:
  trap_sender(const mib_db& db, std::string zag_conf,
              std::chrono::milliseconds mail_quiet = std::chrono::milliseconds(20));
  ~trap_sender();
  trap_sender(const trap_sender&) = delete;
  trap_sender& operator=(const trap_sender&) = delete;

  // SNMP (and the board) at once; the e-mail queued for the worker.
  // Returns 0 / -1 as do_snmp_trap.
  int peer_trap(const trap_msg& t);
  // Queues the text for every trapemail command (nothing without commands).
  void send_trap_email(const std::string& text);
  int do_snmp_trap(const trap_msg& t);
  // Runs every queued mail now (no holding back for a burst) and waits at
  // most `bound` until all have run; true when done.
  bool flush_mail(std::chrono::milliseconds bound);
  // Mails queued and not yet run.
  std::size_t mail_backlog();

 private:
  bool get_sysname();
  void get_trap_flags();
  void mail_worker();
  struct session_deleter {
    void operator()(void* s) const;
  };

  const mib_db& db_;
  std::string zag_conf_;
  std::vector<std::string> commands_;
  std::string sysname_;
  std::optional<std::int32_t> flags_;
  std::chrono::steady_clock::time_point flags_at_{};
  bool flags_asked_ = false;
  bool no_dest_said_ = false;
  std::string local_agent_;
  bool conf_known_ = false;
  std::string community_;
  std::vector<std::string> hosts_;
  std::vector<std::optional<std::string>> communities_;
  std::uint32_t host_addr_ = 0;  // network order
  std::map<std::string, std::unique_ptr<void, session_deleter>> sessions_;

  std::mutex mail_mu_;
  std::condition_variable mail_cv_;
  std::deque<std::string> mail_q_;
  bool mail_running_ = false;  // the worker runs a mail now
  bool mail_stop_ = false;
  bool mail_flush_ = false;  // a flush waits: no holding back
  std::chrono::milliseconds mail_quiet_;
  std::chrono::steady_clock::time_point last_trap_{};
  std::thread mail_thread_;
};

// This host's IPv4 address (network order) for a trap's agent-address field:
// the first address of an interface other than the loopback, else 127.0.0.1.
in_addr_t trap_agent_address();

// Host name for the trap: the first line of a hostname file cut at its first dot.
std::string hostname_from_file(const std::string& path);

}  // namespace torvex::peer
