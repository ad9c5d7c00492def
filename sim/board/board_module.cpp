// The management board as a simulator module.
//
// Profile section (optional; without it no board is present):
//   [board]
//   class = 5            # 0 none, 3 or 4 event-device board, 5 channel board
//   generation = tvb     # tvb or pzk (size of the status answer)
//   rjbclass = 1         # overrides what the status answer reports
//   # firmware fields (torvexsim ctl board set FIELD VALUE takes the same):
//   status_word = 0x00B9 # bits 0x01 battery enabled, 0x02 alerts, 0x04 pending
//                        # alerts, 0x08 video, 0x10 remote session, 0x20 keyboard
//                        # cable, 0x40 bad-login attempts, 0x80 mouse cable
//   firmware_version = 0x0105   firmware_date = WORD   post_errcode = N
//   hw_revision = N      cable_status = 0x0064 (low byte: battery charge; 0x4000
//                        battery disconnected, 0x8000 battery failed)
//   serial = TEXT        subclass = N   post_errcode_mask = N   cfg_writecount = N
//   server_name = TEXT   system_id = DIGITS   badlogin_thresh = N
//   snmp_flags = N       security_switch = N   fwflags = tvb|pzk|both|none|auto
//   latest_event_id = N  max_users = N   clock = WORD
//   communication: serial_mode, serial_settings, serial_text1..3, modem_type,
//   modem_settings, modem_text1..4, dial_flags, trap_flags, paging_flags,
//   pager_settings, pcmcia_instance, card_type, pcmcia_model
//   network interface: nic_settings, nic_condition, nic_mtu, nic_mac (aa:bb:..),
//   nic_ip, nic_mask, nic_gateway, nic_dns (dotted), http_port, telnet_port,
//   https_port, nic_name, nic_model, nic_speed,
//   nic_duplex, nic_xmit_bytes, nic_recv_bytes, dns_dhcp, dns_domain
//   users: login_name (command 8), user_name (first of the 0x0C list)
//   event = TEXT         an event-log entry (newest last in the profile)
//
// Control: "torvexsim ctl board <setting> ..." (see the usage text), and
// "torvexsim ctl show board".
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "platform/root.h"
#include "sim/board/board.h"
#include "sim/board/board_snmp.h"
#include "sim/module.h"
#include "sim/simulator.h"

namespace torvex::sim::board {
namespace {

constexpr const char* kUsage =
    "board SETTING...: the simulated management board\n"
    "  board class 0|3|4|5        no board, event-device board (rjbclass 1 or 2), channel board\n"
    "  board krid on|off          the event device node /dev/vqxhealth/krid\n"
    "  board vqxci on|off         the channel driver node /dev/vqxci\n"
    "  board rjbclass N           rjbclass reported by the status answer\n"
    "  board generation tvb|pzk   100- or 60-byte status answer\n"
    "  board busy N               the next N event-device requests answer EBUSY\n"
    "  board error CODE           every answer is an error reply with CODE (0: off)\n"
    "  board fail on|off          event-device requests fail; channel packets get no answer\n"
    "  board silent on|off        packets are taken and never answered\n"
    "  board reset                adapter reset: open channels report disconnected (38)\n"
    "  board set FIELD VALUE      a firmware field (status_word, cable_status, post_errcode, ...;\n"
    "                             see sim/board/board_module.cpp)\n"
    "  board error-for CMD CODE   command CMD answers with error CODE (0: off)\n"
    "  board after N fail|silent [following CMD] [of CMD]\n"
    "                             the next N packets are answered, then the board fails or\n"
    "                             falls silent (after 0 off: cancels); following: the count\n"
    "                             starts after the next packet of command CMD; of: only\n"
    "                             packets of command CMD count\n"
    "  board event add TEXT|clear an event-log entry (newest first) / an empty log\n"
    "  board snmp get|getnext|set COMMUNITY OID [TYPE VALUE]\n"
    "                             an SNMP message from a station, handed to the host\n"
    "  board to-host HEX...|size N  raw bytes handed to the host (N: a packet of N bytes)\n"
    "  board log                  the packets the board received, decoded\n"
    "  board clear-log            forgets them";

bool on_off(const std::string& v) {
  if (v == "on" || v == "1" || v == "yes") return true;
  if (v == "off" || v == "0" || v == "no") return false;
  throw CommandError("expected on or off, not \"" + v + "\"");
}

uint64_t number(const std::string& v, uint64_t max) {
  auto n = parse_uint(v, max);
  if (!n) throw CommandError("bad number \"" + v + "\"");
  return *n;
}

// The board drivers of a class in /proc/modules: the event device's for
// classes 3 and 4, the channel driver's for class 5. Its alias /dev/krid
// leads to the event device.
void loaded_modules(Simulator& sim, int board_class) {
  auto line = [](const char* name, bool loaded) {
    return loaded ? std::string(name) + std::string(24 - std::strlen(name), ' ') + "  32768   0\n" : std::string();
  };
  sim.set_proc_part("/proc/modules", "", "vqxrid", line("vqxrid", board_class == 3 || board_class == 4));
  sim.set_proc_part("/proc/modules", "", "vqxci", line("vqxci", board_class == 5));
}

class BoardModule : public Module {
 public:
  void layout(Simulator&) override {
    const std::string alias = root_path("/dev/krid");
    std::filesystem::create_directories(std::filesystem::path(alias).parent_path());
    std::error_code ec;
    std::filesystem::remove(alias, ec);
    std::filesystem::create_symlink("vqxhealth/krid", alias, ec);
  }

