// The rack's chassis controllers as a simulator module, attached to the
// simulated board.
//
// Profile (optional; without a [rack] section there is no rack):
//   [rack]
//   own_address = 0xB4        # the board's own IPMB slave address
//   [chassis 0x0102]          # one enclosure by ICMB address; the first is the
//   record_id = 1             # local chassis, the list is read in this order
//   manufacturer = 0x11
//   product = 0x0201
//   previous = 0x0000         # neighbours on the ICMB chain
//   next = 0x0103
//   firmware = 1.20
//   zone = 2                  # power zone
//   serial = TEXT             # at most 16 characters
//   bay = MFR PRODUCT         # chassis components, up to 8
//   health = 8 BYTES          # enclosure health (temperature, voltages, fuses, network sides)
//   power = 6 BYTES           # power enclosure health
//   supply = N: 21 BYTES      # power supply N's health
//   memory = N: TEXT          # controller memory block N (memory_hex = N: BYTES)
//   present = yes|no
//
// Control: "torvexsim ctl rack ..." (see the usage text), "torvexsim ctl show rack".
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/board/board.h"
#include "sim/module.h"
#include "sim/rack/rack.h"
#include "sim/simulator.h"

namespace torvex::sim::rack {
namespace {

constexpr const char* kUsage =
    "rack SETTING...: the simulated rack's chassis controllers\n"
    "  rack set ADDR KEY VALUE...   a record field of chassis ADDR (keys as in the profile's\n"
    "                               [chassis ADDR] sections: present, zone, health, supply N: ...)\n"
    "  rack alert CMD BYTE...       an alert from the local controller (net function 0x30)\n"
    "  rack busy N                  the next N controller answers are 0xC4 (busy)\n"
    "  rack silent on|off           nothing is answered\n"
    "  rack drop on|off             Send Message is acknowledged, the bridged reply never comes";

std::uint64_t number(const std::string& v, std::uint64_t max) {
  auto n = parse_uint(v, max);
  if (!n) throw CommandError("bad number \"" + v + "\"");
  return *n;
}

bool on_off(const std::string& v) {
  if (v == "on") return true;
  if (v == "off") return false;
  throw CommandError("expected on or off, not \"" + v + "\"");
}

class RackModule : public Module {
 public:
  void start(Simulator& sim) override {
    const Section* r = sim.profile().first("rack");
    if (!r) return;
    board::Board* board = board::Board::attached();
    if (!board) r->fail("own_address", "a rack needs the management board ([board] section)");
    rack_ = std::make_unique<Rack>(*board);
    rack_->set_own_address(static_cast<std::uint8_t>(r->get_uint("own_address", 0xB4, 0xFF)));
    for (const Section* s : sim.profile().of_type("chassis")) {
      auto address = parse_uint(s->arg, 0xFFFF);
      if (!address) throw ProfileError(s->where + ": a chassis is named by its ICMB address");
      rack_->chassis(static_cast<std::uint16_t>(*address));
      for (std::size_t i = 0; i < s->entries.size(); ++i) {
        try {
          rack_->set(static_cast<std::uint16_t>(*address), s->entries[i].first, s->entries[i].second);
        } catch (const std::invalid_argument& e) {
          s->fail(s->entries[i].first, e.what());
        }
      }
    }
    Rack* rk = rack_.get();
    // Each answers one line saying what it did; "show rack" gives the whole
    // state.
    sim.add_command("rack", kUsage, [rk](const std::vector<std::string>& a) -> std::string {
      auto arg = [&](std::size_t i) -> const std::string& {
        if (a.size() <= i) throw CommandError(std::string("usage: ") + kUsage);
        return a[i];
      };
      const std::string& what = arg(0);
      if (what == "set") {
        std::string value;
        for (std::size_t i = 3; i < a.size(); ++i) value += (i > 3 ? " " : "") + a[i];
        const auto address = static_cast<std::uint16_t>(number(arg(1), 0xFFFF));
        try {
          rk->set(address, arg(2), value);
        } catch (const std::invalid_argument& e) {
          throw CommandError(e.what());
        }
        char chassis[16];
        std::snprintf(chassis, sizeof chassis, "0x%04X", address);
        return "chassis " + std::string(chassis) + ": " + arg(2) + " set to " + value + "\n";
      }
      if (what == "alert") {
        Bytes data;
        for (std::size_t i = 2; i < a.size(); ++i) data.push_back(static_cast<std::uint8_t>(number(a[i], 255)));
        const auto command = static_cast<std::uint8_t>(number(arg(1), 255));
        char text[16];
        std::snprintf(text, sizeof text, "alert 0x%02X", command);
        if (!rk->alert(command, data)) return std::string(text) + " queued (no channel has enabled message receive)\n";
        return std::string(text) + " sent\n";
      }
      if (what == "busy") {
        const int n = static_cast<int>(number(arg(1), 1000000));
        rk->set_busy(n);
        return "the next " + std::to_string(n) + " controller answers are busy (0xC4)\n";
      }
      if (what == "silent") {
        const bool on = on_off(arg(1));
        rk->set_silent(on);
        return on ? "silent on: nothing is answered\n" : "silent off\n";
      }
      if (what == "drop") {
        const bool on = on_off(arg(1));
        rk->set_drop_bridged(on);
        return on ? "drop on: bridged replies are dropped\n" : "drop off\n";
      }
      throw CommandError("unknown rack setting \"" + what + "\"");
    });
    sim.add_show("rack", [rk] { return rk->show(); });
  }

  void stop(Simulator&) override { rack_.reset(); }

 private:
  std::unique_ptr<Rack> rack_;
};

}  // namespace
}  // namespace torvex::sim::rack

TORVEX_SIM_MODULE("rack", torvex::sim::rack::RackModule);
