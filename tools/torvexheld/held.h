// Who holds what the suite takes on this machine: the judgement of the run
// command (scripts/run.sh), made by the rules the daemons themselves apply
// (library torvex_held, program torvexheld).
//
// The run's own processes are known from what it recorded in run/pids: each
// component's pid and the session of the shell that waits for it, with their
// start stamps (torvex::process_start_stamp, read when the run started them).
// A process is the run's own when it is a recorded one (its stamp the
// recorded one: an id given to another process since is not), or when it is
// in a recorded session whose leader is the recorded one, or whose leader has
// ended and the process is run by root (as the run's components are; snmpd,
// which is not, is a recorded process). A session's number is not given to
// another process while one is in it, but once the session has emptied it
// may be: another user's process given that id can lead a session of that
// number and leave it to its children, which are that user's. An entry of an
// earlier boot of the machine names nothing.
//
// A System V object under one of the suite's keys is judged as the daemon
// that owns the key judges it:
//   - one the trust rule refuses (torvex::sysv_trusted: made by or owned by
//     another user, writable by group or others) holds nothing: the daemon
//     removes it and makes its own;
//   - the controller event queue (1234) is held while its owner record names
//     a live process (zageventd refuses such a queue);
//   - the IPMB dispatch segment (0xBBBD) is held while the dispatch server
//     that made it is alive (ipmb::serving_server; a killed server's segment
//     is replaced by the next server, whoever is still attached);
//   - the package queues are made afresh by each starting peer, and the
//     standard-equipment segment and the fibre-channel plug-in's semaphore
//     set are shared by whoever uses them: none of them holds the suite out.
// Held means held by a process that is not the run's own.
//
// A port is held when the suite's component could not bind it (a probe binds
// the address and port the component binds, TCP with SO_REUSEADDR as the
// servers do): a socket bound v6-only on [::] does not hold an IPv4 port. The
// holder is named from /proc/net and the processes' descriptors; a port bound
// by one of the run's own processes is not held.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/trust.h"

namespace torvex::held {

// ------------------------------------------------------- the run's records

// One line of run/pids: "kind name pid group log-size stamp group-stamp"
// (the stamps 0, or missing, in a list written before they were recorded).
struct Entry {
  std::string kind, name;
  pid_t pid = 0, group = 0;
  long log_size = 0;
  std::uint32_t stamp = 0, group_stamp = 0;  // 0: the process had ended when recorded
  bool stamped = false;                      // the line has its stamps
};

// The entries of run/pids text; a line that is not one is passed over.
std::vector<Entry> parse_pids(const std::string& text);

// What the system tells of a process; tests give their own.
struct ProcessView {
  std::function<std::uint32_t(pid_t)> stamp;  // 0: no such live process
  std::function<pid_t(pid_t)> session;        // 0: no such live process
  std::function<long(pid_t)> user;            // its real user id; -1: no such live process
};
ProcessView system_processes();
// Every process id in /proc.
std::vector<pid_t> all_processes();

class Records {
 public:
  Records(std::vector<Entry> entries, ProcessView view);
  // A live process of the run's own (see above).
  bool own(pid_t pid) const;
  // A number the run recorded for one of its processes, alive or not.
  bool recorded(pid_t pid) const;
  // Some live process has the id.
  bool live(pid_t pid) const { return pid > 0 && view_.stamp(pid) != 0; }
  // The component's recorded process runs (the process it recorded).
  bool alive(const Entry& e) const;
  const std::vector<Entry>& entries() const { return entries_; }
  // The live processes of a component: its recorded process and those in its
  // session.
  std::vector<pid_t> members(const Entry& e, const std::vector<pid_t>& all) const;

