// Who holds what the suite takes: see held.h.
#include "tools/torvexheld/held.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "framework/cipc.h"
#include "framework/package.h"
#include "platform/process.h"
#include "server/seheshm/seheshm.h"
#include "storage/agents/zageventd/eventd.h"
#include "storage/agents/zageventd/event_msg.h"
#include "vqxchif/ipmb/ipmb.h"

namespace torvex::held {

// ------------------------------------------------------- the run's records

std::vector<Entry> parse_pids(const std::string& text) {
  std::vector<Entry> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Entry e;
    long pid = 0, group = 0;
    // The first five fields are required. An id of 0 or less is refused, as it cannot name a
    // process or a session.
    if (!(words >> e.kind >> e.name >> pid >> group >> e.log_size) || pid <= 0 || group <= 0) continue;
    e.pid = static_cast<pid_t>(pid);
    e.group = static_cast<pid_t>(group);
    unsigned long stamp = 0, group_stamp = 0;
    // Both stamps must be there, or the entry counts as unstamped and is matched by number alone.
    // A line ending in "0 0" is stamped, and as a live process's stamp is not 0, its pid cannot
    // match one.
    if (words >> stamp >> group_stamp) {
      e.stamped = true;
      e.stamp = static_cast<std::uint32_t>(stamp);
      e.group_stamp = static_cast<std::uint32_t>(group_stamp);
    }
    out.push_back(e);
  }
  return out;
}

ProcessView system_processes() {
  return {[](pid_t pid) { return process_start_stamp(pid); }, [](pid_t pid) { return process_session(pid); },
          [](pid_t pid) { return process_user(pid); }};
}

Records::Records(std::vector<Entry> entries, ProcessView view) : entries_(std::move(entries)), view_(std::move(view)) {}

// An unstamped entry accepts whatever process leads the session now; a stamped one needs the
// leader's stamp to be the recorded one.
bool Records::session_ours(const Entry& e) const {
  const std::uint32_t leader = view_.stamp(e.group);
  if (leader == 0) return true;  // ended: its number stays the session's while one is in it
  return !e.stamped || leader == e.group_stamp;
}

bool Records::in_session(const Entry& e, pid_t pid) const {
  if (e.group <= 0 || view_.session(pid) != e.group || !session_ours(e)) return false;
  // With the leader alive, session_ours() has already tied it to the record, so membership is
  // enough, whatever the user.
  if (view_.stamp(e.group) != 0) return true;
  // The leader has ended: another user's process may have been given its
  // number since, led a session of it and left it to its own children.
  return view_.user(pid) == 0;
}

// Recorded ids are tried first, across all entries, because they need no user check; session
// membership is the fallback for children that were not recorded.
bool Records::own(pid_t pid) const {
  if (pid <= 0) return false;
  const std::uint32_t stamp = view_.stamp(pid);
  // A process that has ended is not the run's own, even if its number is recorded; recorded()
  // answers for those.
  if (stamp == 0) return false;
  for (const Entry& e : entries_) {
    if (e.pid == pid && (!e.stamped || e.stamp == stamp)) return true;
    if (e.group == pid && (!e.stamped || e.group_stamp == stamp)) return true;
  }
  for (const Entry& e : entries_)
    if (in_session(e, pid)) return true;
  return false;
}

// Goes by number alone, without stamps, so that removable() can recognise ended processes that the
// kernel still names on an object.
bool Records::recorded(pid_t pid) const {
  if (pid <= 0) return false;
  for (const Entry& e : entries_)
    if (e.pid == pid || e.group == pid) return true;
  return false;
}

bool Records::alive(const Entry& e) const {
  const std::uint32_t stamp = view_.stamp(e.pid);
  return stamp != 0 && (!e.stamped || stamp == e.stamp);
}

// The recorded process comes first and is skipped in the loop, so it appears once. The list in all
// is a snapshot; a process that has ended since then fails the session test.
std::vector<pid_t> Records::members(const Entry& e, const std::vector<pid_t>& all) const {
  std::vector<pid_t> out;
  if (alive(e)) out.push_back(e.pid);
  for (const pid_t p : all)
    if (p != e.pid && in_session(e, p)) out.push_back(p);
  return out;
}

