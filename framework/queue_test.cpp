/*
 * Exercises the Q_NODE queue through its public calls, with int locals as keys so that tests can
 * compare addresses as well as numbers. keys() walks the ring from the head, checks both links of
 * each node and returns the key pointers; values() turns these into ints. The tests build a small
 * queue, read it back that way and end with it emptied, by drain() or by their own removals.
 */
#include "framework/queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Compares instead of subtracting, since x - y could overflow int.
int int_cmp(const void* a, const void* b) {
  const int x = *static_cast<const int*>(a), y = *static_cast<const int*>(b);
  return x < y ? -1 : (x > y ? 1 : 0);
}

// Keys from head to tail, checking the ring links both ways on the way.
std::vector<int*> keys(Q_NODE* q) {
  std::vector<int*> out;
  if (q == nullptr) return out;
  Q_NODE* n = q;
  // The cap of 100 keys ends the walk when a broken ring never leads back to q, so a bad link
  // cannot hang the test.
  do {
    EXPECT_EQ(n->next->prev, n);
    EXPECT_EQ(n->prev->next, n);
    out.push_back(static_cast<int*>(n->key));
    n = n->next;
  } while (n != q && out.size() < 100);
  return out;
}

std::vector<int> values(Q_NODE* q) {
  std::vector<int> v;
  for (int* k : keys(q)) v.push_back(*k);
  return v;
}

// Stops at a null key as well as at the empty queue, so it suits only queues whose keys are all
// non-null, as here.
void drain(Q_NODE** q) {
  while (remove_Q(q, Q_HEAD) != nullptr) {
  }
}

TEST(Queue, OrderedInsertKeepsOrderAndPutsEqualsAfter) {
  int three = 3, seven = 7, five = 5, one = 1, nine = 9, seven2 = 7;
  Q_NODE* q = nullptr;
  ASSERT_EQ(ordinsert_Q(&q, &three, int_cmp), &three);
  ordinsert_Q(&q, &seven, int_cmp);
  ordinsert_Q(&q, &five, int_cmp);
  EXPECT_EQ(values(q), (std::vector<int>{3, 5, 7}));
  ordinsert_Q(&q, &one, int_cmp);
  EXPECT_EQ(q->key, &one) << "smallest key becomes the head";
  ordinsert_Q(&q, &nine, int_cmp);
  ordinsert_Q(&q, &seven2, int_cmp);
  // Compares addresses, because the numbers cannot tell seven from seven2: cmp(7, 7) is 0, not
  // negative, so seven2 passes seven and lands before nine.
  EXPECT_EQ(keys(q), (std::vector<int*>{&one, &three, &five, &seven, &seven2, &nine}));
  drain(&q);
  EXPECT_EQ(q, nullptr);
}

TEST(Queue, InsertFrontAndBack) {
  int a = 1, b = 2, front = 0, back = 3;
  Q_NODE* q = nullptr;
  insert_Q(&q, &a, Q_BACK);
  insert_Q(&q, &b, Q_BACK);
  insert_Q(&q, &front, Q_FRONT);
  insert_Q(&q, &back, 7);  // any mode but 2 appends
  EXPECT_EQ(keys(q), (std::vector<int*>{&front, &a, &b, &back}));
  drain(&q);
}

TEST(Queue, RemoveHeadTailAndLastNode) {
  int a = 1, b = 2, c = 3;
  Q_NODE* q = nullptr;
  EXPECT_EQ(remove_Q(&q, Q_HEAD), nullptr);
  for (int* k : {&a, &b, &c}) insert_Q(&q, k, Q_BACK);
  EXPECT_EQ(remove_Q(&q, Q_TAIL), &c);
  EXPECT_EQ(remove_Q(&q, Q_HEAD), &a);
  EXPECT_EQ(q->key, &b);
  EXPECT_EQ(q->next, q);
  EXPECT_EQ(q->prev, q);
  EXPECT_EQ(remove_Q(&q, Q_HEAD), &b);
  EXPECT_EQ(q, nullptr);
}

TEST(Queue, KeyRemoveFindAndView) {
  int a = 1, b = 2, c = 3, missing = 9;
  Q_NODE* q = nullptr;
  for (int* k : {&a, &b, &c}) insert_Q(&q, k, Q_BACK);
  Q_NODE* head = q;
  EXPECT_EQ(findkey_Q(&q, &b, int_cmp), &b);
  EXPECT_EQ(findnode(&q, &c, int_cmp)->key, &c);
  EXPECT_EQ(findkey_Q(&q, &missing, int_cmp), nullptr);
  EXPECT_EQ(keyremove_Q(&q, &b, int_cmp), &b);
  EXPECT_EQ(q, head);
  EXPECT_EQ(keys(q), (std::vector<int*>{&a, &c}));
  EXPECT_EQ(keyremove_Q(&q, &missing, int_cmp), nullptr);
  EXPECT_EQ(keyremove_Q(&q, &a, int_cmp), &a);
  EXPECT_EQ(q->key, &c) << "removing the head moves the queue to the next node";

  // Static because a lambda passed as a plain function pointer cannot capture; cleared because it
  // outlives one run of the test.
  static std::vector<int> seen;
  seen.clear();
  insert_Q(&q, &b, Q_BACK);
  EXPECT_EQ(view_Q(&q, [](void* k) { seen.push_back(*static_cast<int*>(k)); }), &q);
  EXPECT_EQ(seen, (std::vector<int>{3, 2}));
  drain(&q);
}

TEST(Queue, PeekModes) {
  int a = 1, b = 2, c = 3;
  Q_NODE* q = nullptr;
  Q_NODE* cur = nullptr;
  for (char mode = 1; mode <= 7; ++mode) EXPECT_EQ(peek_Q(&q, &cur, mode), nullptr);
  for (int* k : {&a, &b, &c}) insert_Q(&q, k, Q_BACK);
  EXPECT_EQ(peek_Q(&q, nullptr, PEEK_TAIL), &c);
  EXPECT_EQ(peek_Q(&q, nullptr, PEEK_HEAD), &a);
  EXPECT_EQ(peek_Q(&q, nullptr, PEEK_HEAD_NEXT), q->next);
  EXPECT_EQ(peek_Q(&q, nullptr, PEEK_HEAD_PREV), q->prev);
  EXPECT_EQ(peek_Q(&q, nullptr, 9), nullptr);

  std::vector<int*> forward, backward;
  cur = q;
  while (void* k = peek_Q(&q, &cur, PEEK_NEXT)) forward.push_back(static_cast<int*>(k));
  // The forward walk left cur null, so it is set again. Going back from the head gives a, then the
  // tail c, then b.
  cur = q;
  while (void* k = peek_Q(&q, &cur, PEEK_PREV)) backward.push_back(static_cast<int*>(k));
  EXPECT_EQ(forward, (std::vector<int*>{&a, &b, &c}));
  EXPECT_EQ(backward, (std::vector<int*>{&a, &c, &b}));
  EXPECT_EQ(keys(q).size(), 3u) << "peeking removes nothing";
  drain(&q);

  insert_Q(&q, &a, Q_BACK);
  cur = q;
  EXPECT_EQ(peek_Q(&q, &cur, PEEK_NEXT), &a);
  EXPECT_EQ(cur, nullptr) << "a one-node walk ends after its node";
  drain(&q);
}

}  // namespace
