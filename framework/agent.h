// Collector-agent skeleton (libraries torvex_agent_core and torvex_agent).
//
// Every collector agent is one process built from this skeleton and three
// hooks of its own. torvex_agent supplies `main`: it changes to the package's
// registry root, daemonises unless given -f, runs init_agent, installs the
// signal handlers, arms the poll alarm and connects to the package's peer
// over the package queue. Then it loops: after each poll alarm it calls
// get_data; between polls it blocks on the agent's own mailbox and serves the
// peer (stop, ping, debug, stop-all, set-enable, trap-enable, SET). While no
// peer is connected it keeps polling and retries the connection with a
// growing back-off. SIGINT and SIGTERM only raise a flag: the loop then runs
// cleanup_agent, tells the peer it is leaving and exits 0.
//
// An agent links torvex_agent, torvex_mailbox, torvex_framework and one
// torvex_pkg_<word>, and defines the three hooks below.
#pragma once

#include <csignal>
#include <cstdio>
#include <functional>

#include "framework/obj.h"
#include "framework/queue.h"
#include "framework/router.h"

// ------------------------------------------------------- agent's hooks

// Called once after "-f" has been removed from argv; non-zero ends start-up.
int init_agent(int argc, char** argv);
// Called after each poll alarm; non-zero ends the agent.
int get_data();
// Called when the agent stops (removes its registry objects); result ignored.
int cleanup_agent();

// ------------------------------------------------- calls for the agents

// Sends a trap: "Trap-ID=<trap_id>\n\n<text>" with the object's name and
// index and the item numbers (when obj, items and item_count > 0 are all
// given; else an item-less trap named by obj or "NOOBJNEEDED"). Without a
// peer the text is mailed to root and the trap kept until a peer connects.
// A text too long for the peer's 4096-byte limit is cut (logged). Returns 0
// (also when traps are disabled: dropped) or -1.
int send_trap(obj_t* obj, const int* items, int item_count, const char* text, int trap_id);
// send_trap as an agent's core takes it (its tests pass their own).
using TrapSender = std::function<int(obj_t* obj, const int* items, int item_count, const char* text, int trap_id)>;
// Seconds between polls; 0 becomes 1. A poll alarm already armed is armed
// again at once with the new interval. Returns 0.
int set_poll_time(unsigned int seconds);
// The longest poll interval (seconds) a management station may SET on an
// agent; a longer one is refused like 0 (the agent would fall silent).
constexpr unsigned int kMaxSetPollTime = 3600;
// 0 allows / -1 refuses SETs (traps); any other value: -1, state unchanged.
int cfg_set_state(int state);
int cfg_trap_state(int state);
// The shared option help on standard error.
void usage(const char* program);

// Parses the shared options (-p seconds, -s OK|NOT_OK, -t OK|NOT_OK, -i, -h)
// and the agent's own getopt letters `extra_letters` (e.g. "d:T:"), calling
// extra(letter, argument) for those (non-zero refuses). Prints usage for -h,
// an unknown letter or a bad value and returns -1; else 0.
int parse_agent_options(int argc, char** argv, const char* extra_letters,
                        int (*extra)(int letter, const char* arg));

// The option reading of the storage agents: -p seconds (atoi; negative is
// refused), -s and -t OK|NOT_OK, -i (ignore_peer_stop, cleared first), -h and
// the agent's own letters (extra(letter, argument), non-zero refuses). Errors
// print "<program>: Bad poll time argument", "...: Bad set argument: <word>",
// "...: Bad trap argument: <word>" or "...: Unknown command line option: <c>"
// (then the help) on standard error; -h prints the help. 0, or -1 at the
// first error or -h (later options are not read).
int read_agent_options(int argc, char** argv, const char* program, const char* extra_letters,
                       int (*extra)(int letter, const char* arg));
// Changes to the package's registry root, where an agent works and names its
// objects "<directory>/<file>"; -1 with a log line when it cannot.
int enter_registry_root();

// ---------------------------------------------- skeleton process state