std::vector<pid_t> all_processes() {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  // A /proc that cannot be opened gives an empty list, the same as no processes.
  if (d == nullptr) return out;
  while (const dirent* ent = readdir(d)) {
    char* end = nullptr;
    const long pid = std::strtol(ent->d_name, &end, 10);
    // The whole name must be a number, which leaves out entries such as "self" and "net".
    if (end != ent->d_name && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return out;
}

// ------------------------------------------------------- ports

const std::vector<Port>& suite_ports() {
  // Built once and kept for the life of the program, so the returned reference stays valid.
  // Address and protocol matter as much as the number: can_bind() binds exactly these, and
  // candidates() matches sockets against them.
  static const std::vector<Port> ports = {
      {false, "127.0.0.1", 16200, "snmptrapd"},
      {false, "127.0.0.1", 16100, "snmpd"},
      {false, "127.0.0.1", 25375, "snmpd's X-socket master"},
      {false, "127.0.0.1", 25385, "zagfdtnpeerd"},
      {false, "127.0.0.1", 25376, "zagsvrpeerd"},
      {false, "127.0.0.1", 25378, "zagstorpeerd"},
      {false, "127.0.0.1", 25393, "zagnicd"},
      {true, "0.0.0.0", 2301, "zagwebd"},
      {true, "127.0.0.1", 16402, "rivtestsrv"},
      {true, "127.0.0.1", 16403, "rivtestsrv"},
  };
  return ports;
}

namespace {

// An address of /proc/net in words: 8 hex digits (IPv4) or 32 (IPv6), each
// group of 8 a 32-bit word as the kernel holds it.
std::string net_address(const std::string& hex, bool v6) {
  char text[INET6_ADDRSTRLEN] = {};
  if (!v6) {
    // An address of the wrong length gives "", which parse_sockets() takes as a reason to drop the
    // socket.
    if (hex.size() != 8) return "";
    in_addr a{};
    // The kernel prints the word as a host integer, so storing the parsed number back restores the
    // bytes in network order: "0100007F" on a little-endian machine is 127.0.0.1.
    a.s_addr = static_cast<std::uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    inet_ntop(AF_INET, &a, text, sizeof text);
  } else {
    if (hex.size() != 32) return "";
    in6_addr a{};
    // Each word is converted by itself, as the byte order applies within a word and not across the
    // address. On a little-endian machine "0000000000000000FFFF00000100007F" becomes
    // ::ffff:127.0.0.1.
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(hex.substr(i * 8, 8).c_str(), nullptr, 16));
      std::memcpy(&a.s6_addr[i * 4], &word, 4);
    }
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return text;
}

// Reads to the end of the stream and not by file size, which /proc reports as 0. When the file
// cannot be opened, out keeps its value, and whom() relies on that for its "?".
bool read_text(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

std::vector<Socket> parse_sockets(const std::string& text, bool tcp, bool v6) {
  std::vector<Socket> out;
  std::istringstream lines(text);
  std::string line;
  std::getline(lines, line);  // the heading
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    unsigned long inode = 0;
    // The inode is the tenth word. The two queue sizes are joined by a colon and count as one
    // word, and so are the timer and its expiry.
    if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    Socket s;
    s.tcp = tcp;
    s.v6 = v6;
    s.address = net_address(local.substr(0, colon), v6);
    // Port and state are hexadecimal: "3EE4" is 16100, and "0A" is 10, the listening state
    // candidates() looks for.
    s.port = static_cast<int>(std::strtol(local.substr(colon + 1).c_str(), nullptr, 16));
    s.state = static_cast<int>(std::strtol(state.c_str(), nullptr, 16));
    s.inode = inode;
    if (!s.address.empty()) out.push_back(s);
  }
  return out;
}

std::vector<Socket> system_sockets() {
  std::vector<Socket> out;
  for (const auto& [name, tcp, v6] : {std::tuple{"udp", false, false}, std::tuple{"udp6", false, true},
                                      std::tuple{"tcp", true, false}, std::tuple{"tcp6", true, true}}) {
    std::string text;
    // A table that cannot be read, such as the IPv6 ones where IPv6 is off, is left out and the
    // others still count.
    if (!read_text(std::string("/proc/net/") + name, text)) continue;
    const std::vector<Socket> some = parse_sockets(text, tcp, v6);
    out.insert(out.end(), some.begin(), some.end());
  }
  return out;
}

std::map<unsigned long, pid_t> socket_processes() {
  std::map<unsigned long, pid_t> out;
  for (const pid_t pid : all_processes()) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* d = opendir(dir.c_str());
    // A process whose descriptors cannot be read adds nothing, so its sockets have no owner in the
    // map and taken_ports() can report the port only as held by 0.
    if (d == nullptr) continue;
    while (const dirent* ent = readdir(d)) {
      char link[64];
      const ssize_t n = readlinkat(dirfd(d), ent->d_name, link, sizeof link - 1);
      if (n <= 0) continue;
      // readlinkat does not terminate the text, which is why it was given one byte less than the
      // buffer holds.
      link[n] = '\0';
      unsigned long inode = 0;
      // emplace keeps the first process found for an inode, so a socket shared after a fork is put
      // down to one of its holders only.
      if (std::sscanf(link, "socket:[%lu]", &inode) == 1) out.emplace(inode, pid);
    }
    closedir(d);
  }
  return out;
}

bool can_bind(const Port& port) {
  const int fd = socket(AF_INET, (port.tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // nothing to judge by: the component will say
  // SO_REUSEADDR lets the probe pass over connections in TIME_WAIT, while a listening socket still
  // gives EADDRINUSE.
  if (port.tcp) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port.port));
  inet_pton(AF_INET, port.address.c_str(), &a.sin_addr);
  const bool bound = bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  // Saved before close(), which may change errno.
  const int err = errno;
  close(fd);
  // Only EADDRINUSE counts as taken. Another failure, such as a missing permission, says nothing
  // about a holder.
  return bound || err != EADDRINUSE;
}

std::vector<Socket> candidates(const Port& port, const std::vector<Socket>& sockets) {
  const bool any = port.address == "0.0.0.0";
  std::vector<Socket> v4, v6;
  for (const Socket& s : sockets) {
    if (s.tcp != port.tcp || s.port != port.port) continue;
    // Connected TCP sockets share the local port of their listener and would otherwise be taken
    // for holders.
    if (s.tcp && s.state != 10) continue;  // TCP_LISTEN
    if (!s.v6) {
      if (any || s.address == port.address || s.address == "0.0.0.0") v4.push_back(s);
    } else if (s.address == "::" || s.address == "::ffff:0.0.0.0" || s.address == "::ffff:" + port.address ||
               (any && s.address.rfind("::ffff:", 0) == 0)) {
      v6.push_back(s);
    }
  }
  // The order matters to taken_ports(), which names the first foreign process it finds: an IPv6
  // socket is the weaker suspect, since it may be v6-only.
  v4.insert(v4.end(), v6.begin(), v6.end());
  return v4;
}

// ------------------------------------------------------- System V objects

const char* kind_word(SysvKind kind) {
  // These words go into noted_line(), whose text is compared with earlier notes, so changing one
  // would make old notes stop matching.
  switch (kind) {
    case SysvKind::queue:
      return "msg";
    case SysvKind::segment:
      return "shm";
    case SysvKind::semaphores:
      return "sem";
  }
  return "?";
}

namespace {

Key key_of(SysvKind kind, key_t key, std::string what, Rule rule) {
  Key k;
  k.kind = kind;
  k.key = key;
  k.what = std::move(what);
  k.rule = rule;
  return k;
}

std::string hex_key(key_t key) {
  char text[16];
  // key_t is signed; the cast makes a negative key print as its eight hex digits.
  std::snprintf(text, sizeof text, "0x%08x", static_cast<unsigned>(key));
  return text;
}

}  // namespace

std::vector<Key> suite_keys() {
  std::vector<Key> keys;
  keys.push_back(key_of(SysvKind::queue, eventq::kEventQueueKey, "zageventd's event queue (key 1234)",
                        Rule::event_queue));
  keys.push_back(key_of(SysvKind::segment, 0xBBBD, "the IPMB dispatch segment (key 0xbbbd)", Rule::dispatch_segment));
  keys.push_back(key_of(SysvKind::semaphores, 829, "the fibre-channel adapter plug-in's semaphore (key 829)",
                        Rule::shared));
  for (const package_t* pkg : {&package_foundation, &package_server, &package_storage, &package_nic}) {
    const key_t k = package_queue_key(*pkg);
    // -1 is how ftok reports failure, so no object could be looked up under it.
    if (k == static_cast<key_t>(-1)) continue;
    std::string what = "the ";
    what += pkg->word;
    what += " package queue (key " + hex_key(k) + ")";
    // taken_objects() passes over this rule, so a package queue is listed and may be removed, but
    // does not hold the suite out.
    keys.push_back(key_of(SysvKind::queue, k, what, Rule::taken_back));
  }
  const key_t shared = seheshm::segment_key();
  if (shared != static_cast<key_t>(-1))
    keys.push_back(key_of(SysvKind::segment, shared, "the standard-equipment segment (key " + hex_key(shared) + ")",
                          Rule::shared));
  return keys;
}

namespace {

// The processes that have segment `id` attached: a "/SYSV..." mapping of
// theirs whose inode is the segment's id, in this IPC namespace (another
// namespace numbers its segments apart).
std::vector<pid_t> attached_to(int id) {
  std::vector<pid_t> out;
  struct stat own {};
  // Without its own namespace to compare with, the function names nobody. removable() then sees
  // attachments without processes and keeps the segment.
  if (stat("/proc/self/ns/ipc", &own) != 0) return out;
  for (const pid_t pid : all_processes()) {
    struct stat ns {};
    // Device and inode together identify a namespace. A process whose namespace cannot be read is
    // left out too.
    if (stat(("/proc/" + std::to_string(pid) + "/ns/ipc").c_str(), &ns) != 0 || ns.st_ino != own.st_ino ||
        ns.st_dev != own.st_dev)
      continue;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::string line;
    while (std::getline(maps, line)) {
      if (line.find("/SYSV") == std::string::npos) continue;
      std::istringstream words(line);
      std::string range, perms, offset, device;
      unsigned long inode = 0;
      // For a System V mapping the inode column of maps holds the segment id, so this comparison
      // picks the one segment among all "/SYSV" lines.
      if (words >> range >> perms >> offset >> device >> inode && inode == static_cast<unsigned long>(id)) {
        out.push_back(pid);
        // One matching line is enough; the process is listed once however often it has the segment
        // mapped.
        break;
      }
    }
  }
  return out;
}

// Drops 0, which the kernel gives when no process has done the operation yet, the -1 of a failed
// semctl, and repeats.
void add(std::vector<pid_t>& to, pid_t pid) {
  if (pid > 0 && std::find(to.begin(), to.end(), pid) == to.end()) to.push_back(pid);
}

}  // namespace

std::vector<Object> system_objects(const std::vector<Key>& keys) {
  std::vector<Object> out;
  for (const Key& k : keys) {
    Object o;
    o.key = k;
    o.id = sysv_lookup(k.kind, k.key);
    // No object exists under the key now, so there is nothing to judge.
    if (o.id < 0) continue;
    o.trusted = sysv_trusted(k.kind, o.id);
    switch (k.kind) {
      case SysvKind::queue: {
        msqid_ds ds{};
        // The object may vanish between lookup and this call. Here continue goes on to the next
        // key and leaves the object out, while break leads on to the holder step below.
        if (msgctl(o.id, IPC_STAT, &ds) != 0) continue;
        add(o.named, ds.msg_lspid);
        add(o.named, ds.msg_lrpid);
        break;
      }
      case SysvKind::segment: {
        shmid_ds ds{};
        if (shmctl(o.id, IPC_STAT, &ds) != 0) continue;
        add(o.named, ds.shm_cpid);
        add(o.named, ds.shm_lpid);
        o.attach_count = ds.shm_nattch;
        // Finding the processes means reading the maps of everything in /proc, so it is done only
        // when something is attached.
        if (ds.shm_nattch > 0) o.attached = attached_to(o.id);
        break;
      }
      case SysvKind::semaphores: {
        semid_ds ds{};
        if (semctl(o.id, 0, IPC_STAT, &ds) != 0) continue;
        // GETPID gives the last process to operate on one semaphore, so each of the set is asked.
        for (unsigned long i = 0; i < ds.sem_nsems; ++i) add(o.named, semctl(o.id, static_cast<int>(i), GETPID));
        break;
      }
    }
    if (o.trusted && k.rule == Rule::event_queue) {
      // The record counts only while the process with that pid and that stamp is alive. A dead
      // owner, or a number given to another process, leaves holder at 0, and the queue is then not
      // held.
      if (const auto owner = eventd::queue_owner(o.id); owner && process_alive(owner->pid, owner->stamp)) {
        o.holder = owner->pid;
        add(o.named, owner->pid);
      }
    }
    if (o.trusted && k.rule == Rule::dispatch_segment) o.holder = ipmb::serving_server();
    out.push_back(o);
  }
  return out;
}

// ------------------------------------------------------- judgement

std::vector<Held> taken_ports(const Records& run, const std::vector<Port>& ports,
                              const std::function<bool(const Port&)>& bindable, const std::vector<Socket>& sockets,
                              const std::map<unsigned long, pid_t>& owners) {
  std::vector<Held> out;
  for (const Port& p : ports) {
    // The bind probe alone decides whether a port is taken; sockets and owners serve only to say
    // by whom.
    if (bindable(p)) continue;
    pid_t foreign = 0;
    bool own = false;
    for (const Socket& s : candidates(p, sockets)) {
      const auto it = owners.find(s.inode);
      const pid_t pid = it == owners.end() ? 0 : it->second;
      // One candidate of the run's own clears the port, whatever the others are. Otherwise the
      // first process that can be named is kept, and a socket with no known owner leaves foreign
      // at 0 for the next to fill.
      if (pid != 0 && run.own(pid)) own = true;
      else if (foreign == 0) foreign = pid;
    }
    if (own) continue;
    // Reported even when no candidate was found or named, with 0 as the holder, because the port
    // could not be bound.
    out.push_back({std::string(p.tcp ? "TCP" : "UDP") + " port " + std::to_string(p.port) + " (" + p.user + "'s)",
                   foreign});
  }
  return out;
}

std::vector<Held> taken_objects(const Records& run, const std::vector<Object>& objects) {
  std::vector<Held> out;
  for (const Object& o : objects) {
    if (!o.trusted) continue;  // the daemon of the key removes it
    if (o.key.rule != Rule::event_queue && o.key.rule != Rule::dispatch_segment) continue;
    if (o.holder > 0 && !run.own(o.holder)) out.push_back({o.key.what, o.holder});
  }
  return out;
}

std::string noted_line(const Object& o) {
  // Going through uint32_t keeps a negative key from being sign-extended. Key 0xBBBD with id 5
  // gives "shm 48061 5". The id is part of the line, so an object made anew under the same key
  // does not match an old note.
  return std::string(kind_word(o.key.kind)) + " " + std::to_string(static_cast<unsigned long>(
                                                        static_cast<std::uint32_t>(o.key.key))) +
         " " + std::to_string(o.id);
}

std::set<std::string> in_use(const Records& run, const std::vector<Object>& objects) {
  std::set<std::string> out;
  for (const Object& o : objects) {
    if (!o.trusted) continue;
    bool ours = false;
    // Being attached or being named by the kernel is enough, but the process must still live, as
    // own() is false for an ended one.
    for (const pid_t p : o.attached) ours = ours || run.own(p);
    for (const pid_t p : o.named) ours = ours || run.own(p);
    if (ours) out.insert(noted_line(o));
  }
  return out;
}

std::vector<Object> removable(const Records& run, const std::vector<Object>& objects,
                              const std::set<std::string>& noted) {
  std::vector<Object> out;
  for (const Object& o : objects) {
    if (!o.trusted) continue;
    // Two separate questions are settled: whether the object is the run's, and whether anyone else
    // uses it. Foreign use outweighs ownership, and an object that is neither is left alone.
    bool ours = noted.count(noted_line(o)) > 0;
    bool foreign = o.holder > 0 && !run.own(o.holder);
    // A segment's users are those attached (processes that cannot be seen
    // among them); a queue's and a semaphore set's, those the kernel names.
    for (const pid_t p : o.attached)
      if (!run.own(p)) foreign = true;
    // More attachments than listed processes leave a user unaccounted for, so 2 attachments with 1
    // process listed keep the segment in place.
    if (o.attach_count > o.attached.size()) foreign = true;
    for (const pid_t p : o.named) {
      // A recorded number counts even after its process has ended, which is how a dead component's
      // leftovers are recognised. A segment's creator or last user need not be attached, so it
      // does not make the segment foreign. This program's own pid is excepted, as it may have
      // touched the object itself.
      if (run.recorded(p) || run.own(p)) ours = true;
      else if (o.key.kind != SysvKind::segment && p != getpid() && run.live(p)) foreign = true;
    }
    if (ours && !foreign) out.push_back(o);
  }
  return out;
}

std::string whom(pid_t pid) {
  if (pid <= 0) return "processes that cannot be named";
  std::string comm = "?", environ;
  if (read_text("/proc/" + std::to_string(pid) + "/comm", comm) && !comm.empty() && comm.back() == '\n')
    comm.pop_back();
  std::string out = "pid " + std::to_string(pid) + " (" + comm + ")";
  // A suite's processes are root's, or (snmpd) started by root's waiter: a
  // process of another user's naming a root in its environment is that
  // user's, whatever it names (a set-user-id program it runs too).
  const long uid = process_user(pid);
  // Also taken when the user is -1 because the process has ended; then no user is added to the
  // text.
  if (uid != 0) {
    std::string stat_text;
    long parent = 0;
    if (read_text("/proc/" + std::to_string(pid) + "/stat", stat_text)) {
      // The program name stands in parentheses and may itself hold spaces or ")", so the fields
      // are counted from the last one: state first, then the parent.
      const std::size_t close = stat_text.rfind(')');
      if (close != std::string::npos) std::sscanf(stat_text.c_str() + close + 1, " %*c %ld", &parent);
    }
    // Root's child goes on to the environment check, which is how snmpd gets its suite named.
    // Without a root parent the answer stops at the user.
    if (parent <= 0 || process_user(static_cast<pid_t>(parent)) != 0) {
      if (uid >= 0) out += ", of user " + std::to_string(uid);
      return out;
    }
  }
  if (read_text("/proc/" + std::to_string(pid) + "/environ", environ)) {
    std::size_t at = 0;
    while (at < environ.size()) {
      // The entries are separated by NUL bytes. The last may lack one, in which case find() gives
      // npos and min() brings it back to the end of the text.
      const std::size_t end = std::min(environ.find('\0', at), environ.size());
      // 12 is the length of "TORVEX_ROOT=". The comparison starts at the beginning of an entry, so
      // a longer name ending the same way does not match, and an entry with no value is passed
      // over.
      if (environ.compare(at, 12, "TORVEX_ROOT=") == 0 && end > at + 12) {
        out += ", of the suite under " + environ.substr(at + 12, end - at - 12);
        break;
      }
      at = end + 1;
    }
  }
  return out;
}

}  // namespace torvex::held
