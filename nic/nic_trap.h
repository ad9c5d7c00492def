// The NIC agent's link traps: a thread reads the kernel's log lines (from the
// FIFO the logger feeds, else /var/log/messages as it grows), and for each
// " NIC Link is Up" / " NIC Link is Down" line sends trap 18005 / 18006 to
// every trapsink of the SNMP configuration, to the management board, and
// mails the line with the trap's text through every "trapemail" command.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "nic/nic_data.h"
#include "peer/snmpclient.h"

struct snmp_pdu;

namespace nic {

inline constexpr const char* kFifoPath = "/var/spool/torvex/nic/messages_fifo";
inline constexpr const char* kMessagesPath = "/var/log/messages";
inline constexpr const char* kSinfoPath = "/var/spool/torvex/server/registry/stdeq/sinfo";
inline constexpr int kLinkUpTrap = 18005;
inline constexpr int kLinkDownTrap = 18006;

// ------------------------------------------------------------------ pieces

struct Destination {
  std::string host;
  std::string community;
  int port = 162;
};
// The trap destinations of the SNMP configuration, in reading order: each
// trapsink line's host, its community (else the first word of the last
// trapcommunity read before it, else default_community) and its port (third
// word, else a ":port" the host carries, else 162).
std::vector<Destination> destinations(const torvex::peer::snmp::conf& c, const std::string& default_community);

// Splits the log into complete lines. Text after the last newline of a read
// is kept and completed by the next one, at most kMaxCarry bytes of it (a
// longer unfinished line is dropped).
class LineSplitter {
 public:
  static constexpr std::size_t kMaxCarry = 6144;
  std::vector<std::string> feed(std::string_view chunk);
  void reset() { carry_.clear(); }

 private:
  std::string carry_;
  bool dropping_ = false;
};

// A link line: its trap and status and the interface it names ("" when the
// line names none).
struct LinkLine {
  int trap = 0;    // 18005, 18006, or 0 for " NIC Link is " without Up or Down
  int status = 0;  // 2 up, 4 down
  std::string interface;
};
// None when the line is no link line (no " NIC Link is ").
std::optional<LinkLine> parse_link_line(std::string_view line);

// The facts a trap carries about the adapter (defaults when it is unknown).
struct TrapFacts {
  bool found = false;  // the interface is one of the adapters
  int index = 1;
  std::string slot = "-1", port = "-1";
  std::string system_id = "UNKNOWN";
  std::string description = "EMPTY", part_number = "UNKNOWN";
  int pci_bus = 255, pci_device = 255;
  std::string address = "0.0.0.0";
};
// The adapter named by the link line in a copy of the NIC data.
TrapFacts trap_facts(const LinkLine& link, const NicData& data);

// One varbind as handed to the SNMP library: OID, type letter, value text.
struct Varbind {
  std::vector<std::uint32_t> oid;
  char type;
  std::string value;
};
std::vector<Varbind> link_varbinds(const std::string& sysname, const LinkLine& link, const TrapFacts& f);

// The system id from the standard-equipment agent's sinfo file (its last
// nine bytes, beginning with "VQX"); "UNKNOWN" otherwise (warnings once).
std::string read_system_id(const std::string& sys_path);

// An SNMPv1 enterprise-specific trap PDU with the varbinds; null when a
// varbind cannot be added.
snmp_pdu* make_link_pdu(int trap, const std::vector<Varbind>& varbinds);

// ------------------------------------------------------------------ thread

class TrapThread {
 public:
  explicit TrapThread(Collector& data);
  ~TrapThread();
  // Starts the thread; false when it could not be started.
  bool start();
  // Makes the thread read its configuration again before the next line.
  void request_reload() { reload_ = true; }

  // One chunk of log text, as the loops read it (tests).
  void scan(std::string_view chunk);
  // Loads the trap destinations and the mail commands (tests).
  void load_configuration();
  const std::vector<Destination>& destinations_for_test() const { return dest_; }
  // True once the thread reads its source (the FIFO, or the log file from
  // its end): lines written from then on are seen (tests).
  bool reading() const { return reading_; }

 private:
  void run();
  void fifo_loop(int fd);
  void log_loop();
  void maybe_reload();
  void handle(const std::string& line);
  bool send(const LinkLine& link, std::string& message);
  void mail(const std::string& message);

  Collector& data_;
  std::thread thread_;
  std::atomic<bool> reload_{false};
  std::atomic<bool> stop_{false};      // ends the log-file loop (tests)
  std::atomic<bool> file_mode_{false};
  std::atomic<bool> reading_{false};
  std::vector<Destination> dest_;
  std::vector<std::string> mail_;
  LineSplitter splitter_;
  int address_failures_ = 0;
};

}  // namespace nic
