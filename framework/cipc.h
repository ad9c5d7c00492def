// Package message queue: key, creation, look-up, send, receive and sequence
// numbers (library torvex_mailbox). Shared by the collector agents and the
// peer managers; it keeps no connection state of its own.
//
// Queue key: ftok(<system root>/opt/torvex/<package>, project id) with the
// package's project id (35 foundation, 36 server, 37 storage, 38 NIC). A key
// path that does not exist is an error: no queue is looked up or created
// under a made-up key.
#pragma once

#include <sys/types.h>

#include "framework/router.h"

struct package_t;

// Values of the `nowait` argument of vqx_msgrcv.
inline constexpr int VQX_WAIT = 0;
inline constexpr int VQX_NOWAIT = 1;

// The queue key of a package (the current one without argument); -1 with
// errno set when the key path is missing.
key_t package_queue_key();
key_t package_queue_key(const package_t& pkg);

// Kept for the calling convention of the peer's start-up; returns 0.
int vqx_msginit();

// Peer: removes any existing package queue and creates a fresh one
// exclusively (torvex::sysv_claim), raising its byte limit by 4096. Returns
// the queue id or -1 (logged).
int vqx_msgget(int unused1 = 0, int unused2 = 0);
int vqx_msgget_for(const package_t& pkg);

// Agents: the package queue if it exists and is trusted (vqx_queue_trusted),
// else -1. The peer name is not used. A missing key path is logged once
// (until the look-up works again), and so is an untrusted queue.
int vqx_find(const char* peer_name = nullptr, int unused = 0);
// True when the queue was made by and belongs to root or this process's user,
// and neither its group nor others may write it: only then is it a peer's
// (the queue case of torvex::sysv_trusted).
bool vqx_queue_trusted(int queue);
int vqx_find_for(const package_t& pkg);

// One send of `length` bytes counted from the type word (the text queued is
// bytes 4 .. length+3 of pkt, so pkt must hold length + 4 bytes). The poll
// alarm is suspended around the send. While the queue is full the send waits
// up to 5 seconds (TORVEX_MSGSND_WAIT_MS for tests), then fails with EAGAIN.
// A length below 20 or above 4096 is refused (errno EINVAL). Returns length
// or -1.
int vqx_msgsnd(int queue, const packet_t* pkt, int length);

// One receive from mailbox `mbox` of `queue` (1 for the peer's main mailbox,
// a process id otherwise) of at most `size` bytes of text into buf (which
// holds size + 4 bytes; size is capped at 4096). Returns the received length,
// 0 when nothing was there (nowait) or the wait was interrupted by a signal,
// -1 on any other failure (errno kept; use vqx_errmsg). A message longer than
// `size` fails the receive with E2BIG and is taken off the queue so that it
// cannot block the mailbox for good.
int vqx_msgrcv(int queue, long mbox, packet_t* buf, int size, int nowait);

// A SET's apply phase is taken once, by the agent or back by the peer. The
// peer posts a ticket on the queue before it sends the phase (the ticket's
// number travels in the SET record); the agent applies the value only when
// it takes the ticket, and the peer that has stopped waiting takes back a
// ticket still there. The queue gives the ticket to one of them alone, so a
// SET whose answer the peer gave up on before the agent took it is never
// applied afterwards. Ticket numbers lie above every process id: no
// mailbox's receive reads one.
inline constexpr long VQX_TICKET_BASE = 0x40000000L;
// Posts a new ticket: its number, or 0 when it could not be sent.
long vqx_ticket_post(int queue);
// Takes the ticket without waiting: true for the one taker.
bool vqx_ticket_take(int queue, long ticket);

// Command 1 removes the queue (msgctl IPC_RMID result); others return 0.
int vqx_msgctl(int queue, int command);
int vqx_delete(int queue);
const char* vqx_errmsg();

// 1, 2, 3 ...; after 2147483647 comes 2147483648 and then 1.
unsigned long next_msg_seq_id();
// Test support: the next call returns `last` + 1 as the counter would.
void set_msg_seq_id(int last);

// The mailbox written as rettype by send_msg (the agent's process id). Until
// set, the process id.
void set_own_mbox(long mbox);
long own_mbox();

// Fills the header (type = dest, mbox = queue, rettype = own_mbox(),
// msgseqid = seq, opcode) and sends `size` bytes. 0 or -1.
int send_msg(int queue, long opcode, packet_t* pkt, int size, unsigned long seq, long dest);
