// Drive sets of the array controllers: one 32-bit map, or on controllers with
// more drives eight 16-bit per-bus words, kept in one record (BOTH_MAPS) and
// worked on through drive ids the same for both kinds wherever possible.
//
// Drive id (one byte): with bit 7 set, bus = bits 4-6 and drive = bits 0-3;
// otherwise in a per-bus map bus = id / 7 and drive = id % 7, and in a 32-bit
// map the id is the bit number (bits 0-4). 255: no id.
#pragma once

#include <cstdint>

#include "storage/agents/zagfcad/fca_types.h"

inline constexpr uint8_t kNoMapId = 255;

// Sets kind and sizes; a 32-bit map takes small_map, a per-bus map copies the
// 16 bytes of big (cleared when big is null). Returns out.
BOTH_MAPS* FcSetBothMaps(int big_flag, int buses, int drives_per_bus, uint32_t small_map, const BIG_MAP* big,
                         BOTH_MAPS* out);
int FcGetMapIdValue(const BOTH_MAPS* map, uint8_t id);
BOTH_MAPS* FcSetMapIdValue(BOTH_MAPS* map, uint8_t id);
BOTH_MAPS* FcClearMapIdValue(BOTH_MAPS* map, uint8_t id);
// The first set id at or after id, or 255.
uint8_t FcGetNextMapId(const BOTH_MAPS* map, uint8_t id);
// The ids of the set bits as a counted list (octets[0] = count): a per-bus
// map lists buses 0-3 only; a 32-bit map lists base + bit number.
void FcBothMapsToOctet(uint8_t* octets, const BOTH_MAPS* map, int max_count, int base);
// out = a OP b; null when an argument is null or the kinds differ.
BOTH_MAPS* FcOr2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out);
BOTH_MAPS* FcAnd2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out);
BOTH_MAPS* FcXor2Maps(const BOTH_MAPS* a, const BOTH_MAPS* b, BOTH_MAPS* out);
BOTH_MAPS* FcNegateMap(const BOTH_MAPS* source, BOTH_MAPS* out);
// 0 when equal, else a difference; -1 when either is null or the kinds differ.
int CompareBothMaps(const BOTH_MAPS* a, const BOTH_MAPS* b);
