#include "peer/setfwd.h"

#include <cstring>

#include "peer/peerlog.h"

namespace torvex::peer {

int set_forwarder::do_set_validate(const oid_t& oid, std::int32_t int_value,
                                   const std::uint8_t* bytes, int length, int* value_type) {
  int item = -1;
  obj_ptr obj = db_.get_mib_obj(oid, &item);
  if (!obj || item < 0) return -1;
  const info_t& info = obj->info()[item];
  if (info.state == STATE_DISABLED || info.access == ACCESS_RD) return -1;

  std::uint8_t ibuf[4];
  const std::uint8_t* value = bytes;
  int len = length < 0 ? 0 : length;
  switch (info.type) {
    case ITEM_UNSIGNED: *value_type = MIBV_COUNTER; break;
    case ITEM_SIGNED: *value_type = MIBV_INTEGER; break;
    case ITEM_STRING:
    case ITEM_RAW: *value_type = MIBV_OCTETS; break;
    case ITEM_OID: *value_type = MIBV_OID; break;
    case ITEM_IPADDR: *value_type = MIBV_IPADDR; break;
    case ITEM_GAUGE: *value_type = MIBV_GAUGE; break;
    default:
      plog("Unrecognized info->type: %d\n", info.type);
      return -1;
  }
  if (info.type == ITEM_UNSIGNED || info.type == ITEM_SIGNED) {
    std::memcpy(ibuf, &int_value, 4);
    value = ibuf;
    len = 4;
  }
  if (!value) len = 0;
  std::vector<std::uint8_t> v(value, value + len);
  if (len > info.size) {
    v.resize(info.size);
    len = info.size;
    if (info.type == ITEM_STRING && len > 0) v[len - 1] = 0;
  }

  auto pkt = std::make_unique<packet_t>();
  std::memset(pkt.get(), 0, sizeof(packet_t));
  auto* rec = reinterpret_cast<set_t*>(pkt->msg);
  rec->mbox = obj->mbox;
  std::memcpy(rec->name, obj->name, OBJ_NAME_LEN);
  rec->id = SET_PHASE_CHECK;
  rec->nbytes = set_packet_len(len);
  rec->item_count = static_cast<std::uint32_t>(item);
  rec->data_size = static_cast<std::uint32_t>(len);
  if (len) std::memcpy(set_value(rec), v.data(), len);
  set_value(rec)[len] = 0;
  long dest = obj->mbox;
  int size = set_packet_len(len);
  if (dest <= 1) return -1;  // no owner mailbox in the file
  if (send_(dest, pkt.get(), size) != 0) return -1;
  pending_.push_back(set_packet{std::move(pkt), dest, size});
  return 0;
}

int set_forwarder::commit_pending_sets(int mode) {
  std::vector<set_packet> list;
  list.swap(pending_);
  for (auto& p : list) {
    if (mode != 0) continue;
    reinterpret_cast<set_t*>(p.pkt->msg)->id = SET_PHASE_APPLY;
    send_(p.dest, p.pkt.get(), p.size);
  }
  return 0;
}

}  // namespace torvex::peer
