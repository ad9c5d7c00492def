#include "peer/setfwd.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>

#include "peer/peerlog.h"

namespace torvex::peer {
namespace {

int answer_type(const info_t& info) {
  switch (info.type) {
    case ITEM_UNSIGNED: return MIBV_COUNTER;
    case ITEM_SIGNED: return MIBV_INTEGER;
    case ITEM_STRING:
    case ITEM_RAW: return MIBV_OCTETS;
    case ITEM_OID: return MIBV_OID;
    case ITEM_IPADDR: return MIBV_IPADDR;
    case ITEM_GAUGE: return MIBV_GAUGE;
    default: return -1;
  }
}

bool integer_item(const info_t& info) {
  return info.type == ITEM_UNSIGNED || info.type == ITEM_SIGNED || info.type == ITEM_GAUGE;
}

// Whether the value fits the item: SET_OK or the SNMP error status.
std::int32_t value_fits(const info_t& info, const set_value_in& v) {
  switch (info.type) {
    case ITEM_UNSIGNED:
    case ITEM_SIGNED:
    case ITEM_GAUGE:
      // Integer values always come with length 4.
      return v.length == 4 ? SET_OK : SET_WRONG_TYPE;
    case ITEM_STRING:
    case ITEM_OID:
      // The agent keeps the text with its NUL in the item.
      if (v.length < 0 || v.length > static_cast<int>(info.size) - 1) return SET_WRONG_LENGTH;
      if (v.length > 0 && (!v.bytes || std::memchr(v.bytes, 0, static_cast<std::size_t>(v.length))))
        return SET_WRONG_VALUE;
      return SET_OK;
    case ITEM_RAW:
      return v.length >= 0 && v.length <= static_cast<int>(info.size) ? SET_OK : SET_WRONG_LENGTH;
    case ITEM_IPADDR:
      return v.length == 4 && info.size >= 4 ? SET_OK : SET_WRONG_LENGTH;
    default:
      plog("Unrecognized info->type: %d\n", info.type);
      return SET_NOT_WRITABLE;
  }
}

// An OBJECT IDENTIFIER arrives as 4-byte sub-identifiers; an OID item keeps
// it as dotted text, which `hold` receives and `v` then points at. Other
// items keep the value as it came. False when the value is no OID.
bool as_item_value(const info_t& info, set_value_in& v, std::string& hold) {
  if (info.type != ITEM_OID) return true;
  if (v.length <= 0 || v.length % 4 != 0 || !v.bytes) return false;
  hold.clear();
  for (int i = 0; i < v.length; i += 4) {
    std::uint32_t sub;
    std::memcpy(&sub, v.bytes + i, 4);
    if (i) hold += '.';
    hold += std::to_string(sub);
  }
  v.bytes = reinterpret_cast<const std::uint8_t*>(hold.data());
  v.length = static_cast<int>(hold.size());
  return true;
}

}  // namespace

std::int32_t set_forwarder::check(const oid_t& oid, const set_value_in& in) const {
  int item = -1;
  obj_ptr obj = db_.get_mib_obj(oid, &item);
  if (!obj) return SET_NO_CREATION;  // no such row (or object)
  if (item < 0) return SET_NOT_WRITABLE;
  const info_t& info = obj->info()[item];
  if (info.state == STATE_DISABLED || info.access == ACCESS_RD) return SET_NOT_WRITABLE;
  if (obj->mbox <= 1) return SET_NOT_WRITABLE;  // no owner to apply it
  set_value_in v = in;
  std::string text;
  if (!as_item_value(info, v, text)) return SET_WRONG_TYPE;
  return value_fits(info, v);
}

std::int32_t set_forwarder::do_set_validate(const oid_t& oid, const set_value_in& in, int* value_type) {
  if (const std::int32_t st = check(oid, in); st != SET_OK) return st;
  int item = -1;
  obj_ptr obj = db_.get_mib_obj(oid, &item);
  if (!obj || item < 0) return SET_NO_CREATION;
  const info_t& info = obj->info()[item];
  *value_type = answer_type(info);
  set_value_in v = in;
  std::string text;
  if (!as_item_value(info, v, text)) return SET_WRONG_TYPE;

  std::uint8_t ibuf[4];
  const std::uint8_t* value = v.bytes;
  int len = v.length;
  if (integer_item(info)) {
    std::memcpy(ibuf, &v.int_value, 4);
    value = ibuf;
    len = 4;
  }
  if (!value) len = 0;

  auto pkt = std::make_unique<packet_t>();
  std::memset(pkt.get(), 0, sizeof(packet_t));
  auto* rec = reinterpret_cast<set_t*>(pkt->msg);
  rec->mbox = obj->mbox;
  std::memcpy(rec->name, obj->name, OBJ_NAME_LEN);
  rec->id = SET_PHASE_CHECK;
  rec->nbytes = set_packet_len(len);
  rec->item_count = static_cast<std::uint32_t>(item);
  rec->data_size = static_cast<std::uint32_t>(len);
  if (len) std::memcpy(set_value(rec), value, static_cast<std::size_t>(len));
  set_value(rec)[len] = 0;
  const long dest = obj->mbox;
  const int size = set_packet_len(len);
  const int r = send_(dest, pkt.get(), size);
  if (r != 0) return r > 0 ? SET_INCONSISTENT_VALUE : SET_RESOURCE_UNAVAILABLE;
  // A second SET of the same object in one request replaces the first.
  std::erase_if(pending_, [&](const set_packet& p) { return p.oid == oid; });
  pending_.push_back(set_packet{oid, std::move(pkt), dest, size, *value_type});
  return SET_OK;
}

std::int32_t set_forwarder::commit(const oid_t& oid, const set_value_in& v, int* value_type) {
  auto it = std::find_if(pending_.begin(), pending_.end(), [&](const set_packet& p) { return p.oid == oid; });
  if (it == pending_.end()) {
    // No ACTION came first: both phases now.
    if (const std::int32_t st = do_set_validate(oid, v, value_type); st != SET_OK) return st;
    it = std::prev(pending_.end());
  }
  set_packet p = std::move(*it);
  pending_.erase(it);
  *value_type = p.value_type;
  reinterpret_cast<set_t*>(p.pkt->msg)->id = SET_PHASE_APPLY;
  return send_(p.dest, p.pkt.get(), p.size) == 0 ? SET_OK : SET_COMMIT_FAILED;
}

}  // namespace torvex::peer
