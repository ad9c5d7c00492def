// The simulated remote management board.
//
// Serves the two ways to the board:
//  * the board channel driver "/dev/vqxci": channel create/open/wait; each
//    channel's rings and buffers live in one SysV shared memory segment that
//    the board and every process that opened the channel map; the board walks
//    the send ring, answers each packet and posts the answer on the receive
//    ring, all through the lock-free ring operations of the channel library;
//  * the board event device "/dev/vqxhealth/krid": RJB_SENDPKT (request and
//    answer in one call) and the interface requests.
//
// Every packet that reaches the board is decoded into the board log (a trap
// as generic, specific and varbinds). Board commands are answered from a
// command table; later users add their commands with add_command.
//
// Settings (also through "torvexsim ctl board ..."): the board class (which
// nodes exist and what the status answer reports), a number of busy answers
// on the event device, error answers, failing requests, silence (no answer),
// and an adapter reset (open channels report status 38).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/devseam/devserve.h"

namespace torvex::sim {
class Section;
}

namespace torvex::sim::board {

using Bytes = std::vector<std::uint8_t>;

// Which way a packet came.
enum class Path { kEventDevice, kChannel };
const char* path_name(Path path);

// A board command: the request packet -> the answer packet, or nullopt for
// no answer. The reply header (length, command | 0x8000) is the handler's.
using CommandFn = std::function<std::optional<Bytes>(const Bytes& request, Path path)>;
// A channel command answered with zero or more packets (each a whole packet,
// header included), given the number of the channel it came on.
using ChannelCommandFn = std::function<std::vector<Bytes>(const Bytes& request, std::uint64_t channel)>;

// Builds an answer: header {length, request's sequence, command, 0}, then the
// u32 error code, then body.
Bytes make_reply(const Bytes& request, std::uint16_t command, std::uint32_t errcode,
                 const Bytes& body = {});

// "YYYY-MM-DD hh:mm:ss" of a board date-time word (seconds bits 0-5, minutes
// 6-11, hours 12-16, day 17-21, month 22-25, year offset 26-31).
std::string format_board_clock(std::uint32_t word, int year_base);

// Decodes a packet into one log text ("cmd 14 trap generic=6 specific=... ").
std::string decode_packet(const Bytes& packet);

struct BoardSettings {
  bool krid = false;          // the event device node exists
  bool vqxci = true;          // the channel driver node exists
  int rjbclass = 0;           // rjbclass of the status answer
  bool tvb = true;            // generation: 100-byte status (tvb) or 60 (pzk)
  int busy = 0;               // event-device requests still to answer EBUSY
  std::uint32_t error = 0;    // non-zero: every answer is an error reply with it
  bool fail = false;          // event-device requests fail (EIO); channel packets get no answer
  bool silent = false;        // packets are taken but never answered
  int krid_timeout_ms = 2000; // the event device's own wait for a silent board
  // Per-command error: the command's own reply (command | 0x8000) with this
  // code instead of its answer.
  std::map<std::uint16_t, std::uint32_t> command_errors;
  // "after N": the next `after` packets are answered, then the board turns
  // to `after_mode` (fail or silent) at the packet after them; -1: no such
  // count running. With `after_following` >= 0 the count starts only once a
  // packet of that command has come (that packet is answered, not counted);
  // with `after_of` >= 0 only packets of that command count (others are
  // answered meanwhile).
  int after = -1;
  std::string after_mode;
  int after_following = -1;
  int after_of = -1;
};

// The board firmware's own state: what the status answer (command 2) and the
// configuration commands report, and what the host's write-backs change.
struct Firmware {
  std::uint16_t status_word = 0x00B9;  // battery on, video, session, keyboard, mouse
  std::uint16_t max_users = 12;
  std::uint16_t firmware_version = 0x0210;
  std::uint32_t firmware_date = (12u << 22) | (1u << 17) | (36u << 26);
  std::uint32_t post_errcode = 0;
  std::uint32_t clock = 0;             // date-time word the host set (0: never)
  std::uint32_t hw_revision = 3;
  std::string serial = "TVXSIM000001";
  std::uint16_t cable_status = 0x0064;  // low byte: battery charge
  std::uint32_t latest_event_id = 0;
  std::uint32_t cfg_writecount = 1;
  std::uint32_t post_errcode_mask = 0x1FF;
  std::uint8_t subclass = 0;
  std::string server_name;             // up to 50 bytes
  std::string system_id;               // up to 10 bytes
  std::uint16_t badlogin_thresh = 3;
  std::uint32_t snmp_flags = 0;        // flag word of the SNMP configuration
  std::uint32_t security_switch = 0;
  int fwflags = -1;                    // RJB_GETSMIF firmware flags; -1: by generation
  std::uint32_t interface_word = 0;    // stored by RJB_SETSMIF
  int krid_resets = 0, krid_cancels = 0, command_resets = 0;

