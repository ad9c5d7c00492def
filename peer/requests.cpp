#include "peer/requests.h"

#include <strings.h>

#include <cstring>

namespace torvex::peer {

std::optional<oid_t> parse_dotted(std::string_view text) {
  std::string t(text);
  if (t.size() >= 11 && strncasecmp(t.c_str(), "enterprises", 11) == 0) t = "1.3.6.1.4.1" + t.substr(11);
  return xsock::parse_oid(t);
}

std::optional<xsock::Datagram> reply_for_value(const oid_t& oid, const mib_value& v) {
  auto bytes = [&](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  switch (v.type) {
    case MIBV_INTEGER: return xsock::encode_reply(oid, xsock::XSOCK_VT_INTEGER, v.lval);
    case MIBV_COUNTER:
      return xsock::encode_reply(oid, xsock::XSOCK_VT_COUNTER, static_cast<std::int32_t>(v.ulval));
    case MIBV_GAUGE:
      return xsock::encode_reply(oid, xsock::XSOCK_VT_GAUGE, static_cast<std::int32_t>(v.ulval));
    case MIBV_OCTETS: return xsock::encode_reply(oid, xsock::XSOCK_VT_OCTETSTRING, 0, bytes(v.octets));
    case MIBV_IPADDR: return xsock::encode_reply(oid, xsock::XSOCK_VT_IPADDRESS, 0, bytes(v.octets));
    case MIBV_OID: {
      auto o = parse_dotted(v.octets);
      if (!o || o->size() * 4 > xsock::XSOCK_MAX_VALUE) return std::nullopt;
      std::vector<std::uint8_t> b(o->size() * 4);
      std::memcpy(b.data(), o->data(), b.size());
      return xsock::encode_reply(oid, xsock::XSOCK_VT_OID, 0, b);
    }
    default: return std::nullopt;
  }
}

namespace {

// Echo of a committed SET, typed after the item.
std::optional<xsock::Datagram> echo(const xsock::Message& req, int vtype) {
  std::span<const std::uint8_t> b(req.bytes);
  switch (vtype) {
    case MIBV_COUNTER: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_COUNTER, req.int_value);
    case MIBV_INTEGER: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_INTEGER, req.int_value);
    case MIBV_GAUGE: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_GAUGE, req.int_value);
    case MIBV_OCTETS: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_OCTETSTRING, 0, b);
    case MIBV_OID: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_OID, 0, b);
    case MIBV_IPADDR: return xsock::encode_reply(req.oid, xsock::XSOCK_VT_IPADDRESS, 0, b);
    default: return std::nullopt;
  }
}

// The GETNEXT answer after `oid` and its reply. An answer that has no wire
// form (an OID text that does not parse, a value too long for the datagram)
// is passed over: the walk goes on. A walk stays inside the subtree it asked
// for (on the subtree's root, 8 sub-ids, whatever follows answers).
std::optional<std::pair<oid_t, xsock::Datagram>> next_answer(const mib_db& db, const oid_t& oid) {
  oid_t cur = oid;
  for (int guard = 0; guard < 10000; ++guard) {
    auto r = db.mib_getnext_value(cur);
    if (!r) break;
    if (oid.size() > 8 && (r->first.size() < 8 || r->first[7] != oid[7])) break;
    if (auto d = reply_for_value(r->first, r->second)) return std::make_pair(std::move(r->first), std::move(*d));
    cur = std::move(r->first);
  }
  return std::nullopt;
}

// A SET value as the request carries it.
set_value_in set_value_of(const xsock::Message& req) {
  set_value_in v;
  v.int_value = req.int_value;
  v.bytes = req.bytes.empty() ? nullptr : req.bytes.data();
  v.length = req.bytes.empty() ? req.value_length : static_cast<int>(req.bytes.size());
  return v;
}

// INTEGER 0 under the request OID, with the request's value length.
xsock::Datagram ack(const xsock::Message& req) {
  xsock::Message m;
  m.type = xsock::XSOCK_REPLY;
  m.oid = req.oid;
  m.int_value = 0;
  m.value_length = req.value_length;
  m.value_type = xsock::XSOCK_VT_INTEGER;
  auto d = xsock::encode_message(m);
  if (d) return *d;
  return *xsock::encode_reply(req.oid, xsock::XSOCK_VT_INTEGER, 0);
}

}  // namespace

xsock::Datagram handle_request(const xsock::Message& req, const mib_db& db, set_forwarder& sets) {
  const oid_t& oid = req.oid;
  if (oid.empty()) return xsock::encode_error_reply();
  switch (req.request) {
    case xsock::XSOCK_GET: {
      auto v = db.mib_get_value(oid);
      if (!v) break;
      if (auto d = reply_for_value(oid, *v)) return *d;
      break;
    }
    case xsock::XSOCK_GETNEXT: {
      auto a = next_answer(db, oid);
      if (!a) break;
      // What a GETNEXT of the answer would get tells whether the branch ends
      // here: the master then need not ask again.
      if (!next_answer(db, a->first)) xsock::mark_last_in_subtree(a->second);
      return std::move(a->second);
    }
    case xsock::XSOCK_RESERVE1: {
      const std::int32_t st = sets.check(oid, set_value_of(req));
      return st == SET_OK ? ack(req) : xsock::encode_error_reply(st);
    }
    case xsock::XSOCK_ACTION: {
      int vtype = 0;
      const std::int32_t st = sets.do_set_validate(oid, set_value_of(req), &vtype);
      return st == SET_OK ? ack(req) : xsock::encode_error_reply(st);
    }
    case xsock::XSOCK_COMMIT: {
      int vtype = 0;
      const std::int32_t st = sets.commit(oid, set_value_of(req), &vtype);
      if (st != SET_OK) return xsock::encode_error_reply(st);
      if (auto d = echo(req, vtype)) return *d;
      break;
    }
    case xsock::XSOCK_UNDO:
    case xsock::XSOCK_FREE:
      sets.drop_pending();
      return ack(req);
    default:
      return ack(req);
  }
  return xsock::encode_error_reply();
}

}  // namespace torvex::peer
