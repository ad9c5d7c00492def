// Alert queue, fuse lookup and roll-up.
#include "server/agents/zagrackd/rack_alerts.h"

#include <pthread.h>

#include <cstdlib>
#include <cstring>

namespace zagrackd {

std::atomic<int> alert_pending{0};

namespace {

struct Node {
  Node* next;
  int length;
  std::uint8_t bytes[72];
};
static_assert(sizeof(Node) == 88 || sizeof(Node) == 80);

pthread_mutex_t g_mu;
bool g_ready = false;
Node* g_head = nullptr;
Node* g_tail = nullptr;

}  // namespace

int alert_queue_init() {
  if (g_ready) return 0;
  if (pthread_mutex_init(&g_mu, nullptr) != 0) return -1;
  g_ready = true;
  return 0;
}

void alert_queue_destroy() {
  if (!g_ready) return;
  while (take_alert(nullptr) == 0) {
  }
  pthread_mutex_destroy(&g_mu);
  g_ready = false;
}

int alert_callback(int length, const unsigned char* data) {
  if (!data || length <= 0) return 0;
  auto* node = static_cast<Node*>(std::calloc(1, sizeof(Node)));
  if (!node) return 0;
  node->length = length > 72 ? 72 : length;
  std::memcpy(node->bytes, data, static_cast<std::size_t>(node->length));
  if (!g_ready || pthread_mutex_lock(&g_mu) != 0) {
    std::free(node);
    return 0;
  }
  if (g_tail)
    g_tail->next = node;
  else
    g_head = node;
  g_tail = node;
  pthread_mutex_unlock(&g_mu);
  alert_pending = 1;
  return 0;
}

int take_alert(AlertRecord* record) {
  if (!g_ready || pthread_mutex_lock(&g_mu) != 0) return -1;
  Node* node = g_head;
  if (node) {
    g_head = node->next;
    if (!g_head) g_tail = nullptr;
  }
  pthread_mutex_unlock(&g_mu);
  if (!node) return 1;
  if (record) {
    record->length = node->length;
    std::memcpy(record->data, node->bytes, sizeof record->data);
  }
  std::free(node);
  return 0;
}

int fuse_element(int kind, int bay) {
  int index = -1;
  if (kind == 14) index = bay <= 8 ? bay - 1 : bay - 9;
  if (kind == 13) index = bay + 15;
  return index >= 0 && index <= 19 ? index : -1;
}

int rollup_condition(const RackRecords& records, bool degraded_seen, bool failed_seen) {
  bool failed = failed_seen, degraded = degraded_seen;
  auto fold = [&](int condition) {
    failed |= condition == 4;
    degraded |= condition == 3;
  };
  for (const EnclosureRecord& r : records.records) {
    fold(get_int(r.enclosure, enclosure::kCondition));
    if (r.power) {
      fold(get_int(r.power_row, power_enclosure::kCondition));
      for (std::size_t i = 0; i < r.supplies.size(); ++i) {
        const int a = get_int(r.supplies[i], supply::kCondition);
        const int b = i < r.second_condition.size() ? r.second_condition[i] : 0;
        if (a == 4 || b == 4)
          failed = true;
        else if (a == 3 || b == 3)
          degraded = true;
      }
    }
    for (const auto& f : r.fuses) fold(get_int(f, fuse::kCondition));
  }
  return failed ? 4 : degraded ? 3 : 2;
}

}  // namespace zagrackd
