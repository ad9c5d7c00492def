/*
 * Watches the log text for network link changes and reports them as SNMP traps, to the management
 * board and by mail. The thread loads its configuration, then stays in one of two read loops, FIFO
 * or log file, which pass raw chunks to scan; from there a complete line goes through parsing,
 * fact gathering, varbinds and the PDU to the sender, and its text ends in the mail commands. The
 * free functions hold the parts that need no thread. Destinations, mail commands and the line
 * splitter carry no lock: the loops use them on their own thread, and a reload request from
 * outside only sets an atomic flag that the loops pick up between reads.
 */
#include "nic/nic_trap.h"

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sstream>

#include "framework/lib.h"
#include "platform/devseam/netif.h"
#include "platform/override.h"
#include "platform/root.h"
#include "peer/trap.h"
#include "framework/zagconf.h"
#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/rjb_trap.h"
#include "vqxci/linux/rjb_trap_snmp.h"

namespace nic {

namespace snmp = torvex::peer::snmp;

namespace {

constexpr std::size_t kReadMax = 2047;
// Bound in bytes on the mailed text, log line and trap description together; handle cuts to one
// byte less.
constexpr std::size_t kMessageMax = 6144;
constexpr std::time_t kHour = 3600;

// Leading white space is skipped, and an empty or blank string gives "", which destinations takes
// as no community set.
std::string first_word(const std::string& s) {
  std::istringstream in(s);
  std::string w;
  in >> w;
  return w;
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The board's messages in this agent's words.
void board_report(vqxci::BoardEvent e, int code) {
  // The code is printed only for a failed send and an error reply; the other messages leave it
  // out.
  switch (e) {
    case vqxci::BoardEvent::kNoBoard:
      std::fprintf(stderr, "Open %s failed, traps will not be sent over Remote Vistrel Board, %s,%d.\n",
                   kKridDevice, source_name(__FILE__), __LINE__);
      break;
    case vqxci::BoardEvent::kSendFailed:
      std::fprintf(stderr, "Could not send snmp trap to Remote Vistrel Board, %d %s,%d\n", code, source_name(__FILE__), __LINE__);
      break;
    case vqxci::BoardEvent::kErrorReply:
      std::fprintf(stderr, "Error Response received from Remote Vistrel Board, %d %s,%d\n", code, source_name(__FILE__),
                   __LINE__);
      break;
    default:
      std::fprintf(stderr, "Could not send snmp trap to Remote Vistrel Board, %s,%d\n", source_name(__FILE__), __LINE__);
      break;
  }
}

void board_trap(int trap, const snmp_pdu* pdu) {
  char packet[vqxci::kTrapPacketBuffer];
  int length = sizeof packet;
  // length goes in as the room in packet and comes back as the size to send, so it must not be
  // used when the build fails.
  if (const int e = rjb_trap_build(trap, pdu, packet, &length); e != 0) {
    std::fprintf(stderr, "rjb_trap_build() call failed, %d, %s,%d \n", e, source_name(__FILE__), __LINE__);
    return;
  }
  vqxci::board_send_trap(reinterpret_cast<const std::uint8_t*>(packet), static_cast<std::size_t>(length), false,
                         board_report);
}

// "<agent address>[ (<its name>)]: Enterprise Specific Trap (<n>)\n Uptime: <t>\n"
// and each varbind as the SNMP library prints it.
std::string trap_text(int trap, const snmp_pdu* pdu) {
  in_addr a;
  std::memcpy(&a, pdu->agent_addr, 4);
  // This text stays in place should inet_ntop fail, so the message still begins with an address.
  char addr[INET_ADDRSTRLEN] = "0.0.0.0";
  inet_ntop(AF_INET, &a, addr, sizeof addr);
  std::string text = addr;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr = a;
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0)
    text += std::string(" (") + host + ")";
  char up[64];
  uptime_string(static_cast<u_long>(pdu->time), up);
  char buf[256];
  std::snprintf(buf, sizeof buf, ": Enterprise Specific Trap (%d)\n Uptime: %s\n", trap, up);
  text += buf;
  for (const netsnmp_variable_list* v = pdu->variables; v; v = v->next_variable) {
    char line[1024];
    // A negative result means the printed variable does not fit in line; it is left out and the
    // following ones are still added.
    if (snprint_variable(line, sizeof line, v->name, v->name_length, v) < 0) continue;
    text += line;
    text += "\n";
  }
  return text;
}

}  // namespace

// ------------------------------------------------------------------ pieces

std::vector<Destination> destinations(const snmp::conf& c, const std::string& default_community) {
  std::vector<Destination> out;
  for (const auto& line : c.sink_lines) {
    if (line.words.empty()) continue;
    Destination d;
    // Host and community words are cut to 255 characters.
    d.host = line.words[0].substr(0, 255);
    if (line.words.size() >= 2)
      d.community = line.words[1].substr(0, 255);
    else if (const std::string w = first_word(line.trap_community); !w.empty())
      d.community = w;
    else
      d.community = default_community;
    d.port = 162;
    // A host written with its own port.
    if (const auto colon = d.host.rfind(':'); colon != std::string::npos && d.host.find(':') == colon) {
      // Reached only when the host has exactly one colon, so an IPv6 address with several is left
      // whole. "mgmt:1162" becomes host "mgmt" and port 1162, while "udp:mgmt" stays as it is
      // because its tail is not a number.
      const std::string p = d.host.substr(colon + 1);
      // Five digits at most keep the value well inside the range of int for atoi.
      if (!p.empty() && p.size() <= 5 && p.find_first_not_of("0123456789") == std::string::npos) {
        d.port = std::atoi(p.c_str());
        d.host = d.host.substr(0, colon);
      }
    }
    // Comes after the host's own port so that the third word wins: "mgmt:1162 public 2162" gives
    // port 2162.
    if (line.words.size() >= 3) d.port = std::atoi(line.words[2].c_str());
    out.push_back(d);
  }
  return out;
}

// Walks the chunk newline by newline. One chunk can finish a carried line, hold several whole ones
// and leave a new remainder: with "eth0 NIC" carried, "Link\nabc\nde" returns two lines and
// carries "de". Returned lines have no newline.
std::vector<std::string> LineSplitter::feed(std::string_view chunk) {
  std::vector<std::string> lines;
  while (!chunk.empty()) {
    const auto nl = chunk.find('\n');
    if (nl == std::string_view::npos) {
      // An unfinished line waits for the next read, within the bound.
      if (!dropping_ && carry_.size() + chunk.size() <= kMaxCarry) {
        carry_.append(chunk);
      } else {
        // Too long to keep: 6000 carried bytes plus 2047 new ones without a newline pass the 6144
        // limit. The start is thrown away and dropping_ makes the rest be skipped up to the next
        // newline, so the tail is not taken for a line of its own.
        carry_.clear();
        dropping_ = true;
      }
      break;
    }
    // While dropping, this newline only ends the oversized line; normal collection begins again
    // after it.
    if (!dropping_) {
      carry_.append(chunk.substr(0, nl));
      lines.push_back(std::move(carry_));
    }
    // A moved-from string has no specified content, so it is emptied before the next line is
    // collected in it.
    carry_.clear();
    dropping_ = false;
    chunk.remove_prefix(nl + 1);
  }
  return lines;
}

// Three outcomes matter to the caller: none for other lines, a result with trap 0 that is mailed
// but not sent as a trap, and a result with a trap number that is both.
std::optional<LinkLine> parse_link_line(std::string_view line) {
  if (line.find(" NIC Link is ") == std::string_view::npos) return std::nullopt;
  LinkLine l;
  if (line.find(" NIC Link is Up") != std::string_view::npos) {
    l.trap = kLinkUpTrap;
    l.status = 2;
  } else if (line.find(" NIC Link is Down") != std::string_view::npos) {
    l.trap = kLinkDownTrap;
    l.status = 4;
  } else {
    return l;
  }
  const auto at = line.find(": eth");
  if (at == std::string_view::npos) {
    l.trap = 0;  // no interface: nothing is sent
    return l;
  }
  // Skips the colon and the space, so "kernel: eth0 NIC Link is Down" gives "eth0". The name runs
  // to the next blank and is cut to 63 characters; with no blank after it, the interface stays
  // empty but the trap is kept.
  const auto name = line.substr(at + 2);
  const auto blank = name.find(' ');
  if (blank != std::string_view::npos) l.interface = std::string(name.substr(0, std::min<std::size_t>(blank, 63)));
  return l;
}

// The name must match exactly, and the first adapter that matches is used. Without a match the
// defaults of TrapFacts remain, so a trap can still be built for an unknown interface.
TrapFacts trap_facts(const LinkLine& link, const NicData& data) {
  TrapFacts f;
  if (link.interface.empty()) return f;
  for (const Adapter& a : data.adapters) {
    if (a.name != link.interface) continue;
    f.found = true;
    f.index = a.index;
    f.slot = std::to_string(a.slot);
    f.port = std::to_string(a.port);
    f.description = a.description.substr(0, 255);
    f.part_number = a.part_number.substr(0, 255);
    f.pci_bus = a.pci_bus;
    f.pci_device = a.pci_device;
    break;
  }
  return f;
}

std::vector<Varbind> link_varbinds(const std::string& sysname, const LinkLine& link, const TrapFacts& f) {
  using O = std::vector<std::uint32_t>;
  // The adapter index is the last sub-id of the table columns below, so it selects the row the
  // trap speaks of; an unknown adapter uses row 1.
  const auto i = static_cast<std::uint32_t>(f.index);
  O address = {1, 3, 6, 1, 2, 1, 4, 20, 1, 1};
  unsigned a[4] = {0, 0, 0, 0};
  std::sscanf(f.address.c_str(), "%u.%u.%u.%u", &a[0], &a[1], &a[2], &a[3]);
  for (unsigned x : a) address.push_back(x & 0xFF);
  return {
      {{1, 3, 6, 1, 2, 1, 1, 5, 0}, 's', sysname.empty() ? "UNKNOWN" : sysname},
      {{1, 3, 6, 1, 4, 1, 232, 11, 2, 11, 1, 0}, 'i', "0"},
      {{1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 5, i}, 'i', f.slot},
      {{1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 10, i}, 'i', f.port},
      {{1, 3, 6, 1, 4, 1, 232, 2, 2, 4, 17, 0}, 's', f.system_id},
      {{1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 14, i}, 'i', std::to_string(link.status)},
      {{1, 3, 6, 1, 4, 1, 232, 1, 2, 13, 1, 1, 5, static_cast<std::uint32_t>(f.pci_bus) & 0xFF,
        static_cast<std::uint32_t>(f.pci_device) & 0xFF},
       's', f.description},
      {{1, 3, 6, 1, 4, 1, 232, 18, 2, 3, 1, 1, 32, i}, 's', f.part_number},
      {address, 'a', f.address},
  };
}

std::string read_system_id(const std::string& sys_path) {
  // Kept for the life of the process, so these two warnings appear once although the file is read
  // again for later traps. A file that cannot be opened or is read short gives "UNKNOWN" without a
  // message.
  static bool seek_said = false, id_said = false;
  const int fd = ::open(torvex::root_path(sys_path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "UNKNOWN";
  unsigned char b[9] = {};
  // Fails for a file shorter than nine bytes, since the position would lie before its start.
  bool ok = ::lseek(fd, -9, SEEK_END) >= 0;
  if (!ok && !seek_said) {
    seek_said = true;
    std::fprintf(stderr, "WARNING: could not seek %s, %d, %s,%d\n", sys_path.c_str(), errno, source_name(__FILE__), __LINE__);
  }
  if (ok) ok = ::read(fd, b, 9) == 9;
  ::close(fd);
  if (!ok) return "UNKNOWN";
  // The ninth byte gives way to the terminator, so the id has at most eight characters: "VQX12345"
  // followed by a newline gives "VQX12345".
  b[8] = 0;
  if (std::memcmp(b, "VQX", 3) != 0) {
    if (!id_said) {
      id_said = true;
      std::fprintf(stderr, "WARNING: could not find systemid in %s, %s,%d\n", sys_path.c_str(), source_name(__FILE__), __LINE__);
      for (int k = 0; k < 8; ++k) std::fprintf(stderr, "%#x, ", b[k]);
      std::fprintf(stderr, "%#x %s,%d\n", b[8], source_name(__FILE__), __LINE__);
    }
    return "UNKNOWN";
  }
  return std::string(reinterpret_cast<const char*>(b));
}

// The caller owns the result and must free it or hand it to a successful snmp_send.
snmp_pdu* make_link_pdu(int trap, const std::vector<Varbind>& varbinds) {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_TRAP);
  if (pdu == nullptr) return nullptr;
  static const oid ent[] = {1, 3, 6, 1, 4, 1, 232};
  // The PDU needs its own heap copy, because snmp_free_pdu frees the enterprise OID along with the
  // rest.
  pdu->enterprise = snmp_duplicate_objid(ent, 7);
  pdu->enterprise_length = 7;
  const in_addr_t a = torvex::peer::trap_agent_address();
  // Copied as raw bytes, since the address is already in network order as the PDU field expects.
  std::memcpy(pdu->agent_addr, &a, 4);
  pdu->trap_type = SNMP_TRAP_ENTERPRISESPECIFIC;
  pdu->specific_type = trap;
  pdu->time = get_uptime();
  for (const Varbind& v : varbinds) {
    std::vector<oid> name(v.oid.begin(), v.oid.end());
    // The library parses the value text by its type letter and returns nonzero when it does not
    // fit, for instance a word given for type 'i'. The half-built PDU is then freed here, so the
    // caller has nothing to clean up.
    if (snmp_add_var(pdu, name.data(), name.size(), v.type, v.value.c_str()) != 0) {
      snmp_free_pdu(pdu);
      return nullptr;
    }
  }
  return pdu;
}

// ------------------------------------------------------------------ thread

TrapThread::TrapThread(Collector& data) : data_(data) {}

TrapThread::~TrapThread() {
  if (!thread_.joinable()) return;
  // The log-file loop looks at the stop flag; a FIFO read cannot be left.
  stop_ = true;
  // The join can last as long as a pause of the log loop, which looks at the flag only between its
  // sleeps.
  if (file_mode_)
    thread_.join();
  else
    thread_.detach();
}

// Call it once per object: assigning to a std::thread that is still joinable ends the process.
bool TrapThread::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void TrapThread::load_configuration() {
  snmp::init_snmp_appname("vqxnicd");
  snmp::init_library();
  // A value already in the environment wins. One set here stays set, so later reloads use the same
  // search path.
  if (std::getenv("SNMPCONFPATH") == nullptr) {
    const char* home = std::getenv("HOME");
    if (setenv("SNMPCONFPATH",
               snmp::default_confpath(snmp::detect_distribution(torvex::root_path("/etc/issue")), home ? home : "~")
                   .c_str(),
               1) != 0)
      std::fprintf(stderr, "ERROR: could not set SNMPCONFPATH env var, %d, %s,%d\n", errno, source_name(__FILE__), __LINE__);
  }
  const char* path = std::getenv("SNMPCONFPATH");
  dest_ = destinations(snmp::read_snmpd_conf(path ? path : "", false), snmp::default_community());
  // Only a warning, because traps still go to the board and by mail without any destination.
  if (dest_.empty())
    std::fprintf(stderr, "%s not load any trap destinations, %s,%d\n", "WARNING: vqxnicd did", source_name(__FILE__), __LINE__);
  // The mail commands of zag.conf, only from a file root keeps to itself.
  const std::string zag = torvex::zag_conf_path();
  // Emptied first, so a reload that does not accept the file leaves no mail commands from the
  // earlier load.
  mail_.clear();
  if (torvex::zag_conf_trusted(zag)) mail_ = torvex::peer::read_zag_conf(zag);
}

void TrapThread::maybe_reload() {
  // Reading and clearing the flag in one step before loading means a request made during the load
  // is kept for the next call.
  if (reload_.exchange(false)) load_configuration();
}

void TrapThread::run() {
  load_configuration();
  const std::string fifo = torvex::root_path(kFifoPath);
  // Opening a FIFO for reading blocks until a writer has it open, so reading_ can stay false for a
  // long time after start.
  const int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "WARNING: could not open FIFO %s, %d, using %s, %s,%d\n", kFifoPath, errno, kMessagesPath,
                 source_name(__FILE__), __LINE__);
    // Decided once: after falling back to the log file the thread does not try the FIFO again.
    file_mode_ = true;
    log_loop();
    return;
  }
  reading_ = true;
  fifo_loop(fd);
}