  // Communication parameters: serial port and modem (command 6), the tvb
  // card (commands 0x36 and 0x37; its four texts are the modem's).
  std::uint16_t serial_mode = 0, serial_settings = 0x0086;
  std::string serial_text[3] = {"ATZ", "AT&F", "ATDT"};
  std::uint16_t modem_type = 1, modem_settings = 0x00B3;
  std::string modem_text[4] = {"ATZ", "AT&F1E0", "ATDT9,", "AT&C1&D2"};
  std::uint16_t dial_flags = 0x0003, trap_flags = 0x0001, paging_flags = 0, pager_settings = 0x0205;
  std::uint16_t pcmcia_instance = 2, card_type = 1;
  std::string pcmcia_model = "Simulated PCMCIA V.90 modem card";

  // The event log, newest entry first (command 0x0F; a write-back with
  // 0x0200 clears it).
  struct Event {
    std::uint32_t number = 0;
    std::uint32_t datetime = 0;  // year from 1990
    std::string text;
  };
  std::vector<Event> events;
  std::uint32_t next_event = 1;

  // The board's users: the logged-in user (command 8) and the first of the
  // user list (0x0C).
  std::string login_name = "Administrator", user_name = "Administrator";

  // The board's network interface (0x32 settings, 0x34 statistics, 0x3D DNS).
  std::uint32_t nic_settings = 0x0001;
  std::uint8_t nic_condition = 2;
  std::uint16_t nic_mtu = 1500;
  std::uint8_t nic_mac[6] = {0x00, 0x50, 0x8B, 0x12, 0x34, 0x56};
  std::uint32_t nic_ip = 0xC0A80201, nic_mask = 0xFFFFFF00, nic_gateway = 0xC0A802FE;  // 192.168.2.1 ...
  std::string nic_name = "rjb-sim", nic_model = "Simulated Board NIC 10/100";
  std::uint32_t nic_dns = 0xC0A80202;  // 192.168.2.2
  std::uint16_t http_port = 80, telnet_port = 23, https_port = 443;
  std::uint32_t nic_speed = 100, nic_duplex = 1;
  std::uint32_t nic_xmit_bytes = 123456, nic_recv_bytes = 654321;
  std::uint32_t dns_dhcp = 1;
  std::string dns_domain = "example.net";

  // Board-originated SNMP goes to this channel (registered with 0x4F); 0:
  // RJB_GETPKT on the event device.
  std::uint64_t pass_through_channel = 0;
  int relay_answers = 0;
};

class Board {
 public:
  explicit Board(devserve::NodeServer& nodes, std::string log_path = "/var/log/torvexsim/board.log");
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Adds the nodes of the current settings and starts the channel worker.
  void start();
  void stop();

  // Board class presets: 0 none; 3 and 4 the event device answering
  // rjbclass 1 and 2; 5 the channel driver only.
  void set_class(int board_class);
  // Which nodes exist (applied at once when started).
  void set_nodes(bool krid, bool vqxci);
  void set_rjbclass(int rjbclass);
  void set_busy(int count);
  void set_error(std::uint32_t code);
  void set_fail(bool on);
  void set_silent(bool on);
  void set_tvb(bool on);
  void set_krid_timeout_ms(int ms);
  // Error reply for one command only (code 0 removes it).
  void set_command_error(std::uint16_t command, std::uint32_t code);
  // The next `count` packets are answered, then the board fails ("fail") or
  // falls silent ("silent"); "off" cancels a running count. `following`
  // >= 0: the count starts after the next packet of that command; `of` >= 0:
  // only packets of that command are counted.
  void set_after(int count, const std::string& mode, int following = -1, int of = -1);
  // Firmware fields by name (see firmware_fields()); throws
  // std::invalid_argument for an unknown field or a bad value.
  void set_field(const std::string& field, const std::string& value);
  static std::vector<std::string> firmware_fields();
  Firmware firmware() const;
  // Adapter reset: every open channel's reset words are set; its users get 38.
  void reset_adapter();
  BoardSettings settings() const;
  int board_class() const;