struct unsent_trap_t {
  int size;          // length L of the kept packet
  packet_t* packet;  // heap copy of the whole trap packet (L + 4 bytes)
  unsent_trap_t* next;
};

extern int main_pid;              // the agent's mailbox number
extern const char* agent;         // program name (base name of argv[0])
extern FILE* fout;                // log stream (standard error)
extern long agent_mbox;           // rettype of every packet sent; main_pid
extern int peer_mbox;             // queue id while (being) connected, else -1
extern char ipc_init_flag;        // 1 while connected
extern volatile sig_atomic_t gather_data;  // set by the poll alarm
extern unsigned int poll_time;    // seconds between polls (30)
extern int set_state;             // 0 SETs allowed, -1 refused
extern int trap_state;            // 0 traps sent, -1 dropped
extern char ignore_peer_stop;     // -i
extern int debug;                 // complemented by C_DEBUG (0 / -1)
extern unsent_trap_t* unsent_trap_list;  // kept traps, oldest first
extern Q_NODE* obj_Q;             // the agent's own object list

// ------------------------------------------------- skeleton internals
// (exposed for the skeleton's own tests)

// The body of main: start, loop, cleanup; does not return. `program` is the
// agent's own name (its program's, compiled in): a second copy of the agent
// under the same system root exits 1 at once, whatever its argv[0]
// (platform/instance.h). Without -f the starting process stays until the
// start has passed do_init and its status is the start's (platform/daemon.h).
[[noreturn]] void agent_main(const char* program, int argc, char** argv);
int do_init(int argc, char** argv);
// Removes the first "-f" of argv[1..] (later arguments move down, argc one
// less); returns 1 when there was one. Only the first is removed.
int remove_foreground_flag(int* argc, char** argv);
// One blocking receive on the own mailbox and its dispatch: 0, or non-zero
// when the loop is to drop the peer (1 stop, 17 stop-all, -1 error/unknown).
int read_mail();
int do_connect();
int do_disconnect();
// Runs cleanup_agent, disconnects and exits: 0 when signal (or a stop request
// that arrived meanwhile) says SIGINT or SIGTERM ended the agent, 1 when a
// failed start or a failed poll did (signal 0).
[[noreturn]] void do_cleanup(int signal);
void do_timeout(int signal);
// Applies one SET phase. value_room: value bytes that actually arrived after
// the record (the request's data_size is never trusted beyond it). An apply
// phase whose record names a ticket (info_ref, not 0) is applied only when
// the ticket is taken from the package queue (vqx_ticket_take): else it is
// dropped, unapplied (SET_DROPPED). A record that names the peer's deadline
// (set_answer_due) is served under it, less a margin for the answer's way
// (torvex::answer_deadline: steps with retries or waits end in time or
// fail); one that arrives past it is dropped unapplied (SET_DROPPED).
// do_set's answer for a phase the peer no longer waits for (its ticket gone,
// or its deadline passed): nothing is applied and no answer is sent, so the
// peer answers the station as for a silent agent (resourceUnavailable in the
// check phase, commitFailed in the apply phase), never as for a refused value.
inline constexpr int SET_DROPPED = -2;
int do_set(const set_t* request, int value_room);
int set_signals();
int try_peer_connect();
// Non-zero once SIGINT or SIGTERM has arrived (the signal number).
extern volatile sig_atomic_t stop_request;

// Connection back-off: after the k-th failed attempt the next one comes k+1
// calls later, until the gap reaches 900 / poll_time + 1 calls. The cap on
// the gap counter may be lowered for tests with TORVEX_AGENT_BACKOFF_MAX.
struct connect_backoff {
  unsigned int calls = 0;
  unsigned int try_next = 0;
  // Counts one call; true when this call is to attempt a connection (and
  // then advances the back-off).
  bool attempt(unsigned int poll_seconds, unsigned int cap_override = 0);
  void reset() { calls = 0, try_next = 0; }
};
extern connect_backoff peer_backoff;
