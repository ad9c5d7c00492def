// The fibre-channel array agent's registry objects: descriptor tables, the
// copy of each list record into its object's data (the source record), the
// write-on-change of one object with its keep mark, the pruning of unmarked
// objects after a rebuild, the blink-time set actions, and the writing of
// every object of the lists.
//
// Objects are named "fca/<kind>.<index>..." relative to the storage registry
// root (the agent's working directory); the name is also the object's
// registry path, which the peer needs to find a trap's object. The data area
// of every object ends with the keep mark, a word no item covers: bit 0 set
// means the object was written during the current rebuild.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "framework/obj.h"
#include "framework/queue.h"
#include "storage/agents/zagfcad/fca_lists.h"

inline constexpr const char* kFcaDir = "fca";

// One descriptor row: name, size, type, access (state: enabled).
struct FcaItem {
  const char* name;
  uint16_t size;
  uint8_t type;
  uint8_t access;
};

// An object kind: its name word, its rows, its data size (items, extra bytes
// and the keep-mark word) and its index count.
struct FcaKind {
  const char* word;
  const FcaItem* items;
  int item_count;
  int data_size;
  int index_count;
};
extern const FcaKind kFcaMisc, kFcaHost, kFcaArray, kFcaAccel, kFcaLog, kFcaPhy, kFcaThreshold, kFcaSpare,
    kFcaChassis, kFcaIoSlot, kFcaPwrBay, kFcaFan, kFcaTemp, kFcaBackplane, kFcaFibreAttach, kFcaScsiAttach,
    kFcaTapeDrv, kFcaTapeCounters, kFcaSwitch;

// Items whose bytes in use are set when the object is rewritten.
struct FcaItemLengths {
  int count = 0;
  int item[10] = {};
  int bytes[10] = {};
};

// Source records: data_size - 4 bytes (no keep mark), or empty (no record:
// the object is created but no file written).
using FcaSource = std::vector<uint8_t>;
FcaSource MoveMiscData(uint8_t condition, unsigned poll_seconds);
FcaSource MoveHostCntlrData(const VQX_FCA_HOST_CNTLR& r, FcaItemLengths* lengths);
FcaSource MoveArrayData(const VQX_FCA_CNTLR& r);
FcaSource MoveAccelData(const VQX_FCA_ACCEL& r);
FcaSource MoveLogicalData(const VQX_FCA_LOGICAL& r, FcaItemLengths* lengths);
// existing: the drive's object as last written (a failed drive keeps its identity).
FcaSource MovePhysicalData(const VQX_FCA_PHYSICAL& r, const obj_t* existing);
FcaSource MoveThresholdData(const VQX_FCA_THRESHOLD& t, const VQX_FCA_PHYSICAL& p);
FcaSource MoveSpareData(const VQX_FCA_SPARE& r);
FcaSource MoveChassisData(const VQX_SS2_CHASSIS& r);
FcaSource MoveIoslotData(const VQX_SS2_IO_SLOT& r);
FcaSource MovePwrbayData(const VQX_SS2_PWR& r);
FcaSource MoveFanData(const VQX_SS2_FAN& r);
FcaSource MoveTempData(const VQX_SS2_TEMP& r);
FcaSource MoveBackplaneData(const VQX_SS2_BACKPLANE& r);
FcaSource MoveFibreAttachData(const VQX_SS2_FIBRE_ATTACHMENT& r);
FcaSource MoveScsiAttachData(const VQX_SS2_SCSI_ATTACHMENT& r);
FcaSource MoveTapeData(const VQX_FC_TAPE_DRIVE& r);
FcaSource MoveTapeCountersData(const VQX_FC_TAPE_COUNTERS& r);
FcaSource MoveSwitchData(const VQX_FC_SWITCH& r);

// Object names ("fca/phy.3.129").
std::string FcaObjectName(const FcaKind& kind, std::initializer_list<long> index);

// The object store of one agent: its object queue, the write-all flag of a
// rebuild poll and the objects whose last write failed (due again).
struct FcaObjects {
  Q_NODE** queue = nullptr;
  bool write_all = false;
  std::set<std::string> due;
  // Counts the files written (tests and the benchmark read it).
  unsigned long writes = 0;
};

// Finds or creates the object and rewrites its file when its data changed
// (or write_all, or its last write failed). 0, or -1 when it cannot be made.
int do_update_fca(FcaObjects* store, const std::string& path, const FcaSource& source, const FcaKind& kind,
                  const FcaItemLengths* lengths, bool keep);
obj_t* do_fca_init(Q_NODE** queue, const std::string& path, const FcaKind& kind);
// The keep mark.
void set_obj_flag(obj_t* obj);
void reset_obj_flag(obj_t* obj);
int keep_object(const obj_t* obj);  // 0 marked, -1 not
// Drops every unmarked object (file and memory) and clears the others' marks.
void cleanup_obj_queue(Q_NODE** queue);

// Writes every object of the lists: controllers and drives, then the boxes
// and attachments. 0, or -1 with "Cannot update table" at the first failure.
int do_update_fca_all(FcaObjects* store, FCA_LL_HEAD* head, bool keep);
int do_update_fca_Ss_all(FcaObjects* store, FCA_LL_HEAD* head, bool keep);

// The lists the blink-time set actions act on.
void FcaSetActionHead(FCA_LL_HEAD* head);
// The set actions (item callbacks of the blink-time items).
int set_action_array(int phase, obj_t* obj, info_t* item, void* value, unsigned length);
int set_action_log(int phase, obj_t* obj, info_t* item, void* value, unsigned length);
int set_action_phy(int phase, obj_t* obj, info_t* item, void* value, unsigned length);
