// Board packets and board class detection.
//
// Every board packet, over the board event device or a board channel, begins
// with the 8-byte smif_pkthdr (little-endian). A reply carries the request's
// command with bit 15 set (0xFFFF for an error reply) and a 32-bit error code
// at byte 8 (0 = success).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vqxci/linux/board_abi.h"
#include "vqxci/linux/vqxci.h"

extern "C" {

#pragma pack(push, 1)
typedef struct smif_pkthdr {
  uint16_t length;     // whole packet, header included
  uint16_t sequence;
  uint16_t command;
  uint16_t reserved;
} smif_pkthdr;

// Reply to board command 2 (board status).
typedef struct pkt_8002 {
  smif_pkthdr header;
  uint32_t errcode;
  uint16_t status_word;
  uint16_t max_users;
  uint16_t firmware_version;
  uint32_t firmware_date;
  uint32_t post_errcode;
  uint32_t datetime;
  uint32_t hw_revision;
  char board_serial_number[20];
  uint16_t cable_status;
  uint32_t latest_event_id;
  uint32_t cfg_writecount;
  uint32_t post_errcode_mask;
  uint8_t rjbclass;
  uint8_t subclass;
  uint8_t reserved[30];
} pkt_8002;

// Reply to board command 0x32 (board NIC settings).
typedef struct pkt_8032 {
  smif_pkthdr header;
  uint32_t errcode;
  uint32_t iftype;
  uint32_t nic_settings;
  uint8_t not_used[3];
  uint8_t nic_condition;
  uint16_t nic_mtu;
  uint8_t nic_mac_addr[6];
  uint32_t nic_ipaddr;
  uint32_t nic_ip_mask;
  uint32_t nic_gateway_ip;
  uint32_t nic_dns_ip;
  char nic_name[50];
  char nic_mkting_name[50];
  uint16_t http_port;
  uint16_t telnet_port;
  uint16_t https_port;
  uint8_t telnet_status;
  uint8_t reserved[121];
} pkt_8032;
#pragma pack(pop)

static_assert(sizeof(smif_pkthdr) == 8);
static_assert(sizeof(pkt_8002) == 100);
static_assert(offsetof(pkt_8002, status_word) == 12 && offsetof(pkt_8002, firmware_date) == 18);
static_assert(offsetof(pkt_8002, board_serial_number) == 34 && offsetof(pkt_8002, cable_status) == 54);
static_assert(offsetof(pkt_8002, post_errcode_mask) == 64 && offsetof(pkt_8002, rjbclass) == 68);
static_assert(sizeof(pkt_8032) == 276);
static_assert(offsetof(pkt_8032, nic_condition) == 23 && offsetof(pkt_8032, nic_mac_addr) == 26);
static_assert(offsetof(pkt_8032, nic_name) == 48 && offsetof(pkt_8032, nic_mkting_name) == 98);
static_assert(offsetof(pkt_8032, telnet_status) == 154);

// Firmware flags of RJB_GETSMIF's third word: the board generation.
constexpr uint32_t SMIF_FW_PZK = 0x10000;
constexpr uint32_t SMIF_FW_TVB = 0x20000;

// The confirmation text every reset request (command 0x17) carries from
// byte 8, terminating zero included; the board refuses a reset without it.
inline constexpr char SMIF_RESET_CONFIRM[8] = "TVXRSET";
static_assert(sizeof(SMIF_RESET_CONFIRM) == 8);

// Board classes.
enum { RJB_CLASS_NONE = 0, RJB_CLASS_3 = 3, RJB_CLASS_4 = 4, RJB_CLASS_CHANNEL = 5 };

// Board commands.
constexpr uint16_t SMIF_CMD_STATUS = 2;
constexpr uint16_t SMIF_CMD_WRITEBACK = 3;       // status write-back
constexpr uint16_t SMIF_CMD_SERVER_INFO = 4;
constexpr uint16_t SMIF_CMD_SET_SERVER_INFO = 5;
constexpr uint16_t SMIF_CMD_USER_RECORD = 8;     // the logged-in user (event-device boards)
constexpr uint16_t SMIF_CMD_USER_LIST = 0x0C;   // the board's users (channel boards)
constexpr uint16_t SMIF_CMD_COMM = 6;            // communication parameters (pzk)
constexpr uint16_t SMIF_CMD_TRAP = 14;
constexpr uint16_t SMIF_CMD_EVENT_LOG = 0x0F;
constexpr uint16_t SMIF_CMD_RESET = 0x17;
constexpr uint16_t SMIF_CMD_NIC_SETTINGS = 0x32;
constexpr uint16_t SMIF_CMD_NIC_STATS = 0x34;
constexpr uint16_t SMIF_CMD_PCMCIA = 0x36;
constexpr uint16_t SMIF_CMD_COMM_TVB = 0x37;     // communication parameters (tvb)
constexpr uint16_t SMIF_CMD_DNS = 0x3D;
constexpr uint16_t SMIF_CMD_SNMP_CONFIG = 0x61;
constexpr uint16_t SMIF_CMD_SET_SNMP_CONFIG = 0x62;
constexpr uint16_t SMIF_CMD_SECURITY_SWITCH = 0x6B;
constexpr uint16_t SMIF_CMD_PASS_THROUGH = 0x4F;   // board-originated SNMP to this channel
constexpr uint16_t SMIF_CMD_RELAY_ANSWER = 0x800D; // the host's answer to board-originated SNMP
constexpr uint16_t SMIF_REPLY_BIT = 0x8000;
constexpr uint16_t SMIF_ERROR_REPLY = 0xFFFF;

// Finds the board: 3 or 4 through the event device (left open in *pfd), 5 a
// board channel created into *pHandle, 0 none. *pfd is -1 when the event
// device did not open; when it opened it stays open in every case.
int DetermineRJBClass(VQXCIHANDLE* pHandle, int* pfd);
// The form used by the foundation and storage peers: rjbclass 1 still tries a
// channel (class 5 when one can be made, else 3); rjbclass 3 gives class 4.
int DetermineRJBClassOlder(VQXCIHANDLE* pHandle, int* pfd);
// The class found by the last detection of this process.
int GetRjbClass(void);
// Board status request (command 2) on the event device, up to 5 tries while
// the device reports busy. The result of the last request (0 success).
int SendRjbStatusRequest(int* pfd, pkt_8002* reply);

}  // extern "C"

namespace vqxci {
// Prints "RJBStatus.rjb_class = %d\n" on standard output whenever the event
// device answers the status request (the NIC agent's build).
void set_rjb_status_trace(bool on);
// Closes what a detection left open: the channel and the descriptor.
void close_rjb(VQXCIHANDLE* pHandle, int* pfd);
}  // namespace vqxci