void TrapThread::fifo_loop(int fd) {
  const std::string fifo = torvex::root_path(kFifoPath);
  std::time_t said = 0;
  char buf[kReadMax + 1];
  for (;;) {
    const ssize_t n = ::read(fd, buf, kReadMax);
    // Stands between the read and the scan, so a reload requested while the read was blocked
    // already applies to the text that ended the wait.
    maybe_reload();
    if (n > 0) {
      scan(std::string_view(buf, static_cast<std::size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The writer left (or the read failed): open the FIFO again after a
    // second, waiting for the next writer; said once an hour.
    ::close(fd);
    // The unfinished text of the writer that left must not be joined to the first line of the next
    // one.
    splitter_.reset();
    for (;;) {
      const std::time_t t = std::time(nullptr);
      if (said == 0 || t - said >= kHour) {
        said = t;
        std::fprintf(stderr, "WARNING: FIFO %s lost its writer, opening it again, %s,%d\n", kFifoPath, source_name(__FILE__),
                     __LINE__);
      }
      // The pause keeps the loop from spinning when the open fails at once or writers come and go
      // quickly.
      sleep_ms(1000);
      fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) break;
    }
  }
}

void TrapThread::log_loop() {
  const std::string path = torvex::root_path(kMessagesPath);
  const long pause = static_cast<long>(torvex::env_override("TORVEX_NIC_LOG_POLL_MS", 10000, 600000));
  bool open_said = false, stat_said = false;
  int fd = -1;
  ino_t inode = 0;
  off_t size = 0;
  // Opens the log, waiting as long as it cannot be opened, and sets fd, inode and size together.
  // At startup it goes to the end so that old link lines send no traps; after a rotation it begins
  // at 0. False means stop was requested or fstat failed, and log_loop then returns.
  auto open_log = [&](bool at_end) {
    while ((fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      if (stop_) return false;
      if (!open_said)
        std::fprintf(stderr, "WARNING: could not open %s, errno=%d, %s,%d, will retry\n", kMessagesPath, errno,
                     source_name(__FILE__), __LINE__);
      open_said = true;
      sleep_ms(pause);
      maybe_reload();
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      std::fprintf(stderr, "ERROR: zagnic; could not fstat %s (%d), %d, %s,%d\n", kMessagesPath, fd, errno, source_name(__FILE__),
                   __LINE__);
      ::close(fd);
      return false;
    }
    inode = st.st_ino;
    size = at_end ? st.st_size : 0;
    if (at_end) ::lseek(fd, 0, SEEK_END);
    splitter_.reset();
    return true;
  };
  if (!open_log(true)) return;
  reading_ = true;
  char buf[kReadMax + 1];
  while (!stop_) {
    sleep_ms(pause);
    maybe_reload();
    struct stat st;
    // The path can be absent for a moment while the log is rotated, so this waits for it to come
    // back.
    while (::stat(path.c_str(), &st) != 0) {
      if (stop_) break;
      if (!stat_said)
        std::fprintf(stderr, "WARNING: could not stat %s, %d, %s,%d\n", kMessagesPath, errno, source_name(__FILE__), __LINE__);
      stat_said = true;
      sleep_ms(pause);
    }
    // The break above leaves only the inner loop, with st not filled in, so the flag is tested
    // again before st is used.
    if (stop_) break;
    if (st.st_ino != inode) {
      // Rotated: the new file from its start.
      ::close(fd);
      if (!open_log(false)) return;
    } else if (st.st_size < size) {
      // Truncated in place: read it again from its start.
      ::lseek(fd, 0, SEEK_SET);
      splitter_.reset();
      size = 0;
    }
    if (st.st_size == size) continue;
    ssize_t n;
    while ((n = ::read(fd, buf, kReadMax)) > 0) scan(std::string_view(buf, static_cast<std::size_t>(n)));
    // The size seen before reading, used only to notice change. Text appended meanwhile may
    // already have been read; the next round then finds a new size and reads on from the file
    // position, so nothing is handled twice.
    size = st.st_size;
  }
  ::close(fd);
}

void TrapThread::scan(std::string_view chunk) {
  for (const std::string& line : splitter_.feed(chunk))
    if (line.find(" NIC Link is ") != std::string::npos) handle(line);
}

void TrapThread::handle(const std::string& line) {
  // Parsing uses the whole line; only the mailed copy is cut. It is at most 6143 characters plus
  // the newline, and send appends the trap's text to it.
  std::string message = line.substr(0, kMessageMax - 1) + "\n";
  if (const auto link = parse_link_line(line); link && link->trap != 0) send(*link, message);
  if (message.size() > kMessageMax - 1) message.resize(kMessageMax - 1);
  // Mail goes out whatever send returned, and also for link lines that carry no trap.
  mail(message);
}

bool TrapThread::send(const LinkLine& link, std::string& message) {
  // Works on a copy of the NIC data, taken anew for this line.
  TrapFacts f = trap_facts(link, data_.copy());
  // For an adapter it knows, the trap carries the system id and the address.
  if (f.found) {
    f.system_id = read_system_id(kSinfoPath);
    in_addr a;
    if (torvex::netif::get_address(link.interface.c_str(), a) == 0) {
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a, text, sizeof text);
      f.address = text;
    } else if (address_failures_++ < 5) {
      std::fprintf(stderr, "WARNING: could not get addr from \"%s\", %s,%d\n", link.interface.c_str(), source_name(__FILE__),
                   __LINE__);
    }
  }
  utsname u{};
  const std::string sysname = uname(&u) == 0 ? u.nodename : "";
  const auto varbinds = link_varbinds(sysname, link, f);

  bool first = true;
  // Several destinations still mean one event: the flag lets only the first PDU built add its text
  // to the message and go to the board.
  auto first_pdu = [&](snmp_pdu* pdu) {
    if (!first) return;
    first = false;
    message += trap_text(link.trap, pdu);
    board_trap(link.trap, pdu);
  };
  if (dest_.empty()) {
    // Without destinations a PDU is still built, as the source for the mail text and the board
    // packet.
    snmp_pdu* pdu = make_link_pdu(link.trap, varbinds);
    if (pdu == nullptr) {
      std::fprintf(stderr, "ERROR: zagnic; snmp_add_var failed, %d, %s,%d\n", 0, source_name(__FILE__), __LINE__);
      return false;
    }
    first_pdu(pdu);
    snmp_free_pdu(pdu);
    return true;
  }
  for (const Destination& d : dest_) {
    netsnmp_session s;
    snmp_sess_init(&s);
    // Must agree with make_link_pdu, which fills in the version 1 trap fields.
    s.version = SNMP_VERSION_1;
    // The session only borrows these strings, so peer has to outlive the snmp_open call, which
    // makes its own copy.
    const std::string peer = d.host + ":" + std::to_string(d.port);
    s.peername = const_cast<char*>(peer.c_str());
    s.community = reinterpret_cast<u_char*>(const_cast<char*>(d.community.c_str()));
    s.community_len = d.community.size();
    s.callback = nullptr;
    netsnmp_session* ss = snmp_open(&s);
    if (ss == nullptr) {
      snmp_sess_perror("vqx_nic_trapd", &s);
      // One destination that cannot be opened does not keep the trap from the others.
      continue;
    }
    // Built anew for this destination, because a successful snmp_send frees the PDU it is given.
    snmp_pdu* pdu = make_link_pdu(link.trap, varbinds);
    if (pdu == nullptr) {
      std::fprintf(stderr, "ERROR: zagnic; snmp_add_var failed, %d, %s,%d\n", 0, source_name(__FILE__), __LINE__);
      snmp_close(ss);
      return false;
    }
    // Has to come before snmp_send, after which the PDU may be gone.
    first_pdu(pdu);
    if (snmp_send(ss, pdu) == 0) {
      snmp_sess_perror("vqx_nic_trapd", ss);
      // On failure the library leaves the PDU to the caller; freeing it after a success would free
      // it twice.
      snmp_free_pdu(pdu);
    }
    snmp_close(ss);
  }
  return true;
}

void TrapThread::mail(const std::string& message) {
  // The commands run one after another on the reading thread, with the same text for each.
  for (const std::string& cmd : mail_) send_mail(cmd.c_str(), message.c_str());
}

}  // namespace nic