  void start(Simulator& sim) override {
    board_ = std::make_unique<Board>(sim.nodes());
    board_->set_class(0);
    loaded_modules(sim, 0);
    if (const Section* s = sim.profile().first("board")) {
      const uint64_t cls = s->get_uint("class", 5, 5);
      if (cls != 0 && cls != 3 && cls != 4 && cls != 5) s->fail("class", "board class must be 0, 3, 4 or 5");
      board_->set_class(static_cast<int>(cls));
      loaded_modules(sim, static_cast<int>(cls));
      const std::string gen = s->get("generation", "tvb");
      if (gen != "tvb" && gen != "pzk") s->fail("generation", "generation must be tvb or pzk");
      board_->set_tvb(gen == "tvb");
      if (s->has("rjbclass")) board_->set_rjbclass(static_cast<int>(s->get_uint("rjbclass", 255)));
      for (const auto& text : s->all("event")) board_->add_event(text);
      for (const auto& field : Board::firmware_fields()) {
        if (!s->has(field)) continue;
        try {
          board_->set_field(field, s->get(field, ""));
        } catch (const std::invalid_argument& e) {
          s->fail(field, e.what());
        }
      }
    }
    board_->start();
    Board* b = board_.get();
    Board::set_attached(b);
    Simulator* simulator = &sim;
    sim.add_command("board", kUsage, [this, b, simulator](const std::vector<std::string>& a) -> std::string {
      if (a.empty()) throw CommandError(kUsage);
      const std::string& what = a[0];
      auto arg = [&](size_t i) -> const std::string& {
        if (a.size() <= i) throw CommandError(std::string("usage: ") + kUsage);
        return a[i];
      };
      if (what == "class") {
        const uint64_t c = number(arg(1), 5);
        if (c != 0 && c != 3 && c != 4 && c != 5) throw CommandError("board class must be 0, 3, 4 or 5");
        b->set_class(static_cast<int>(c));
        loaded_modules(*simulator, static_cast<int>(c));
      } else if (what == "krid") {
        b->set_nodes(on_off(arg(1)), b->settings().vqxci);
      } else if (what == "vqxci") {
        b->set_nodes(b->settings().krid, on_off(arg(1)));
      } else if (what == "rjbclass") {
        b->set_rjbclass(static_cast<int>(number(arg(1), 255)));
      } else if (what == "generation") {
        if (arg(1) != "tvb" && arg(1) != "pzk") throw CommandError("generation must be tvb or pzk");
        b->set_tvb(arg(1) == "tvb");
      } else if (what == "busy") {
        b->set_busy(static_cast<int>(number(arg(1), 1000000)));
      } else if (what == "error") {
        b->set_error(static_cast<uint32_t>(number(arg(1), 0xFFFFFFFF)));
      } else if (what == "fail") {
        b->set_fail(on_off(arg(1)));
      } else if (what == "silent") {
        b->set_silent(on_off(arg(1)));
      } else if (what == "set") {
        try {
          b->set_field(arg(1), arg(2));
        } catch (const std::invalid_argument& e) {
          throw CommandError(e.what());
        }
      } else if (what == "error-for") {
        b->set_command_error(static_cast<uint16_t>(number(arg(1), 0xFFFF)),
                             static_cast<uint32_t>(number(arg(2), 0xFFFFFFFF)));
      } else if (what == "after") {
        try {
          int following = -1, of = -1;
          for (size_t i = 3; i < a.size(); i += 2) {
            if (i + 1 >= a.size() || (arg(i) != "following" && arg(i) != "of"))
              throw CommandError("board after N fail|silent [following CMD] [of CMD]");
            (arg(i) == "following" ? following : of) = static_cast<int>(number(arg(i + 1), 0xFFFF));
          }
          b->set_after(static_cast<int>(number(arg(1), 1000000)), arg(2), following, of);
        } catch (const std::invalid_argument& e) {
          throw CommandError(e.what());
        }
      } else if (what == "event") {
        if (arg(1) == "clear") {
          b->clear_events();
        } else if (arg(1) == "add") {
          std::string text;
          for (size_t i = 2; i < a.size(); ++i) text += (i > 2 ? " " : "") + a[i];
          b->add_event(text);
        } else {
          throw CommandError("board event add TEXT | board event clear");
        }
      } else if (what == "snmp") {
        Bytes msg;
        try {
          msg = build_snmp_request(arg(1), arg(2), arg(3), a.size() > 4 ? a[4] : "", a.size() > 5 ? a[5] : "",
                                   static_cast<long>(next_sequence_ + 1000));
        } catch (const std::invalid_argument& e) {
          throw CommandError(e.what());
        }
        const uint16_t seq = next_sequence_++;
        Bytes p(8, 0);
        p[0] = static_cast<uint8_t>((8 + msg.size()) & 0xFF), p[1] = static_cast<uint8_t>((8 + msg.size()) >> 8);
        p[2] = static_cast<uint8_t>(seq), p[3] = static_cast<uint8_t>(seq >> 8);
        p[4] = 0x0D;
        p.insert(p.end(), msg.begin(), msg.end());
        b->deliver_to_host(p);
        return "sequence " + std::to_string(seq) + "\n";
      } else if (what == "to-host") {
        Bytes p;
        if (arg(1) == "size") {
          const size_t n = number(arg(2), 65535);
          p.assign(n, 0x30);
          if (n >= 2) p[0] = n & 0xFF, p[1] = static_cast<uint8_t>(n >> 8);
          if (n >= 4) p[2] = static_cast<uint8_t>(next_sequence_), p[3] = static_cast<uint8_t>(next_sequence_ >> 8);
          ++next_sequence_;
        } else {
          for (size_t i = 1; i < a.size(); ++i) p.push_back(static_cast<uint8_t>(number(a[i], 255)));
        }
        b->deliver_to_host(p);
      } else if (what == "reset") {
        b->reset_adapter();
      } else if (what == "log") {
        std::string out;
        for (const auto& line : b->log_lines()) out += line + "\n";
        return out;
      } else if (what == "clear-log") {
        b->clear_log();
      } else {
        throw CommandError("unknown board setting \"" + what + "\"");
      }
      return b->show();
    });
    sim.add_show("board", [b] { return b->show(); });
  }

  void stop(Simulator&) override {
    if (Board::attached() == board_.get()) Board::set_attached(nullptr);
    if (board_) board_->stop();
  }

 private:
  std::unique_ptr<Board> board_;
  uint16_t next_sequence_ = 1;
};

}  // namespace
}  // namespace torvex::sim::board

TORVEX_SIM_MODULE("board", torvex::sim::board::BoardModule);
