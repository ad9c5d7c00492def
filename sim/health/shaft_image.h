// The ROM's health-hardware table ("$SHF") and its patch table ("$SHP")
// built from profile sections, so that a profile lists the machine's features
// by their fields instead of raw bytes (the raw form, "shaft =" in [rom],
// stays for broken tables).
//
//   [shaft]                       the table's system and environment records
//   version = 1.0                 major.minor
//   revision = 01 00 TX6400 rev A revision record: bytes A and B, then its text
//   asic = 01 00 00 ...           an ASIC information record's data, subtype first (repeatable)
//   nmi = 01 00 ...               NMI information record data
//   mca = 01 00 ...               machine-check information record data
//   blowout = 01 7c               blowout information record data
//   env_rom = 01 00 00 04 00      environment ROM record data (revision first)
//   env_os = 01 ...               environment OS record data
//
//   [shaft FAMILY]                one feature record, in profile order; FAMILY
//                                 is sensor, fan, fan_controller, power_supply,
//                                 vrm, power_switch, asr, ecc, resmem,
//                                 indicator, shutdown, power_state,
//                                 health_request, crash_cart or a type number
//   id = 1                        ID users see
//   device = 1                    device type within the family
//   location = 0x0001             location word
//   delays = 0 0 0                read, verify and set delay (time codes)
//   flags = 0x01                  dispatch flags (read-and-verify count, keep-armed)
//   redundancy = 0x0000           redundancy descriptor
//   reaction = 0x0000 0x0000      base and redundant reaction words
//   events = 0x00 0x00            event limit and window (scaled counts)
//   fields = 46 00 4b             the family's own fields (hex)
//   mechanism = SLOT KIND SUB ... a signal: SLOT monitor, enable, detect,
//                                 interrupt, extra4, extra5, polling, blowout
//                                 (or the slot byte), then hex bytes (repeatable)
//   in_use = yes
//
//   [shp]                         the patch table
//   version = 1.0
//   revision = TX6400 rev A       the text of the table it was made for
//   fixed = OFFSET WIDTH OLD NEW  a 1-, 2- or 4-byte patch (repeatable)
//   variable = OFFSET OLD.. / NEW..  a K-byte patch, hex bytes
#pragma once

#include <cstdint>
#include <vector>

#include "sim/profile.h"

namespace torvex::sim::health {

// Empty when the profile has no [shaft] sections.
std::vector<std::uint8_t> shaft_from_profile(const Profile& profile);
// Empty when the profile has no [shp] section.
std::vector<std::uint8_t> shp_from_profile(const Profile& profile);

}  // namespace torvex::sim::health
