// The fibre-channel array code's client of the information manager
// (libvqximgr and its adapter plug-ins): the discovery of the library's
// fibre-channel host controllers at start, and the operations of route-3
// handles (BMIC and SCSI commands, the storage-box walk and the switch walk).
// Every operation opens the object path from the top (device manager, host
// controller, remote device) and closes every handle before it returns.
//
// The library's functions are resolved at link time: the agent links
// libvqximgr, the unit tests a scripted device tree of their own.
#pragma once

#include <cstdint>
#include <string>

#include "InfoMgr/infomgr.h"
#include "storage/agents/zagfcad/fca_types.h"

// One host controller of the library (the list head is the first node).
struct HOST_CNTLR_NODE {
  HOST_CNTLR_NODE* next;
  uint16_t vendor, device;
  uint32_t subsystem;
  uint32_t slot;
  int32_t index;
  int32_t im_index;  // what goes into a handle's ulImHcIndex
};

// "ERROR: " and the status's text ("Error 0x%x not defined! ..." for others).
std::string FcImErrorText(INFOMGR_STATUS status);
void error_details(INFOMGR_STATUS status);

void InitializeHC(HOST_CNTLR_NODE* node);
// Builds the list of an initialised head (InitializeHC; an earlier list is
// freed first). The agent passes type 1 once at start: 0 or -1.
int IMHardwareDiscovery(HOST_CNTLR_NODE* head, INFOMGR_OBJECT_TYPE type);
// Number of host controllers: the last node's index + 1.
int LlGetTotalHc(const HOST_CNTLR_NODE* head);
// Frees the nodes after the head and empties the head.
void FreeHcList(HOST_CNTLR_NODE* head);

INFOMGR_STATUS GetIMHandle(INFOMGR_HANDLE parent, INFOMGR_OBJECT_TYPE type, INFOMGR_HANDLE* out, IM_LONG index);
INFOMGR_STATUS IssueIMGetObjectInfo(INFOMGR_HANDLE h, IM_LONG info_type, void* buffer);
INFOMGR_STATUS IssueIMControlObject(INFOMGR_HANDLE h, IM_LONG code, IM_DWORD rw, void* record, IM_DWORD* size,
                                    void* out, IM_DWORD out_size);
INFOMGR_STATUS CloseIMHandle(INFOMGR_HANDLE h);

// ---------------------------------------------------------- route 3

// One BMIC command: the library's status, or -1 when the path cannot be
// opened or the controller refused the command (a device status other than
// 0; its sense, when it sent one, in p, as the other routes give it).
int FcaImBmicPassthrough(UW_FCA_HANDLE* h, FCA_PARAMS* p, void* data);
INFOMGR_STATUS IssueBMICCommandViaIM(INFOMGR_HANDLE rd, uint8_t command, uint32_t block, uint8_t unit, void* buffer,
                                     uint32_t length, uint32_t timeout, void* sense, uint32_t sense_length,
                                     IM_DWORD rw, uint8_t* device_status, uint16_t* command_status);
// 1 when the remote device's inquiry succeeds with that peripheral type.
int CheckRDType(uint8_t type, INFOMGR_HANDLE rd);
// The next array box of a route-3 host controller after previous (null or
// restart: from the first remote device); its 512-byte subsystem information
// in sub_system_info. 0; *out null when there is none left. A box whose
// subsystem information is refused ends the walk; when its controller said it
// is not ready, *recreate is set (the lists are built again later).
int GetNextFcaBoxFromIM(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, uint32_t* index,
                        void* sub_system_info, bool restart, int* recreate = nullptr);
// The next switch of a route-3 host controller after previous: 0 with *out
// (null when there is none) and its node and port names as 16 hexadecimal
// digits. A remote device of the switch type that is not this maker's
// fabric switch ends the walk.
int FcImGetNextSwitch(UW_FCA_HANDLE* host, UW_FCA_HANDLE* previous, UW_FCA_HANDLE** out, char* node_name,
                      char* port_name);
// *size: in the bytes asked, out the bytes that came back.
int FcImTapePassthrough(UW_FCA_HANDLE* h, FC_TAPE_PASS* p, uint32_t* size, void* data);
