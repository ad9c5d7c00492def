// Test fixture: the simulated machine's health module (and PCI) started on a
// profile under a temporary root, with one INT 15h-type ROM call.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/devseam/bios.h"
#include "platform/devseam/devserve.h"
#include "platform/testing/temp_root.h"
#include "sim/simulator.h"

namespace torvex::sim::testing {

class HealthSimFixture : public ::testing::Test {
 protected:
  static constexpr std::uint64_t kInt15 = 0xFF859;  // F000:F859

  void start(const std::string& profile) {
    sim_ = std::make_unique<Simulator>(Profile::parse(profile), std::vector<std::string>{"health", "pci"});
    sim_->start();
  }
  void TearDown() override {
    if (sim_) sim_->stop();
  }
  // One ROM call at entry: regs in, ESI and EDI the caller's buffers of the
  // sizes given; the registers the ROM answered.
  bios::Regs rom_call(std::uint64_t entry, bios::Regs regs, void* esi, std::uint32_t esi_size, void* edi = nullptr,
                      std::uint32_t edi_size = 0) {
    bios::Call c{};
    c.entry = entry;
    c.regs = regs;
    c.regs.esi = reinterpret_cast<std::uint64_t>(esi);
    c.regs.edi = reinterpret_cast<std::uint64_t>(edi);
    c.esi_size = esi_size;
    c.edi_size = edi_size;
    EXPECT_EQ(sim_->bios_call(mem_, c), 0);
    return c.regs;
  }

  torvex::testing::TempRoot root_;
  std::unique_ptr<Simulator> sim_;
  devserve::LocalMemory mem_;
};

}  // namespace torvex::sim::testing