  // Adds or replaces a board command.
  void add_command(std::uint16_t command, const std::string& name, CommandFn fn);
  // The second form: packets of `command` on channels created with send
  // packets of `packet_size` bytes go to fn, which answers zero or more
  // packets (other channels keep the one-answer table).
  void add_channel_command(std::uint16_t command, std::uint32_t packet_size, const std::string& name,
                           ChannelCommandFn fn);
  // Posts a board-originated packet on one open channel; false when no such
  // channel is open (or it was reset).
  bool post_to_channel(std::uint64_t channel, const Bytes& packet);
  // Hands a packet to the host: on the channel that registered for
  // pass-through (command 0x4F), else through RJB_GETPKT on the event device.
  void deliver_to_host(const Bytes& packet);
  // Event log entries (newest first); `datetime` 0: the board's clock or now.
  void add_event(const std::string& text, std::uint32_t datetime = 0);
  void clear_events();

  // The log (also appended to the log file under the system root).
  std::vector<std::string> log_lines() const;
  void clear_log();
  std::string log_file() const;
  std::string show() const;
  std::string firmware_show() const;
  std::size_t open_channels() const;

  // Handles one request packet as either path would (tests, other modules).
  std::optional<Bytes> handle(const Bytes& request, Path path);

  // Counting-semaphore sets of the channel driver: sets alive now and the
  // value of one semaphore (-1 when there is no such set or index).
  std::size_t semaphore_sets() const;
  int semaphore_value(int set, int index) const;

  // The board that simulator modules attach to (the board module's own);
  // null while none runs.
  static Board* attached();
  static void set_attached(Board* board);

 private:
  struct Channel;
  struct SemSet;
  struct ChannelCommand {
    std::uint32_t packet_size;
    std::string name;
    ChannelCommandFn fn;
  };
  class ChannelNode;
  class KridNode;
  friend class ChannelNode;
  friend class KridNode;

  void apply_nodes_locked();
  void log(const std::string& line);
  void worker();
  void service(Channel& ch);
  // Wakes the worker and every caller waiting on the board (under mu_).
  void wake_locked();
  std::shared_ptr<Channel> find_channel(std::uint64_t number, std::uint64_t nonce);
  void add_builtin_commands();
  void add_firmware_commands();
  // Counts one packet (of that command) against a running "after" count.
  void count_packet_locked(std::uint16_t command);

  devserve::NodeServer& nodes_;
  std::string log_path_;
  mutable std::mutex mu_;
  BoardSettings s_;
  int class_ = 5;
  bool started_ = false;
  bool krid_added_ = false, vqxci_added_ = false;
  std::map<std::uint16_t, std::pair<std::string, CommandFn>> commands_;
  std::map<std::uint16_t, ChannelCommand> channel_commands_;
  // Semaphore sets (their own lock: a down blocks with it released).
  mutable std::mutex sem_mu_;
  std::condition_variable sem_cv_;
  std::map<int, std::shared_ptr<SemSet>> sem_sets_;
  int next_sem_set_ = 1;
  std::vector<std::shared_ptr<Channel>> channels_;
  std::uint64_t next_channel_ = 1;
  std::deque<Bytes> to_host_;
  Firmware fw_;
  std::uint64_t serving_channel_ = 0;  // the channel whose packet the worker is handling
  // With mu_: the worker's and the waiting callers' wake-ups (wake_locked
  // counts in wakes_; the worker notifies after it filled a ring).
  std::condition_variable events_;
  std::uint64_t wakes_ = 0;

  mutable std::mutex log_mu_;
  std::vector<std::string> log_;

  std::atomic<bool> stop_{false};
  std::thread worker_;
  std::shared_ptr<ChannelNode> channel_node_;
  std::shared_ptr<KridNode> krid_node_;
};

}  // namespace torvex::sim::board
