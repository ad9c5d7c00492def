// The simulated rack: the chassis controllers that the management board
// reaches over IPMB.
//
// Attached to the simulated board, it takes the IPMB packets (header
// {length, 0, 0, 1}, then one IPMB message) of channels created with 64-byte
// packets. The board's own controller (slave address 0) answers Enable
// Message Channel Receive with the profile's own IPMB address, acknowledges
// Send Message and queues the bridged controller's reply behind an 8-byte
// notice for Get Message (completion code 0x80 when the queue is empty).
// The chassis controllers (slave address 0x20) answer net function 0x30:
// write (2) and read (3) of a memory block, record reads (4) and record
// reads of another chassis (6), and ICMB bridge requests (net function 2,
// command 0x20, one and two hops).
//
// Settings (profile and "torvexsim ctl rack ..."): every record of every
// chassis, alerts from a controller, a number of busy answers (0xC4),
// silence, and bridged replies that never come.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "sim/board/board.h"

namespace torvex::sim::rack {

using Bytes = std::vector<std::uint8_t>;

struct Chassis {
  std::uint16_t address = 0;  // ICMB address
  bool present = true;
  std::uint16_t record_id = 0;
  std::uint8_t manufacturer = 0;
  std::uint16_t product = 0;
  std::uint16_t previous = 0, next = 0;
  std::uint8_t fw_major = 1, fw_minor = 0, zone = 0;
  std::string serial;
  std::vector<std::array<std::uint8_t, 5>> bays;       // chassis components
  std::array<std::uint8_t, 8> health{};                // enclosure health
  std::array<std::uint8_t, 6> power{};                 // power enclosure health
  std::map<int, std::array<std::uint8_t, 21>> supplies;  // power supply health by number
  std::map<int, Bytes> memory;                          // memory blocks (32 bytes each)
};

class Rack {
 public:
  // Registers with the board for IPMB channels.
  explicit Rack(board::Board& board);
  ~Rack();
  Rack(const Rack&) = delete;
  Rack& operator=(const Rack&) = delete;

  // The board's own IPMB address (answered to Enable Message Channel Receive).
  void set_own_address(std::uint8_t address);
  // A chassis by ICMB address, added at the end of the list when new; the
  // first one added is the local chassis.
  Chassis& chassis(std::uint16_t address);
  // Sets one record field as a profile line would ("KEY = VALUE"); throws
  // std::invalid_argument naming the problem.
  void set(std::uint16_t address, const std::string& key, const std::string& value);
  static const char* keys_help();

  // An alert: a request of net function 0x30 with `command` and `data` from
  // the local controller, queued for Get Message and announced on the
  // channel that enabled message receive. False when no channel did.
  bool alert(std::uint8_t command, const Bytes& data);
  void set_busy(int count);            // the next N controller answers are 0xC4
  void set_silent(bool on);            // nothing is answered
  void set_drop_bridged(bool on);      // Send Message is acknowledged, its reply never queued

  // One packet of an IPMB channel -> the packets answered.
  std::vector<Bytes> handle(const Bytes& packet, std::uint64_t channel);
  std::string show() const;
  // The channel that enabled message receive (0: none).
  std::uint64_t receive_channel() const;
  // Times a record or request counter moved ("send message", "get message",
  // "alerts", "busy", "dropped", "direct", "packets").
  unsigned count(const std::string& what) const;

 private:
  struct Answer {
    std::uint8_t cc = 0;
    Bytes data;
  };
  Answer controller(std::uint8_t net_fn, std::uint8_t command, const Bytes& data);
  Answer record(const Chassis* c, int kind, int index, int sub, bool has_sub);
  Chassis* find(std::uint16_t address);
  Chassis* local_chassis();
  std::vector<Chassis*> present();

  board::Board& board_;
  mutable std::mutex mu_;
  std::uint8_t own_address_ = 0xB4;
  std::deque<Chassis> chassis_;  // references stay valid as it grows
  std::deque<Bytes> queue_;  // for Get Message: messages from their net-function byte
  std::uint64_t receive_channel_ = 0;
  int busy_ = 0;
  bool silent_ = false, drop_bridged_ = false;
  std::uint8_t alert_seq_ = 0;
  std::map<std::string, unsigned> counts_;
};

// The IPMB message helpers the rack uses (exposed for tests).
std::uint8_t checksum(const std::uint8_t* bytes, std::size_t n);
Bytes packet_of(const Bytes& message);

}  // namespace torvex::sim::rack
