// IPMB dispatch library: processes reach the rack's chassis controllers over
// IPMB through one board channel.
//
// The server role (the dispatch server program) owns the shared segment
// `IpmiDispatchShm` (key 0xBBBD), the channel driver's semaphore set and the
// board channel; it receives every packet and routes each reply to the
// request slot that asked, fetches bridged replies and alerts with Get
// Message, and hands alerts to every client. The client role attaches the
// segment, opens the same channel by its key and sends requests; its alert
// thread calls the process's alert callbacks.
//
// Every entry point that returns an int status answers 0 for success or a
// negative value: a one-byte return code (usually the controller's
// completion code) with reason bits from bit 8 upward (below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

extern "C" {

// Reason bits of a failure's magnitude.
enum : int {
  IPMB_TRANSACTION_TIMEOUT = 0x100,
  IPMB_TRANSACTION_NODATA = 0x200,
  IPMB_SEMAPHORE = 0x400,
  IPMB_SERVICE_NO_HANDSHAKE = 0x800,
  IPMB_ALERT_REMOVAL = 0x1000,
  IPMB_NO_SEQUENCE_NUMBER = 0x2000,
  IPMB_OVERLOAD = 0x4000,
  IPMB_CHECKSUM = 0x8000,
  IPMB_KEY = 0x10000,
  // run_dispatch_client: the server's client table lists as many live clients
  // as it holds; a start succeeds once one of them ends.
  IPMB_CLIENT_TABLE_FULL = 0x20000,
  IPMB_FRU_DATA = 0x8000000,
  IPMB_HEALTH_DATA = 0x10000000,
  IPMB_SRAM_DATA = 0x20000000,
  IPMB_MIB_DATA = 0x40000000,
};
// A required pointer argument was null.
constexpr int IPMB_GENERAL_ERROR = static_cast<int>(0x80000001u);
// run_dispatch_client's mode: run the start routine once, inline.
constexpr unsigned IPMB_MODE_INLINE = 0xFEEBDAEDu;

// The caller's object buffer: header, then the type's payload.
typedef struct data_item_t {
  int type;   // 1-12
  int size;   // bytes of the whole record, header included (fixed per type)
  int stamp;  // seconds since the epoch of the last fill or write
  unsigned char data[1];  // payload (the buffer holds the type's size)
} data_item_t;

typedef int (*alert_callback_t)(int length, const unsigned char* data);
typedef struct alert_handler_t {
  alert_callback_t callback;
  struct alert_handler_t* next;
} alert_handler_t;

// ---- the client interface ----
void get_local_addresses(uint16_t* rack_address, uint8_t* own_address);
int get_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item, int max_age);
int put_data_item(char letter, uint16_t address, uint8_t sub_index, int type, data_item_t* item);
int run_dispatch_client(int mode);
int end_dispatch_client(void);
alert_handler_t* setup_alert_handler(alert_callback_t callback);
int remove_alert_handler(alert_handler_t* handle);
// Whether the started client still works: 0 yes; -1 lost, to be ended and
// started again: the server is stopping, or the client's alert thread has
// ended (a killed or restarted server's semaphore set went away); -2 not
// started; -3 the segment is marked dead (a transaction heard nothing from
// the dispatcher for a while) under the server that still counts this
// client: its requests fail, but the server clears the mark once it hears
// the board again and the alerts it fetches then reach this client, which
// is therefore kept (ended, it would miss them).
int dispatch_client_state(void);

// ---- the server role (the dispatch server program) ----
// mode as for run_dispatch_client; 0: a runner thread waits for signals.
int run_dispatch_server(int mode);
int end_dispatch_server(void);

// ---- requests ----
// Each returns the number of response bytes copied into `response` (0 to
// 64; the completion code at byte 6, data from byte 7) or a negative status.
int send_ipmb_request(unsigned char* response, int lun, int rs_sa, int net_fn, int command, int length,
                      const unsigned char* data);
int send_icmb_request(unsigned char* response, int lun, int rs_sa, int icmb_address, int command, int length,
                      const unsigned char* data);
int send_icmb2_request(unsigned char* response, int lun, int rs_sa, int icmb_address, int remote_lun,
                       int remote_sa, int remote_net_fn, int remote_command, int length, const unsigned char* data);

}  // extern "C"

namespace ipmb {

// Type table of the object cache: the whole record's size (0: no such type).
int item_size(int type);

// Packet statistics of the segment (a snapshot; all zero without a segment).
struct Stats {
  std::uint32_t sent, received, unsolicited, discarded, getmsg, getmsg_nodata, getmsg_backoff, answered,
      answered_backoff, acked, acked_backoff;
  std::uint32_t watchdog_restarts;
  int client_count;
  std::uint8_t state;
};
Stats stats();

// The library's messages on standard error / output (off by default).
void set_messages(bool on);

// Why the last client start of this process failed, in words, given what
// run_dispatch_client returned (the system root looked at included where it
// matters); "" for 0.
std::string start_failure_text(int status);
// A request's or an object call's failure status in words: its reasons and
// its completion code; "" for 0 or more.
std::string status_text(int status);

// The dispatch server serving now: the maker of the trusted segment, while
// it is alive (also while it starts, stops, or has its segment marked dead,
// which it clears once it hears the channel again); 0 when there is none. A
// server does not start beside it (a killed server's segment is cleared by
// the next server's start).
pid_t serving_server();

// Whether the client's alert thread still runs (it ends when the server
// destroys the semaphore set it waits on).
bool alert_thread_running();

// Request settings of this process: time-out in milliseconds and attempts
// (0 restores the default: 30000 and 2).
void set_request_settings(int timeout_ms, int attempts);

}  // namespace ipmb