 private:
  // The recorded session is still the one the run started: its leader is
  // the recorded process, or has ended (see in_session).
  bool session_ours(const Entry& e) const;
  // Process pid is of the component's session as the run started it (see
  // above): in the session, which is still the run's, and, once its leader
  // has ended, run by root.
  bool in_session(const Entry& e, pid_t pid) const;
  std::vector<Entry> entries_;
  ProcessView view_;
};

// ------------------------------------------------------- ports

struct Port {
  bool tcp = false;
  std::string address;  // IPv4, as the component binds it
  int port = 0;
  std::string user;     // "snmpd", "snmpd's X-socket master"
};
const std::vector<Port>& suite_ports();

// One socket of /proc/net/{udp,udp6,tcp,tcp6}.
struct Socket {
  bool tcp = false, v6 = false;
  std::string address;  // "127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"
  int port = 0;
  int state = 0;        // TCP_LISTEN (10) for a listener
  unsigned long inode = 0;
};
// Parses one table's text (v6: a udp6/tcp6 table).
std::vector<Socket> parse_sockets(const std::string& text, bool tcp, bool v6);
std::vector<Socket> system_sockets();
// The process of each socket inode (from /proc/*/fd).
std::map<unsigned long, pid_t> socket_processes();

// Whether the port can be bound as its component binds it (the kernel's
// word: EADDRINUSE is no).
bool can_bind(const Port& port);

// The sockets that may be what keeps the port from being bound, IPv4 ones
// first: those on its port and protocol (TCP: listening) at its address, the
// IPv4 wildcard, or their IPv6 forms (a [::] socket may be dual-stack).
std::vector<Socket> candidates(const Port& port, const std::vector<Socket>& sockets);

// ------------------------------------------------------- System V objects

enum class Rule { event_queue, dispatch_segment, taken_back, shared };

struct Key {
  SysvKind kind = SysvKind::queue;
  key_t key = 0;
  std::string what;  // "zageventd's event queue (key 1234)"
  Rule rule = Rule::shared;
};
// The suite's keys under the system root (TORVEX_ROOT): ftok keys of paths
// that do not exist are left out.
std::vector<Key> suite_keys();

// "msg", "shm", "sem" (run/ipc's words).
const char* kind_word(SysvKind kind);

// What is known of one object under a suite key.
struct Object {
  Key key;
  int id = -1;
  bool trusted = false;
  std::vector<pid_t> named;     // the processes the kernel names as its users (may have ended)
  std::vector<pid_t> attached;  // segment: the processes that have it attached
  unsigned long attach_count = 0;
  pid_t holder = 0;             // event queue, dispatch segment: the live owner, 0 none
};
// The objects under the suite's keys now.
std::vector<Object> system_objects(const std::vector<Key>& keys);

// ------------------------------------------------------- judgement

struct Held {
  std::string what;  // "UDP port 16100 (snmpd's)", "zageventd's event queue (key 1234)"
  pid_t by = 0;      // 0: processes that cannot be named
};

// What holds the suite out: each port and object of the suite that a process
// other than the run's own holds.
std::vector<Held> taken_ports(const Records& run, const std::vector<Port>& ports,
                              const std::function<bool(const Port&)>& bindable, const std::vector<Socket>& sockets,
                              const std::map<unsigned long, pid_t>& owners);
std::vector<Held> taken_objects(const Records& run, const std::vector<Object>& objects);

// "kind key id" of each object the run's own live processes use now.
std::set<std::string> in_use(const Records& run, const std::vector<Object>& objects);

// The objects the run made and may remove: trusted, noted in run/ipc with
// the same id (or used by a process the run recorded), and used by no live
// process that is not the run's own.
std::vector<Object> removable(const Records& run, const std::vector<Object>& objects,
                              const std::set<std::string>& noted);

// "kind key id" of an object.
std::string noted_line(const Object& o);

// "pid N (PROGRAM), of the suite under ROOT" (ROOT from its TORVEX_ROOT, when
// it has one); "processes that cannot be named" for 0.
std::string whom(pid_t pid);

}  // namespace torvex::held
