/*
 * A queue of caller-owned pointers kept as a circular, doubly linked list. *q points to the head
 * node or is null when the queue is empty, and the head's prev is the tail, so both ends are
 * reached without a walk. Insertion allocates a node and removal frees it, but the keys themselves
 * are never copied or freed here.
 */
#include "framework/queue.h"

#include <cstdlib>

namespace {

Q_NODE* new_node(void* key) {
  auto* n = static_cast<Q_NODE*>(std::malloc(sizeof(Q_NODE)));
  if (n == nullptr) return nullptr;
  n->key = key;
  n->next = n->prev = n;
  return n;
}

// Links n in just before `at`.
void link_before(Q_NODE* at, Q_NODE* n) {
  // at->prev must be used for both links to the old neighbour before the last line overwrites it.
  n->next = at;
  n->prev = at->prev;
  at->prev->next = n;
  at->prev = n;
}

// Unlinks n from queue *q and frees it; returns its key.
void* unlink_node(Q_NODE** q, Q_NODE* n) {
  void* key = n->key;
  // A node that is its own neighbour is the last one, so the queue becomes empty.
  if (n->next == n) {
    *q = nullptr;
  } else {
    n->prev->next = n->next;
    n->next->prev = n->prev;
    if (*q == n) *q = n->next;
  }
  std::free(n);
  return key;
}

}  // namespace

void* insert_Q(Q_NODE** q, void* key, char mode) {
  Q_NODE* n = new_node(key);
  if (n == nullptr) return nullptr;
  if (*q == nullptr) {
    *q = n;
    return key;
  }
  // In a ring, just before the head is also the back. With A B, adding C gives A B C; moving *q to
  // the new node makes that C A B.
  link_before(*q, n);
  if (mode == Q_FRONT) *q = n;
  return key;
}

void* ordinsert_Q(Q_NODE** q, void* key, q_cmp_t cmp) {
  Q_NODE* n = new_node(key);
  if (n == nullptr) return nullptr;
  if (*q == nullptr) {
    *q = n;
    return key;
  }
  Q_NODE* at = *q;
  do {
    // The strict comparison puts a new key after equal ones, so they keep their order of arrival.
    if (cmp(key, at->key) < 0) {
      link_before(at, n);
      if (at == *q) *q = n;
      return key;
    }
    at = at->next;
  } while (at != *q);
  link_before(*q, n);  // at the back
  return key;
}

void* remove_Q(Q_NODE** q, char mode) {
  if (*q == nullptr) return nullptr;
  // Any mode other than Q_HEAD takes the tail.
  return unlink_node(q, mode == Q_HEAD ? *q : (*q)->prev);
}

Q_NODE* findnode(Q_NODE** q, const void* key, q_cmp_t cmp) {
  if (*q == nullptr) return nullptr;
  Q_NODE* n = *q;
  do {
    if (cmp(key, n->key) == 0) return n;
    n = n->next;
  } while (n != *q);
  return nullptr;
}

void* keyremove_Q(Q_NODE** q, const void* key, q_cmp_t cmp) {
  Q_NODE* n = findnode(q, key, cmp);
  return n == nullptr ? nullptr : unlink_node(q, n);
}

void* findkey_Q(Q_NODE** q, const void* key, q_cmp_t cmp) {
  Q_NODE* n = findnode(q, key, cmp);
  return n == nullptr ? nullptr : n->key;
}

void* peek_Q(Q_NODE** q, Q_NODE** cursor, char mode) {
  Q_NODE* head = *q;
  if (head == nullptr) return nullptr;
  switch (mode) {
    case PEEK_TAIL:
      return head->prev->key;
    case PEEK_HEAD:
      return head->key;
    case PEEK_NEXT:
    case PEEK_PREV: {
      if (cursor == nullptr || *cursor == nullptr) return nullptr;
      Q_NODE* at = *cursor;
      // With A B C and the cursor at A, PEEK_NEXT returns A, B, C and then null.
      Q_NODE* to = mode == PEEK_NEXT ? at->next : at->prev;
      // The walk ends when it would come back to the head (or stay on the
      // only node).
      *cursor = (to == head || to == at) ? nullptr : to;
      return at->key;
    }
    case PEEK_HEAD_NEXT:
      // The two head-neighbour modes return the node itself, not its key.
      return head->next;
    case PEEK_HEAD_PREV:
      return head->prev;
    default:
      return nullptr;
  }
}

Q_NODE** view_Q(Q_NODE** q, void (*fn)(void* key)) {
  if (*q == nullptr) return q;
  Q_NODE* n = *q;
  do {
    // The successor is saved first, so the walk does not depend on the current node once fn has
    // run.
    Q_NODE* next = n->next;
    fn(n->key);
    n = next;
  } while (n != *q);
  return q;
}
