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
//
// Control: "torvexsim ctl board <setting> ..." (see the usage text), and
// "torvexsim ctl show board".
#include <memory>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "sim/board/board.h"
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
    "  board after N fail|silent  the next N packets are answered, then the board fails or\n"
    "                             falls silent (after 0 off: cancels)\n"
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

class BoardModule : public Module {
 public:
  void start(Simulator& sim) override {
    board_ = std::make_unique<Board>(sim.nodes());
    board_->set_class(0);
    if (const Section* s = sim.profile().first("board")) {
      const uint64_t cls = s->get_uint("class", 5, 5);
      if (cls != 0 && cls != 3 && cls != 4 && cls != 5) s->fail("class", "board class must be 0, 3, 4 or 5");
      board_->set_class(static_cast<int>(cls));
      const std::string gen = s->get("generation", "tvb");
      if (gen != "tvb" && gen != "pzk") s->fail("generation", "generation must be tvb or pzk");
      board_->set_tvb(gen == "tvb");
      if (s->has("rjbclass")) board_->set_rjbclass(static_cast<int>(s->get_uint("rjbclass", 255)));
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
    sim.add_command("board", kUsage, [b](const std::vector<std::string>& a) -> std::string {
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
          b->set_after(static_cast<int>(number(arg(1), 1000000)), arg(2));
        } catch (const std::invalid_argument& e) {
          throw CommandError(e.what());
        }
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
    if (board_) board_->stop();
  }

 private:
  std::unique_ptr<Board> board_;
};

}  // namespace
}  // namespace torvex::sim::board

TORVEX_SIM_MODULE("board", torvex::sim::board::BoardModule);
