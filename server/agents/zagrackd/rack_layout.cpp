// The item tables of the rack agent's objects.
#include "server/agents/zagrackd/rack_layout.h"

namespace zagrackd {
namespace {

// A line's position is its item number: make() numbers the items from 0 and the trap lists in
// rack_objects.cpp pick them by that number, so inserting or moving a line changes which fields
// the traps carry. The offsets repeat the constants in rack_layout.h, and both must change
// together. Here item 1 is the 32 bytes from offset 21, and the last text ends at 85 + 32 = 117,
// which is asset::kSize.
constexpr ItemLayout kAsset[] = {
    {"vqxRackAssetIndex", 0, 4, kInteger},       {"vqxRackName", 21, 32, kString},
    {"vqxRackUid", 53, 32, kString},             {"vqxRackSerialNum", 85, 32, kString},
    {"vqxRackTrapSequenceNum", 4, 4, kInteger},  {"vqxRackHeight", 8, 4, kInteger},
    {"vqxRackWidth", 12, 4, kInteger},           {"vqxRackDepth", 16, 4, kInteger},
};

// Item order is not offset order: item 8 lies at 264 and item 14 at 20. Read against this table,
// the list 26, 27, 8, 6, 2, 5, 14 of trap 22002 means rack name, rack uid, enclosure name, serial
// number, model, spare part and trap sequence. Bytes 60 to 71 belong to no item but are still
// copied with the element.
constexpr ItemLayout kEnclosure[] = {
    {"vqxRackCommonEnclosureRack", 0, 4, kInteger},
    {"vqxRackCommonEnclosureIndex", 4, 4, kInteger},
    {"vqxRackCommonEnclosureModel", 72, 32, kString},
    {"vqxRackCommonEnclosureAssetTag", 104, 32, kString},
    {"vqxRackCommonEnclosurePartNumber", 136, 32, kString},
    {"vqxRackCommonEnclosureSparePartNumber", 168, 32, kString},
    {"vqxRackCommonEnclosureSerialNum", 200, 32, kString},
    {"vqxRackCommonEnclosureFWRev", 232, 32, kString},
    {"vqxRackCommonEnclosureName", 264, 32, kString},
    {"vqxRackCommonEnclosureNeighborNamePrev", 296, 32, kString},
    {"vqxRackCommonEnclosureNeighborNameNext", 328, 32, kString},
    {"vqxRackCommonEnclosureHeight", 8, 4, kInteger},
    {"vqxRackCommonEnclosureWidth", 12, 4, kInteger},
    {"vqxRackCommonEnclosureDepth", 16, 4, kInteger},
    {"vqxRackCommonEnclosureTrapSequenceNum", 20, 4, kInteger},
    {"vqxRackCommonEnclosureCondition", 24, 4, kInteger},
    {"vqxRackCommonEnclosureHasServerBlades", 28, 4, kInteger},
    {"vqxRackCommonEnclosureHasPowerSupplies", 32, 4, kInteger},
    {"vqxRackCommonEnclosureHasNetConnectors", 36, 4, kInteger},
    {"vqxRackCommonEnclosureHasTempSensors", 40, 4, kInteger},
    {"vqxRackCommonEnclosureHasFans", 44, 4, kInteger},
    {"vqxRackCommonEnclosureHasFuses", 48, 4, kInteger},
    {"vqxRackCommonEnclosureMgmtUID", 52, 4, kInteger},
    {"vqxRackCommonEnclosureSerialNumPrev", 360, 32, kString},
    {"vqxRackCommonEnclosureSerialNumNext", 392, 32, kString},
    {"vqxRackCommonEnclosureAddress", 56, 4, kInteger},
    {"vqxRackName", 424, 32, kString},
    {"vqxRackUid", 456, 32, kString},
};

// Items 7 and 8 bear the same names as items of kEnclosure, so a name alone does not tell which
// object a value comes from. The location is 64 bytes wide, not 32, which puts the rack name at 56
// + 64 = 120.
constexpr ItemLayout kFuse[] = {
    {"vqxRackCommonEnclosureFuseRack", 0, 4, kInteger},
    {"vqxRackCommonEnclosureFuseChassis", 4, 4, kInteger},
    {"vqxRackCommonEnclosureFuseIndex", 8, 4, kInteger},
    {"vqxRackCommonEnclosureFuseEnclosureName", 24, 32, kString},
    {"vqxRackCommonEnclosureFuseLocation", 56, 64, kString},
    {"vqxRackCommonEnclosureFusePresent", 12, 4, kInteger},
    {"vqxRackCommonEnclosureFuseCondition", 16, 4, kInteger},
    {"vqxRackCommonEnclosureSparePartNumber", 184, 32, kString},
    {"vqxRackCommonEnclosureSerialNum", 216, 32, kString},
    {"vqxRackName", 120, 32, kString},
    {"vqxRackUid", 152, 32, kString},
    {"lTrapSequenceNum", 20, 4, kInteger},
};

// The items end at byte 47 while the element is 144 bytes long, so the object's size has to come
// from server_enclosure::kSize and cannot be worked out from the last item.
constexpr ItemLayout kServerEnclosure[] = {
    {"vqxRackServerEnclosureRack", 0, 4, kInteger},
    {"vqxRackServerEnclosureIndex", 4, 4, kInteger},
    {"vqxRackServerEnclosureName", 16, 32, kString},
    {"vqxRackServerEnclosureMaxNumBlades", 8, 4, kInteger},
};

// Bytes 28 to 59 and those from 124 to the end of the 252-byte element have no item; the name
// therefore starts at 60, not straight after the condition.
constexpr ItemLayout kPowerEnclosure[] = {
    {"vqxRackPowerEnclosureRack", 0, 4, kInteger},
    {"vqxRackPowerEnclosureIndex", 4, 4, kInteger},
    {"vqxRackPowerEnclosureName", 60, 32, kString},
    {"vqxRackPowerEnclosureMgmtBoardSerialNum", 92, 32, kString},
    {"vqxRackPowerEnclosureRedundant", 8, 4, kInteger},
    {"vqxRackPowerEnclosureLoadBalanced", 12, 4, kInteger},
    {"vqxRackPowerEnclosureInputPwrType", 16, 4, kInteger},
    {"vqxRackPowerEnclosurePwrFeedMax", 20, 4, kInteger},
    {"vqxRackPowerEnclosureCondition", 24, 4, kInteger},
};

// The trap sequence is item 17, at the end, although its offset is 64. Putting it in offset order
// would shift the numbers that the blade traps use, such as 15 and 16 for the rack name and uid.
constexpr ItemLayout kBlade[] = {
    {"vqxRackServerBladeRack", 0, 4, kInteger},
    {"vqxRackServerBladeChassis", 4, 4, kInteger},
    {"vqxRackServerBladeIndex", 8, 4, kInteger},
    {"vqxRackServerBladeName", 68, 32, kString},
    {"vqxRackServerBladeEnclosureName", 100, 32, kString},
    {"vqxRackServerBladePartNumber", 132, 32, kString},
    {"vqxRackServerBladeSparePartNumber", 164, 32, kString},
    {"vqxRackServerBladePosition", 12, 4, kInteger},
    {"vqxRackServerBladeHeight", 16, 4, kInteger},
    {"vqxRackServerBladeWidth", 20, 4, kInteger},
    {"vqxRackServerBladeDepth", 24, 4, kInteger},
    {"vqxRackServerBladePresent", 28, 4, kInteger},
    {"vqxRackServerBladeHasFuses", 32, 4, kInteger},
    {"vqxRackServerBladeEnclosureSerialNum", 196, 32, kString},
    {"vqxRackServerBladeSlotsUsed", 36, 4, kInteger},
    {"vqxRackName", 228, 32, kString},
    {"vqxRackUid", 260, 32, kString},
    {"lTrapSequenceNum", 64, 4, kInteger},
};

// Item 14, the input line status, is picked by trap 22019 alone; the other supply traps share
// items 18, 19, 3, 6 and 17 with it.
constexpr ItemLayout kSupply[] = {
    {"vqxRackPowerSupplyRack", 0, 4, kInteger},
    {"vqxRackPowerSupplyChassis", 4, 4, kInteger},
    {"vqxRackPowerSupplyIndex", 8, 4, kInteger},
    {"vqxRackPowerSupplyEnclosureName", 84, 32, kString},
    {"vqxRackPowerSupplySerialNum", 116, 32, kString},
    {"vqxRackPowerSupplyPartNumber", 148, 32, kString},
    {"vqxRackPowerSupplySparePartNumber", 180, 32, kString},
    {"vqxRackPowerSupplyFWRev", 212, 32, kString},
    {"vqxRackPowerSupplyMaxPwrOutput", 12, 4, kInteger},
    {"vqxRackPowerSupplyCurPwrOutput", 16, 4, kInteger},
    {"vqxRackPowerSupplyPosition", 20, 4, kInteger},
    {"vqxRackPowerSupplyIntakeTemp", 24, 4, kInteger},
    {"vqxRackPowerSupplyExhaustTemp", 28, 4, kInteger},
    {"vqxRackPowerSupplyStatus", 32, 4, kInteger},
    {"vqxRackPowerSupplyInputLineStatus", 36, 4, kInteger},
    {"vqxRackPowerSupplyPresent", 40, 4, kInteger},
    {"vqxRackPowerSupplyCondition", 44, 4, kInteger},
    {"vqxRackPowerSupplyEnclosureSerialNum", 52, 32, kString},
    {"vqxRackName", 244, 32, kString},
    {"vqxRackUid", 276, 32, kString},
    {"lTrapSequenceNum", 48, 4, kInteger},
};

// No trap list refers to this table, so its order matters only to readers of the objects. The
// 64-byte location fills 252 to 315, and the enclosure serial follows at 316.
constexpr ItemLayout kConnector[] = {
    {"vqxRackNetConnectorRack", 0, 4, kInteger},
    {"vqxRackNetConnectorChassis", 4, 4, kInteger},
    {"vqxRackNetConnectorIndex", 8, 4, kInteger},
    {"vqxRackNetConnectorEnclosureName", 28, 32, kString},
    {"vqxRackNetConnectorName", 60, 32, kString},
    {"vqxRackNetConnectorModel", 92, 32, kString},
    {"vqxRackNetConnectorSerialNum", 124, 32, kString},
    {"vqxRackNetConnectorPartNumber", 156, 32, kString},
    {"vqxRackNetConnectorSparePartNumber", 188, 32, kString},
    {"vqxRackNetConnectorFWRev", 220, 32, kString},
    {"vqxRackNetConnectorType", 12, 4, kInteger},
    {"vqxRackNetConnectorLocation", 252, 64, kString},
    {"vqxRackNetConnectorPresent", 16, 4, kInteger},
    {"vqxRackNetConnectorHasFuses", 20, 4, kInteger},
    {"vqxRackNetConnectorEnclosureSerialNum", 316, 32, kString},
};

// Taking the table as a reference to an array keeps its length in the type, so the item count
// follows the table when a line is added.
template <std::size_t N>
constexpr ObjectLayout layout(const char* group, std::size_t size, const ItemLayout (&items)[N]) {
  // Only the address of the table is kept, so items must have static storage, as the tables above
  // do.
  return {group, size, items, static_cast<int>(N)};
}

}  // namespace

// The extern declaration in the header gives these constants external linkage. Their initializers
// are constant expressions, so they are ready before any dynamic initialization runs.
const ObjectLayout kAssetLayout = layout("asset", asset::kSize, kAsset);
// The first argument begins the file name of each row: enclosure 2 becomes "table.1.2". Changing
// the word changes the names that RackObjects::find looks for.
const ObjectLayout kEnclosureLayout = layout("table", enclosure::kSize, kEnclosure);
const ObjectLayout kFuseLayout = layout("fuse", fuse::kSize, kFuse);
const ObjectLayout kServerEnclosureLayout = layout("enc-server", server_enclosure::kSize, kServerEnclosure);
const ObjectLayout kPowerEnclosureLayout = layout("enc-power", power_enclosure::kSize, kPowerEnclosure);
const ObjectLayout kBladeLayout = layout("rack-server", blade::kSize, kBlade);
const ObjectLayout kSupplyLayout = layout("rack-power", supply::kSize, kSupply);
const ObjectLayout kConnectorLayout = layout("rack-network", connector::kSize, kConnector);

}  // namespace zagrackd
