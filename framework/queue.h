// Circular doubly linked list of untyped keys (Q_NODE queues).
//
// A queue is a Q_NODE* variable pointing at its head node, null when empty.
// The nodes form a ring: the head's prev is the tail, the tail's next is the
// head; a single node points at itself both ways. Every operation takes the
// address of the queue variable and moves it when the head changes. The queue
// stores only the caller's pointers; the caller owns the keys. No locking:
// one thread at a time per queue.
#pragma once

struct Q_NODE {
  Q_NODE* next;
  Q_NODE* prev;
  void* key;  // the caller's pointer
};

// Comparison used by the search and sorted-insert calls: cmp(key, node key).
// 0 means "equal" for the search calls; ordinsert_Q uses the sign.
using q_cmp_t = int (*)(const void* key, const void* node_key);

// insert_Q modes
inline constexpr char Q_FRONT = 2;  // insert at the front (becomes the head)
inline constexpr char Q_BACK = 0;   // any other mode: insert at the back
// remove_Q modes
inline constexpr char Q_HEAD = 2;   // remove the head
inline constexpr char Q_TAIL = 1;   // any other mode: remove the tail
// peek_Q modes
inline constexpr char PEEK_TAIL = 1;       // the tail's key
inline constexpr char PEEK_HEAD = 2;       // the head's key
inline constexpr char PEEK_NEXT = 3;       // key at *cursor, cursor -> next
inline constexpr char PEEK_PREV = 4;       // key at *cursor, cursor -> previous
inline constexpr char PEEK_HEAD_NEXT = 5;  // the head's next NODE
inline constexpr char PEEK_HEAD_PREV = 6;  // the head's prev NODE (the tail)

// Adds a node for key before the head; mode 2 then makes it the head, any
// other mode leaves the head (insert at the back). Returns key, null when no
// node can be allocated.
void* insert_Q(Q_NODE** q, void* key, char mode);

// Sorted insert: before the first node whose key compares greater
// (cmp(key, node key) < 0), so equal keys keep their insertion order.
// Returns key, null when no node can be allocated.
void* ordinsert_Q(Q_NODE** q, void* key, q_cmp_t cmp);

// Removes the head (mode 2) or the tail (any other mode); returns its key,
// null when the queue is empty.
void* remove_Q(Q_NODE** q, char mode);

// Removes the first node, from the head on, with cmp(key, node key) == 0 and
// returns its key; null when none.
void* keyremove_Q(Q_NODE** q, const void* key, q_cmp_t cmp);

// The first node from the head with cmp(key, node key) == 0; null when none.
Q_NODE* findnode(Q_NODE** q, const void* key, q_cmp_t cmp);

// The key of that node, without removing it; null when none.
void* findkey_Q(Q_NODE** q, const void* key, q_cmp_t cmp);

// Non-destructive access (PEEK_* modes above). Modes 3 and 4 return the key
// at *cursor and move the cursor; it becomes null when it would come back to
// the head (or stay on a one-node queue), so a walk started with
// *cursor = *q visits every node once. Modes 5 and 6 return a Q_NODE*.
// An empty queue, a null cursor (modes 3, 4) or an unknown mode give null.
void* peek_Q(Q_NODE** q, Q_NODE** cursor, char mode);

// Calls fn for every key from head to tail; returns q.
Q_NODE** view_Q(Q_NODE** q, void (*fn)(void* key));
