// The management-board agent's start-up, groups, traps and SETs.
#include "server/agents/zagsm2d/sm2_agent.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "framework/lib.h"
#include "server/agents/zagsm2d/sm2_records.h"
#include "platform/devseam/devseam.h"
#include "vqxci/linux/smif.h"

namespace zagsm2d {
namespace {

// The constructor points this at the newest Agent and the destructor clears it only if it still
// points at the one going away. The framework's item callbacks are plain functions with no object
// argument, so this pointer is their one way to the agent; while it is null they answer -1.
Agent* g_agent = nullptr;  // the agent the item callbacks reach

int ctlr_set_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_agent ? g_agent->ctlr_set(phase, obj, info, value, length) : -1;
}
int poll_freq_set_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_agent ? g_agent->poll_freq_set(phase, obj, info, value, length) : -1;
}

constexpr const char* kAgentName = "Torvex Remote Vistrel Board Agent";
constexpr const char* kAgentPurpose = "To gather Torvex Remote Vistrel Board data for UnixWare 7 ";
constexpr std::size_t kMiscSize = 16;

void load(PackedValues& v, obj_t* obj) { v.load(obj->data()); }
void store(obj_t* obj, const PackedValues& v) { v.store(obj->data()); }

// Copies the first four bytes with memcpy, so the value need not be aligned. A shorter value sets
// ok to false and returns 0. Since 0 is itself a request that entries_set accepts, a caller has to
// look at ok as well as at the result.
std::int32_t value_int(const void* value, unsigned length, bool* ok) {
  std::int32_t v = 0;
  *ok = length >= 4;
  if (*ok) std::memcpy(&v, value, 4);
  return v;
}

}  // namespace

// Returns the command's first line with its newline, cut at max bytes, or nullopt when the command
// cannot be started or prints nothing. Its exit status is not looked at. For example "echo 5.0.0"
// with max 79 gives six characters, the newline being the sixth.
std::optional<std::string> popen_line(const char* command, int max) {
  FILE* p = popen(command, "r");
  if (p == nullptr) return std::nullopt;
  std::vector<char> buf(static_cast<std::size_t>(max) + 1, '\0');
  const bool got = std::fgets(buf.data(), max + 1, p) != nullptr && buf[0] != '\0';
  pclose(p);
  if (!got) return std::nullopt;
  return std::string(buf.data());
}

Agent::Agent(Link& link, Q_NODE** objects, Env env) : link_(link), objects_(objects), env_(std::move(env)) {
  // The descriptor is read from link_ at each call, not captured here, because init() opens the
  // board only later. The lambda holds this, so the Agent has to stay at the same address for as
  // long as it is used.
  transact_ = [this](unsigned long request, ioctl_arg_type* arg) {
    return sm2_ioctl(link_, link_.krid_fd, request, arg);
  };
  // popen_line is the default; a command_line given in env takes its place for both the host name
  // and the version text.
  if (!env_.command_line) env_.command_line = popen_line;
  g_agent = this;
}

Agent::~Agent() {
  // If a second Agent was constructed meanwhile, the callbacks already belong to it and must stay
  // connected.
  if (g_agent == this) g_agent = nullptr;
}

void Agent::log(const char* fmt, ...) {
  char b[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  // The finished line goes through "%s", so a percent sign that came in with an argument is not
  // read as a format again. Lines longer than 1023 characters are cut by vsnprintf.
  agentlog_fprintf(link_.log, "%s", b);
}

void Agent::trace(const char* fmt, ...) {
  if (!link_.verbose) return;
  char b[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(b, sizeof b, fmt, ap);
  va_end(ap);
  agentlog_fprintf(link_.log, "%s", b);
}

// The one path for packets to the board. It returns the transaction's own result: callers take 1
// as a good reply, 0 as a failed ioctl and 2 as an error reply from the board. Either message may
// be null, and then that case is not logged. Requests and reply buffers must stay within 65535
// bytes, since both lengths are passed on as 16-bit numbers.
int Agent::exchange(const void* request, std::size_t length, std::uint8_t* reply, std::size_t reply_size,
                    std::size_t* got, const char* failed, const char* error_reply) {
  // The request is sent from a copy the transaction may touch (sequence and
  // reserved words); the reply buffer is zeroed first.
  std::vector<std::uint8_t> req(static_cast<const std::uint8_t*>(request),
                                static_cast<const std::uint8_t*>(request) + length);
  if (reply_size) std::memset(reply, 0, reply_size);
  ioctl_arg_type arg{};
  arg.in_cmd = req.data();
  arg.cmd_length = static_cast<std::uint16_t>(length);
  arg.resp_cmd = reply;
  arg.resp_length = static_cast<std::uint16_t>(reply_size);
  const int r = transact_(RJB_SENDPKT, &arg);
  // The length reported back is held to the buffer size, because callers wrap the buffer in a
  // Reply of got bytes. With a 100-byte buffer and a reported length of 120, got is 100; after a
  // failed ioctl it is 0.
  if (got) *got = r == 0 ? 0 : arg.resp_length > reply_size ? reply_size : arg.resp_length;
  if (r == 0 && failed) log("%s", failed);
  if (r == 2 && error_reply) log("%s", error_reply);
  return r;
}

// Reads the board's status block, whose length depends on the generation. No buffer size is passed
// in: the callers here all give 100 bytes, so status_size must not exceed that.
int Agent::status_request(std::uint8_t* reply, std::size_t* got, const char* failed, const char* error_reply) {
  const auto req = header_request(SMIF_CMD_STATUS);
  return exchange(req.data(), req.size(), reply, status_size(link_.generation), got, failed, error_reply);
}

// Looks a row up again by its registry path on each use, so the agent keeps no row pointers that a
// delete could leave dangling. Null means that the row does not exist.
obj_t* Agent::find(const char* file) {
  const std::string name = std::string(kRegistryDir) + "/" + file;
  return find_obj(objects_, 0, name.c_str());
}

// ------------------------------------------------------------------ start-up

int Agent::init() {
  // 1. A fresh registry directory.
  delete_obj(objects_, nullptr, 0);
  // Whatever is still in the directory goes before create_dir, so that the rows made below do not
  // mix with older files.
  if (!is_empty_dir(kRegistryDir)) remove_all_dir(kRegistryDir);
  create_dir(kRegistryDir, 1);

  // 2. The board.
  link_.channel = nullptr;
  // Cleared first, so that a nonzero value afterwards comes from the board detection. It is copied
  // straight after the call because the logging below may change errno.
  errno = 0;
  link_.board_class = DetermineRJBClass(&link_.channel, &link_.krid_fd);
  const int err = errno;
  // Both signs are needed to conclude that there is no board: a class that was recognised without
  // a descriptor still goes on, as class 5 works through link_.channel.
  if (link_.krid_fd == -1 && link_.board_class == 0) {
    if (err == EPERM)
      log("vqxsm2d : Permission denied. Agent execution should be done from root.\n");
    else if (err == ENOENT || err == EIO || err == ENODEV)
      log("vqxsm2d : Open failed as initialization of the Torvex Vistrel Board failed. Please check Torvex "
          "Vistrel Board configuration. \n");
    else
      log("vqxsm2d : Unable to open Torvex Vistrel Board.Please check the Torvex Vistrel Board configuration \n");
    pause_ms(link_.timing.noboard_ms);
    return -1;
  }

  // 3. Interface word and generation; 4. the board clock.
  const int smif = set_smif(link_, 0);
  // Only result 3 ends the start-up. Any other result but 1 is logged and the agent carries on,
  // and a clock that cannot be set below is likewise just logged.
  if (smif != 1) {
    log("vqxsm2d : SMIF set SMIF_bit/SNMP_bit failed \n");
    if (smif == 3) return -1;
  }
  if (set_smif_time() != 1) log("vqxsm2d : SMIF set time failed \n");

  // 5. The host name (newline kept).
  host_name_ = env_.command_line("hostname", 511).value_or("");

  // 6.-8. Misc, common, and the tvb board's NIC settings.
  if (do_misc() == 0) {
    log("vqxsm2d : do_misc() routine failed \n");
    return -1;
  }
  if (do_common() == 0) {
    log("vqxsm2d : do_common() routine failed \n");
    return -1;
  }
  // This has to come before the first poll: do_nicstat runs ahead of do_niccfg there and needs the
  // niccfg.2 row to exist, and do_ctlr takes nic_condition_ into the overall condition.
  if (link_.generation == kTvb && do_niccfg() == 0) {
    log("vqxsm2d : do_niccfg() routine failed \n");
    return -1;
  }
  // 9. One poll; 10. the relay child.
  if (poll() == -1) return -1;
  // Started last, so a start-up that failed earlier leaves no child behind. The pid is kept for
  // cleanup(), which ends and reaps it.
  if (env_.start_relay) relay_pid_ = env_.start_relay();
  return 0;
}

// Refreshes the groups that the board's generation has. A group fails the poll by returning 0; an
// error reply from the board (2) does not, and the rows concerned keep their previous values. One
// failing group does not stop the others from being refreshed.
int Agent::poll() {
  if (link_.generation == kPzk) {
    trace("vqxsm2d : get_pzk_data() called\n");
    // All three calls are made, in this order, before any result is tested. Joined with || in the
    // return they would stop at the first failure and leave the later groups stale.
    const int c = do_ctlr(), m = do_comm(), e = do_event();
    return c == 0 || m == 0 || e == 0 ? -1 : 0;
  }
  if (link_.generation == kTvb) {
    trace("vqxsm2d : get_tvb_data() called\n");
    int result = 0;
    // Has to run first: its first pass decides extended_, which the next line and do_niccfg depend
    // on.
    if (do_ctlr() == 0) result = -1;
    if (!extended_ && do_tvbcomm() == 0) result = -1;
    // A class 5 board may fail to deliver its event log without the poll counting as failed.
    if (do_event() == 0 && link_.board_class != 5) result = -1;
    if (do_nicstat() == 0) result = -1;
    // Runs after do_ctlr, so a change in the NIC condition found here reaches the overall
    // condition on the next poll.
    if (do_niccfg() == 0) result = -1;
    return result;
  }
  log("vqxsm2d : get_data : invalid - krjb_rjb_class\n");
  return -1;
}

int Agent::cleanup() {
  trace("vqxsm2d Agent is brought down \n");
  if (relay_pid_ > 0) {
    // The relay goes with the agent.
    kill(relay_pid_, SIGTERM);
    // waitpid with WNOHANG returns 0 while the child still runs, so the loop ends as soon as the
    // child is reaped or cannot be waited for. At most 200 pauses of 10 ms are made, about two
    // seconds, so a relay that ignores SIGTERM cannot hold up the shutdown. The pid is then zeroed
    // so that a second cleanup() signals nothing.
    for (int i = 0; i < 200 && waitpid(relay_pid_, nullptr, WNOHANG) == 0; ++i) pause_ms(10);
    relay_pid_ = 0;
  }
  delete_obj(objects_, nullptr, 0);
  // rmdir works on an empty directory only, so files that are still there keep the directory in
  // place.
  if (is_empty_dir(kRegistryDir)) rmdir(kRegistryDir);
  // An open class 5 channel is closed directly and cleared, so it is not closed twice. Otherwise
  // an open descriptor gets RJB_CANCEL, which must be sent before close_link gives the link up.
  if (link_.board_class == 5 && link_.channel) {
    VqxCiClose(link_.channel);
    link_.channel = nullptr;
  } else if (link_.krid_fd >= 0) {
    sm2_ioctl(link_, link_.krid_fd, RJB_CANCEL, nullptr);
  }
  close_link(link_);
  return 0;
}

// ------------------------------------------------------------ rows

obj_t* Agent::make_row(const char* name, int row, const ItemDef* defs, int count, item_action_t action) {
  // A negative row means a single object without a suffix: ("comm", 2) becomes comm.2 in the
  // registry directory, while ("entries", -1) becomes plain entries. find() must be given the same
  // names.
  const std::string path = std::string(kRegistryDir) + "/" + name + (row >= 0 ? "." + std::to_string(row) : "");
  // Used for the size and the item offsets alone. Because load() and store() copy the whole block
  // in this same layout, a row must be read and written with the item table it was made from.
  const PackedValues layout(defs, count);
  obj_t* obj = create_obj(objects_, get_id(), path.c_str(), row >= 0 ? 1 : 0, static_cast<unsigned>(layout.size()),
                          static_cast<unsigned>(count));
  if (obj == nullptr) return nullptr;
  // Each item points into the object's own data block, so a later store() changes what the item
  // shows without another init_info. Read-only items get no action, whatever the caller passed.
  for (int i = 0; i < count; ++i)
    init_info(static_cast<unsigned short>(i), &obj->info()[i], defs[i].name, defs[i].size, defs[i].type,
              defs[i].access, STATE_ENABLED, obj->data() + layout.offset(i),
              defs[i].access == ACCESS_RD ? nullptr : action);
  return obj;
}

// ------------------------------------------------------- communication

int Agent::do_comm() {
  trace("zagsm2d : Updating Comunication parameter group\n");
  // The flag is set once both rows exist; from then on polls find the rows by name instead of
  // creating them.
  if (!comm_made_) {
    for (int row = 1; row <= 2; ++row)
      if (make_row("comm", row, kCommDefs, kCommItems, nullptr) == nullptr) return 0;
    comm_made_ = true;
  }
  // Each row makes its own request with the same command, and decode_comm_pzk is told by the row
  // number which part to take.
  for (int row = 1; row <= 2; ++row) {
    obj_t* obj = find(("comm." + std::to_string(row)).c_str());
    if (obj == nullptr) return 0;
    const auto req = header_request(SMIF_CMD_COMM);
    std::uint8_t buf[kCommReplySize];
    std::size_t n = 0;
    const int r = exchange(req.data(), req.size(), buf, sizeof buf, &n,
                           "zagsm2d : RJB_SENDPKT-Get Communication parameters ioctl failed\n",
                           "zagsm2d : RJB_SENDPKT - Error response received \n");
    // A 0 from here fails the poll and a 2 does not. In both cases the row is left as the last
    // good poll wrote it, since nothing is stored before this point.
    if (r != 1) return r;
    PackedValues v(kCommDefs, kCommItems);
    // Loading the row first keeps the items that the decoder does not write; store() would
    // otherwise replace them with those of a fresh block.
    load(v, obj);
    decode_comm_pzk(v, Reply(buf, n), row);
    store(obj, v);
    log_data(obj);
  }
  return 1;
}

int Agent::do_tvbcomm() {
  trace("zagsm2d : do_tvbcomm : Updating Comunication parameter group\n");
  // The card information is read once. Until that read succeeds each poll tries again; after it,
  // the instance and model are taken as fixed for the life of the agent.
  if (!pcmcia_read_) {
    const auto req = header_request(SMIF_CMD_PCMCIA);
    std::uint8_t buf[kPcmciaReplySize];
    std::size_t n = 0;
    const int r = exchange(req.data(), req.size(), buf, sizeof buf, &n,
                           "zagsm2d : RJB_SENDPKT-Get PCMCIA_INFO  ioctl failed\n",
                           "zagsm2d : do_tvbcomm : RJB_SENDPKT - Error response received \n");
    if (r != 1) return r;
    const Reply reply(buf, n);
    pcmcia_instance_ = reply.u16(12);
    pcmcia_model_ = reply.text(20, 80);
    pcmcia_read_ = true;
    // Instances 2 and 3 are the ones with a comm row. Any other value is no error: the function
    // returns 1 without a row, here and at the matching test below on later polls.
    if (pcmcia_instance_ != 2 && pcmcia_instance_ != 3) {
      log("zagsm2d : do_tvbcomm : inst<%d>, not calling init_comm\n", pcmcia_instance_);
      return 1;
    }
    obj_t* obj = make_row("comm", pcmcia_instance_ - 1, kCommDefs, kCommItems, nullptr);
    if (obj == nullptr) return 0;
    PackedValues v(kCommDefs, kCommItems);
    v.set_text(kCommPcmciaModel, pcmcia_model_);
    store(obj, v);
  }
  if (pcmcia_instance_ != 2 && pcmcia_instance_ != 3) return 1;
  // Instance 2 gives comm.1 and instance 3 gives comm.2, the same sum used when the row was made.
  const int row = pcmcia_instance_ - 1;
  obj_t* obj = find(("comm." + std::to_string(row)).c_str());
  if (obj == nullptr) return 0;
  const auto req = header_request(SMIF_CMD_COMM_TVB);
  std::uint8_t buf[kTvbCommReplySize];
  std::size_t n = 0;
  const int r = exchange(req.data(), req.size(), buf, sizeof buf, &n,
                         "zagsm2d : upd_tvb_comm : RJB_SENDPKT parameters ioctl failed\n",
                         "zagsm2d : upd_tvb_comm : RJB_SENDPKT - Error response received\n");
  if (r != 1) return r;
  PackedValues v(kCommDefs, kCommItems);
  // The model text was stored when the row was made and is not set again here, so the row has to
  // be loaded before decoding.
  load(v, obj);
  bool unknown = false;
  decode_comm_tvb(v, Reply(buf, n), row, &unknown);
  if (unknown) log("zagsm2d : tvb_comm_det : unable to det comm_type\n");
  store(obj, v);
  log_data(obj);
  return 1;
}

// -------------------------------------------------------------- event log

namespace {
const ItemDef kEntriesDef[1] = {{"vqxSm2EventTotalEntries", 4, ITEM_SIGNED, ACCESS_RDWR}};

int entries_set_cb(int phase, obj_t* obj, info_t* info, void* value, unsigned length) {
  return g_agent ? g_agent->entries_set(phase, obj, info, value, length) : -1;
}
}  // namespace

int Agent::do_event() {
  trace("zagsm2d : Updating Event Group variables  \n");
  // The entry count is one writable object without a row number; writing 0 to it clears the
  // board's log through entries_set.
  if (!entries_made_) {
    obj_t* obj = make_row("entries", -1, kEntriesDef, 1, entries_set_cb);
    if (obj == nullptr) {
      log("zagsm2d : entries_init() : failed \n");
      return -1;
    }
    entries_made_ = true;
    log_data(obj);
  }
  return upd_event() != 0 ? 1 : 0;
}

// Works in two reads. A request for one entry gives the total and the first entry's date; if
// neither has changed the rows are left alone. Otherwise the count is published, the whole log is
// read in one request and each entry is decoded into event.0, event.1 and so on. Returns 1 when
// good, the exchange result when a read fails, and -1 when a row cannot be made.
int Agent::upd_event() {
  const char* failed = "zagsm2d : sm2_cntrl_set():RJB_SENDPKT ioctl failed\n";
  const auto one = event_request(1);
  std::uint8_t first[event_reply_size(1)];
  std::size_t n = 0;
  int r = exchange(one.data(), one.size(), first, sizeof first, &n, failed);
  if (r != 1) return r;
  const Reply head(first, n);
  // Keeps the board's own total, before the cap below. entries_set uses it to know how many rows
  // to try to delete.
  last_one_count_ = event_count(head);
  const std::uint32_t datetime = event_first_datetime(head);
  int count = last_one_count_;
  if (count > static_cast<int>(kMaxEvents)) {
    // One read holds at most 606 entries (the reply length is a u16).
    if (!told_too_many_)
      log("zagsm2d : the board's event log holds %d entries; the newest %zu are published\n", count, kMaxEvents);
    // The message is logged once in the agent's life, not on each poll. From here count is the
    // number of rows published: 700 entries on the board give 606.
    told_too_many_ = true;
    count = kMaxEvents;
  }
  // Above the cap count stays at 606, so then the date alone can show a change. The saved pair is
  // updated only after the full read succeeded, so a failed read is tried again on the next poll
  // even if the log has not changed.
  if (!first_event_read_ && count == saved_count_ && datetime == saved_datetime_) return 1;
  // When the log has shrunk all rows go, not just the surplus: with ten rows and a new count of 4,
  // ten are deleted and four are made again below.
  if (event_rows_ > count) delete_events(event_rows_);
  if (obj_t* entries = find("entries")) {
    const std::int32_t c = count;
    std::memcpy(entries->info()[0].value(), &c, 4);
    log_data(entries);
  }
  if (count == 0) {
    // An empty log is a good poll: no rows, count 0.
    first_event_read_ = false;
    saved_count_ = 0;
    saved_datetime_ = datetime;
    return 1;
  }
  std::vector<std::uint8_t> all(event_reply_size(static_cast<std::size_t>(count)));
  const auto req = event_request(static_cast<std::uint16_t>(count));
  r = exchange(req.data(), req.size(), all.data(), all.size(), &n, failed);
  if (r != 1) return r;
  const Reply log_reply(all.data(), n);
  // The loop is bounded by the entries found in the reply, not by the number asked for, so a short
  // reply is not decoded past its end.
  const std::size_t entries = event_entries_in(log_reply, static_cast<std::size_t>(count));
  first_event_read_ = false;
  saved_count_ = count;
  saved_datetime_ = datetime;
  for (std::size_t i = 0; i < entries; ++i) {
    obj_t* obj = find(("event." + std::to_string(i)).c_str());
    if (obj == nullptr) obj = make_row("event", static_cast<int>(i), kEventDefs, kEventItems, nullptr);
    if (obj == nullptr) {
      log("zagsm2d : event_init() :fail to create obj for event no: <%zu>\n", i);
      return -1;
    }
    // Raised row by row, so that if a later row cannot be made the counter still covers the rows
    // that exist and delete_events can find them.
    if (static_cast<int>(i) + 1 > event_rows_) event_rows_ = static_cast<int>(i) + 1;
    PackedValues v(kEventDefs, kEventItems);
    decode_event(v, log_reply, i, static_cast<int>(i));
    store(obj, v);
    log_data(obj);
  }
  return 1;
}

// Deletes event.0 to event.n-1. A missing row or a failed delete makes the result 0 but does not
// stop the loop, so the remaining rows still go.
int Agent::delete_events(int n) {
  trace("zagsm2d : Deleting Logical objects for Event Group Variables \n");
  int result = 1;
  for (int i = 0; i < n; ++i) {
    obj_t* obj = find(("event." + std::to_string(i)).c_str());
    if (obj == nullptr) {
      result = 0;
      continue;
    }
    if (delete_obj(objects_, obj, 0) != 0) {
      log("zagsm2d : delete_obj() failed\n");
      result = 0;
    }
  }
  // The counter is reset only when the range covered every known row; after a smaller range rows
  // with higher numbers still exist.
  if (n >= event_rows_) event_rows_ = 0;
  return result;
}

// Reads the status block and writes it back with bit 0x0200 added to the status word, so a word of
// 0x0003 goes back as 0x0203. The other bits must be kept, as battery and alert settings share
// this word.
int Agent::clear_event_log() {
  const char* failed = "zagsm2d : sm2_cntrl_set():RJB_SENDPKT ioctl failed\n";
  std::uint8_t buf[100];
  std::size_t got = 0;
  const int r = status_request(buf, &got, failed);
  if (r != 1) return r;
  const Reply st(buf, got);
  const auto wb = status_write_back(st, link_.generation, static_cast<std::uint16_t>(st.u16(12) | 0x0200), 0);
  std::uint8_t reply[kShortReplySize];
  return exchange(wb.data(), wb.size(), reply, sizeof reply, nullptr, failed);
}

int Agent::entries_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length) {
  if (obj == nullptr || info == nullptr || info->index != 0) {
    log("zagsm2d : set for event entries failed \n");
    return -1;
  }
  trace("zagsm2d : vqxSm2EventEntries set routine is called \n");
  // value_int fills ok before the right-hand side of the || reads it. A value that is too short
  // also yields 0, the clear request, so without the test of ok it would empty the log.
  bool ok = false;
  // Only 0 (clear the log) is taken; checked in both phases, since the peer
  // does not report a refused apply phase.
  if (value_int(value, length, &ok) != 0 || !ok) return -1;
  if (phase == SET_PHASE_CHECK) return 0;
  if (phase != SET_PHASE_APPLY) return -1;
  if (clear_event_log() != 1) {
    log("zagsm2d : Event log clear ioctl failed\n");
    return -1;
  }
  // The larger of the two numbers covers both the board's total and the rows really made. Rows
  // that do not exist only give a 0 result, which is ignored here, and the range is wide enough to
  // reset event_rows_.
  delete_events(std::max(last_one_count_, event_rows_));
  // Reads the log again at once, so the published count follows the board without waiting for the
  // next poll.
  upd_event();
  return 0;
}

// ---------------------------------------------------------------- board NIC

int Agent::do_niccfg() {
  trace("zagsm2d : do_niccfg  : BEGIN \n");
  constexpr int kRow = 2;
  if (!niccfg_made_) {
    // As long as nic_condition_ differs from this starting value, the row is logged below and
    // do_ctlr recomputes the overall condition. upd_condition then replaces it with the NIC
    // condition it has used.
    rollup_nic_ = 99;
    if (make_row("niccfg", kRow, kNicCfgDefs, kNicCfgItems, nullptr) == nullptr) return 0;
    niccfg_made_ = true;
  }
  obj_t* obj = find("niccfg.2");
  if (obj == nullptr) return 0;
  const auto req = header_request(SMIF_CMD_NIC_SETTINGS);
  std::uint8_t settings[kNicSettingsSize];
  std::size_t n = 0;
  const char* failed = "zagsm2d : upd_niccfg : RJB_SENDPKT ioctl failed\n";
  int r = exchange(req.data(), req.size(), settings, sizeof settings, &n, failed,
                   "zagsm2d : upd_niccfg : RJB_SENDPKT - Error response received \n");
  if (r != 1) return r;
  const Reply settings_reply(settings, n);
  std::uint8_t dns[kDnsReplySize];
  std::size_t dn = 0;
  // Only extended boards are asked for the DNS data. For the others dns stays unfilled with a
  // length of 0, and the decoder is given a null pointer instead of that reply.
  if (extended_) {
    const auto dreq = header_request(SMIF_CMD_DNS);
    r = exchange(dreq.data(), dreq.size(), dns, sizeof dns, &dn, failed,
                 "zagsm2d : upd_niccfg : RJB_SENDPKT - Error response received (DNS )\n");
    if (r != 1) return r;
  }
  const Reply dns_reply(dns, dn);
  PackedValues v(kNicCfgDefs, kNicCfgItems);
  load(v, obj);
  nic_condition_ = decode_niccfg(v, settings_reply, extended_ ? &dns_reply : nullptr, kRow);
  store(obj, v);
  // The row is written out here only while its condition has not yet gone into the overall one.
  // Other changes are already in the object and go out with do_nicstat, which logs this same row
  // on each good poll.
  if (nic_condition_ != rollup_nic_) log_data(obj);
  return 1;
}

int Agent::do_nicstat() {
  trace("zagsm2d : do_nicstat  : BEGIN \n");
  if (!nicstat_made_) {
    if (make_row("nicstat", 2, kNicStatDefs, kNicStatItems, nullptr) == nullptr) return 0;
    nicstat_made_ = true;
  }
  obj_t* obj = find("nicstat.2");
  if (obj == nullptr) return 0;
  const auto req = header_request(SMIF_CMD_NIC_STATS);
  std::uint8_t buf[kNicStatsSize];
  std::size_t n = 0;
  const int r = exchange(req.data(), req.size(), buf, sizeof buf, &n,
                         "zagsm2d : upd_nicstat: RJB_SENDPKT:Get NIC statistics ioctl faliled\n",
                         "zagsm2d : upd_nicstat : RJB_SENDPKT - Error response received \n");
  if (r != 1) return r;
  const Reply stats(buf, n);
  obj_t* cfg = find("niccfg.2");
  if (cfg == nullptr) return 0;
  // One statistics reply feeds two rows. The settings row is loaded, changed and stored, so the
  // values that do_niccfg put there survive.
  PackedValues c(kNicCfgDefs, kNicCfgItems);
  load(c, cfg);
  nicstat_into_cfg(c, stats);
  store(cfg, c);
  log_data(cfg);
  // Not loaded from the row first, unlike the settings above, so store() replaces the whole
  // statistics row.
  PackedValues v(kNicStatDefs, kNicStatItems);
  decode_nicstat(v, stats, 2);
  store(obj, v);
  log_data(obj);
  return 1;
}

// ------------------------------------------------------------ board clock

int Agent::set_smif_time() {
  // Class 5 boards are left alone, and that counts as success so that init() logs no failure.
  if (link_.board_class == 5) return 1;
  std::uint8_t st[100];
  std::size_t got = 0;
  const int r = status_request(st, &got, "zagsm2d : set_smif_time failed\n",
                               "zagsm2d : set_smif_time :Error Respone Packet received\n");
  if (r != 1) return r;
  const Reply status(st, got);
  const std::time_t now = std::time(nullptr);
  std::tm lt{};
  localtime_r(&now, &lt);
  // tm counts years from 1900 and months from 0: 98 and 0 become 1998 and 1.
  const DateTime t{lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min, lt.tm_sec};
  // The status word goes back as it was read, so that only the date changes. The year is packed
  // against a base that depends on the board class.
  const auto wb = status_write_back(status, link_.generation, status.u16(12),
                                    pack_datetime(t, year_base(link_.board_class)));
  std::uint8_t reply[kShortReplySize];
  return exchange(wb.data(), wb.size(), reply, sizeof reply, nullptr, "zagsm2d : set_smif_time() ioctl failed\n",
                  "zagsm2d : set_smif_time : Error Respone Packet received\n");
}

// ------------------------------------------------------- common and misc

obj_t* Agent::common_init(int row) {
  const std::string path = std::string(kRegistryDir) + "/common." + std::to_string(row);
  obj_t* obj = create_obj(objects_, get_id(), path.c_str(), 1, kCommonSize, 5);
  if (obj == nullptr) {
    log("zagsm2d : common : create_obj() failed\n");
    return nullptr;
  }
  char* d = obj->data();
  // The zeroing matters twice: put_text writes no terminator of its own, and a class 5 board's row
  // 2 is returned with nothing but its index filled in.
  std::memset(d, 0, kCommonSize);
  info_t* info = obj->info();
  init_info(0, &info[0], "vqxSm2OsCommonModuleIndex", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
  init_info(1, &info[1], "vqxSm2OsCommonModuleName", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED,
            d + kCommonNameAt, nullptr);
  init_info(2, &info[2], "vqxSm2OsCommonModuleVersion", 7, ITEM_STRING, ACCESS_RD, STATE_ENABLED,
            d + kCommonVersionAt, nullptr);
  init_info(3, &info[3], "vqxSm2OsCommonModuleDate", 7, ITEM_RAW, ACCESS_RD, STATE_ENABLED, d + kCommonDateAt,
            nullptr);
  init_info(4, &info[4], "vqxSm2OsCommonModulePurpose", 256, ITEM_STRING, ACCESS_RD, STATE_ENABLED,
            d + kCommonPurposeAt, nullptr);
  const std::int32_t index = row;
  std::memcpy(d, &index, 4);

  auto put_text = [d](std::size_t at, std::size_t room, const std::string& text) {
    // Copies at most room - 1 bytes, so the last byte of the field keeps its zero and ends the
    // string.
    std::memcpy(d + at, text.data(), std::min(text.size(), room - 1));
  };
  if (row == 1) {
    put_text(kCommonNameAt, 256, kAgentName);
    auto line = env_.command_line("echo 5.0.0", 79);
    // Without a version line the row is given up; do_common then returns 0 and the agent does not
    // start. The test for an empty line also protects the pop_back that drops the newline.
    if (!line || line->empty()) return nullptr;
    line->pop_back();
    // "5.0.0" and its terminator are exactly six bytes. A longer text is cut to six characters,
    // and the seventh byte of the field, zeroed above, still ends it.
    std::memcpy(d + kCommonVersionAt, line->c_str(), std::min<std::size_t>(line->size() + 1, 6));
    const auto date = raw_date(1998, 1, 23);
    std::memcpy(d + kCommonDateAt, date.data(), date.size());
    put_text(kCommonPurposeAt, 256, kAgentPurpose);
    return obj;
  }
  if (link_.board_class == 5) return obj;
  std::uint8_t reply[kDriverInfoSize];
  std::memset(reply, 0, sizeof reply);
  ioctl_arg_type arg{};
  arg.resp_cmd = reply;
  arg.resp_length = sizeof reply;
  const int r = transact_(RJB_GETDRVINFO, &arg);
  if (r != 1) {
    log("zagsm2d : Can't receive KRJB Driver information\n");
    return nullptr;
  }
  // The driver may report more bytes than the buffer holds, so the length is limited as in
  // exchange(), which this request does not go through.
  const DriverInfo info2 = decode_driver_info(Reply(reply, arg.resp_length > sizeof reply ? sizeof reply : arg.resp_length));
  put_text(kCommonNameAt, 256, info2.name);
  put_text(kCommonVersionAt, 7, info2.version);
  const auto date = raw_date(info2.year, info2.month, info2.day);
  std::memcpy(d + kCommonDateAt, date.data(), date.size());
  put_text(kCommonPurposeAt, 256, info2.purpose);
  return obj;
}

int Agent::do_common() {
  trace("zagsm2d : Updating common group variables\n");
  for (int row = 1; row <= 2; ++row) {
    obj_t* obj = common_init(row);
    if (obj == nullptr) {
      log("zagsm2d :  common_init() failed\n");
      return 0;
    }
    log_data(obj);
  }
  return 1;
}

int Agent::do_misc() {
  trace("zagsm2d : Updating Miscellaneous group variables  \n");
  obj_t* obj = nullptr;
  if (!misc_made_) {
    const std::string path = std::string(kRegistryDir) + "/misc";
    obj = create_obj(objects_, get_id(), path.c_str(), 0, kMiscSize, 4);
    if (obj == nullptr) return 0;
    char* d = obj->data();
    info_t* info = obj->info();
    init_info(0, &info[0], "vqxSm2MibRevMajor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d, nullptr);
    init_info(1, &info[1], "vqxSm2MibRevMinor", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 4, nullptr);
    init_info(2, &info[2], "vqxSm2MibCondition", 4, ITEM_SIGNED, ACCESS_RD, STATE_ENABLED, d + 8, nullptr);
    init_info(3, &info[3], "vqxSm2OsCommonPollFreq", 4, ITEM_SIGNED, ACCESS_RDWR, STATE_ENABLED, d + 12,
              poll_freq_set_cb);
    // Major revision, minor revision and condition lie next to each other at offsets 0, 4 and 8,
    // so one copy fills all three. The condition starts at 2 until upd_condition sets another; the
    // poll interval at offset 12 is written on each call below.
    const std::int32_t vals[3] = {get_mib_major_revision(9), get_mib_minor_revision(9), 2};
    std::memcpy(d, vals, sizeof vals);
    misc_made_ = true;
  } else {
    obj = find("misc");
    if (obj == nullptr) return 0;
  }
  const std::int32_t poll = static_cast<std::int32_t>(env_.poll_time ? env_.poll_time() : 0);
  std::memcpy(obj->data() + 12, &poll, 4);
  // log_data reports success with 0, while the do_ functions report it with 1.
  return log_data(obj) == 0 ? 1 : 0;
}

// Accepts 1 to 4 and returns 0 for anything else, without touching the object. A missing misc
// object or a failed write gives -1.
int Agent::set_misc_condition(int value) {
  if (value < 1 || value > 4) return 0;
  obj_t* obj = find("misc");
  if (obj == nullptr) return -1;
  const std::int32_t v = value;
  std::memcpy(obj->data() + 8, &v, 4);
  return log_data(obj) == 0 ? 1 : -1;
}

int Agent::poll_freq_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length) {
  if (info == nullptr || info->index != 3) return -1;
  trace("zagsm2d : vqxSm2OsCommonPollFreq set routine is called \n");
  bool ok;
  // The cast to unsigned lets one upper bound refuse negative values too: -1 becomes 4294967295,
  // which is above 60. The accepted range is 1 to 60 seconds.
  const auto seconds = static_cast<std::uint32_t>(value_int(value, length, &ok));
  if (!ok || seconds == 0 || seconds > 60) return -1;
  // The check phase stops here, so the item and the timer change only when the value is applied.
  if (phase != SET_PHASE_APPLY) return 0;
  std::memcpy(info->value(), &seconds, 4);
  if (env_.set_poll) env_.set_poll(seconds);
  log_data(obj);
  return 0;
}

// ------------------------------------------------------- controller group

obj_t* Agent::ctlr_object() {
  if (obj_t* obj = find("ctlr")) return obj;
  // The object is created during the first poll only. If it is gone later, null makes do_ctlr
  // return 0 instead of publishing a blank one.
  if (!first_ctlr_poll_) return nullptr;
  const std::string path = std::string(kRegistryDir) + "/ctlr";
  obj_t* obj = create_obj(objects_, get_id(), path.c_str(), 0, kCtlrSize, kCtlrItems);
  if (obj == nullptr) return nullptr;
  info_t* info = obj->info();
  for (int i = 0; i < kCtlrItems; ++i) {
    const ItemDef& d = kCtlrDefs[i];
    const bool writable = i == kBatteryEnabled || i == kAlertStatus || i == kPendingAlerts || i == kColdReboot ||
                          i == kSystemId || i == kAction;
    init_info(static_cast<unsigned short>(i), &info[i], d.name, d.size, d.type, d.access, STATE_ENABLED,
              obj->data() + ctlr_offset(i), writable ? ctlr_set_cb : nullptr);
  }
  return obj;
}

int Agent::do_ctlr() {
  trace("zagsm2d : Updating Controller group variables \n");
  obj_t* obj = ctlr_object();
  if (obj == nullptr) return 0;
  CtlrValues v;
  load(v, obj);
  // The copy is the previous poll's state; traps and the condition update compare the new values
  // against it.
  const CtlrValues old = v;
  // A failed update does not end the poll here. get_pzk_status returns 0 right after setting
  // interface status 3, and that value must still be stored and reach check_ctlr_traps, which
  // raises trap 9006 from it.
  const int result = upd_ctlr(v) == 0 ? 0 : 1;
  // The file carries the new values before a trap names its items.
  store(obj, v);
  log_data(obj);
  // On the first poll there are no earlier values to compare with, so just a self test error that
  // is already present is reported.
  if (!first_ctlr_poll_) {
    check_ctlr_traps(obj, old, v);
  } else if (v.get(kSelfTestErrors) != 0) {
    trap(obj, kSelfTestErrors, "The Remote Vistrel f/w has detected a board self test error", 9005,
         "zagsm2d : Self test error trap sent \n", "zagsm2d : Self test error trap coule not be sent \n");
  }
  // The overall condition depends on these four inputs alone, so it is recomputed when one of them
  // has changed, and once on the first poll.
  if (first_ctlr_poll_ || old.get(kBatteryStatus) != v.get(kBatteryStatus) ||
      old.get(kInterfaceStatus) != v.get(kInterfaceStatus) || old.get(kSelfTestErrors) != v.get(kSelfTestErrors) ||
      nic_condition_ != rollup_nic_)
    upd_condition(v);
  if (first_ctlr_poll_) {
    // Item 100 writes the host name into the board's server information. If that fails
    // first_ctlr_poll_ stays set, so the next poll does the first-time work again, this write
    // included.
    if (link_.board_class == 5 && sm2_cntrl_set(v, 100, 2, host_name_) != 1) return -1;
    first_ctlr_poll_ = false;
  }
  return result;
}

int Agent::upd_ctlr(CtlrValues& v) {
  // In this order; the first that fails stops the run.
  const struct {
    int (Agent::*update)(CtlrValues&);
    const char* failed;
  } steps[] = {
      {&Agent::get_pzk_status, "zagsm2d : unable to update vqxSm2Cntrl Group\n"},
      {&Agent::get_comm_parm, "zagsm2d : unable to update vqxSm2CntlrBadLoginAttemptsThresh\n"},
      {&Agent::get_serv_info, "zagsm2d : unable to update vqxSm2CntlrSystemId\n"},
      {&Agent::get_jumper_status, "zagsm2d : unable to update vqxSm2CntlrlMXSecurityOverrideSwitchState\n"},
  };
  for (const auto& step : steps) {
    // Only 0 stops the run. An error reply (2) lets the next step go on, and the item concerned
    // keeps its earlier value.
    if ((this->*step.update)(v) == 0) {
      log("%s", step.failed);
      return 0;
    }
  }
  return 1;
}

int Agent::get_pzk_status(CtlrValues& v) {
  std::uint8_t buf[100];
  std::size_t got = 0;
  const int r = status_request(buf, &got, "zagsm2d : get_pzk_status():RJB_SENDPKT ioctl failed\n",
                               "zagsm2d : get_pzk_status():RJB_SENDPKT error resp received \n");
  if (r != 1) return r;
  const Reply st(buf, got);
  v.set_text(kRomDate, rom_date_text(st.u32(18), link_.board_class));
  v.set_text(kRomRevision, rom_revision_text(st.u16(16)));
  if (first_ctlr_poll_) {
    v.set(kDataStatus, 3);
    v.set(kColdReboot, 1);
    v.set_text(kBoardSerialNumber, st.text(34, 20));
    // Has to be decided before apply_status below, which takes extended_. poll() and do_niccfg use
    // the same flag later, so it is settled once, on the first poll.
    const ModelDecision d = decide_model(link_.generation, link_.board_class, st.u8(68), st.u8(69));
    if (d.logged_bad_class) log("zagsm2d : get_pzk_status : ctlr_model is not OK\n");
    v.set(kModel, d.model);
    extended_ = d.extended;
    v.set(kSelfTestErrorMask, link_.generation == kPzk ? 0x1FF : static_cast<std::int32_t>(st.u32(64)));
  }
  apply_status(v, st, link_.generation, link_.board_class, extended_);
  v.set(kAgentLocation, 1);
  std::uint8_t again[100];
  // A second request is made just for its result, which becomes the interface status: 0 gives 3, 1
  // gives 2 and anything else gives 1. No messages are passed, so a failure here is not logged.
  const int r2 = status_request(again, nullptr);
  v.set(kInterfaceStatus, r2 == 0 ? 3 : r2 == 1 ? 2 : 1);
  v.set(kServerIpAddress, 0);
  if (link_.board_class == 5) {
    const auto req = header_request(SMIF_CMD_SNMP_CONFIG);
    std::uint8_t cfg[kSnmpConfigSize];
    std::size_t n = 0;
    const int c = exchange(req.data(), req.size(), cfg, sizeof cfg, &n,
                           "zagsm2d : get_snmp_config_info():RJB_SENDPKT ioctl failed\n");
    if (c == 0) {
      log("zagsm2d : unable to update vqxSm2CntlrAction\n");
      return 0;
    }
    if (c == 1) v.set(kAction, action_from_flags(Reply(cfg, n).u32(12)));
  } else {
    v.set(kAction, 1);
  }
  // Interface status 3 makes this step count as failed, which keeps upd_ctlr from sending further
  // requests to a board that has stopped answering.
  return v.get(kInterfaceStatus) == 3 ? 0 : 1;
}

int Agent::get_comm_parm(CtlrValues& v) {
  const bool tvb = link_.generation == kTvb;
  const auto req = header_request(tvb ? SMIF_CMD_COMM_TVB : SMIF_CMD_COMM);
  std::uint8_t buf[kCommReplySize];
  std::size_t n = 0;
  // The buffer has the size for the other command, so kTvbCommReplySize must not be larger than
  // kCommReplySize. The threshold lies at a different offset in each reply, 204 or 314.
  const int r = exchange(req.data(), req.size(), buf, tvb ? kTvbCommReplySize : kCommReplySize, &n,
                         "zagsm2d : get_comm_parm():RJB_SENDPKT ioctl failed\n");
  if (r == 1) v.set(kBadLoginThresh, Reply(buf, n).u16(tvb ? 204 : 314));
  return r;
}

int Agent::get_serv_info(CtlrValues& v) {
  const auto req = header_request(SMIF_CMD_SERVER_INFO);
  std::uint8_t buf[386];
  std::size_t n = 0;
  const int r = exchange(req.data(), req.size(), buf, server_info_size(link_.generation), &n,
                         "zagsm2d : get_serv_info():RJB_SENDPKT ioctl failed\n");
  if (r == 1) v.set_text(kSystemId, Reply(buf, n).text(62, 9));
  return r;
}

int Agent::get_jumper_status(CtlrValues& v) {
  // This value stays for boards other than class 5, which are not asked, and when the request
  // fails. A good reply turns it into 2 for a nonzero switch word and 3 for zero.
  v.set(kSecurityOverrideSwitch, 1);
  if (link_.board_class != 5) return 1;
  const auto req = header_request(SMIF_CMD_SECURITY_SWITCH);
  std::uint8_t buf[kShortReplySize];
  std::size_t n = 0;
  const int r = exchange(req.data(), req.size(), buf, sizeof buf, &n,
                         "zagsm2d : get_jumper_status():RJB_SENDPKT ioctl failed\n");
  if (r == 1) v.set(kSecurityOverrideSwitch, Reply(buf, n).u32(8) != 0 ? 2 : 3);
  return r;
}

// With a null obj the trap is sent without items. If no trap function was given the result is -1
// and the not_sent text is logged.
void Agent::trap(obj_t* obj, int item, const char* text, int id, const char* sent, const char* not_sent) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "%s", text);
  const int items[1] = {item};
  const int r = env_.trap ? env_.trap(obj, obj ? items : nullptr, obj ? 1 : 0, buf, id) : -1;
  log("%s", r == 0 ? sent : not_sent);
}

void Agent::check_ctlr_traps(obj_t* obj, const CtlrValues& old, const CtlrValues& v) {
  // True only on the poll in which the item arrives at the value. A battery status going from 2 to
  // 3 sends trap 9004 once, staying at 3 sends nothing, and going on to 4 sends 9007.
  auto changed_to = [&](int item, int value) { return old.get(item) != v.get(item) && v.get(item) == value; };
  // This event does not come from comparing old and new values: the board keeps it as a bit in its
  // status word, which the call also clears.
  if (check_thresh_bit() == 1)
    trap(obj, kBadLoginThresh, "The Remote Vistrel f/w has detected unauthorized login attempts", 9003,
         "zagsm2d : unauthorised login trap sent \n", "zagsm2d : unauthorised login trap cpould not be sent \n");
  if (changed_to(kBatteryStatus, 3))
    trap(nullptr, 0, "The Remote Vistrel Battery has failed and needs to be replaced", 9004,
         "zagsm2d : Battery failed trap sent \n", "zagsm2d : Battery failed trap could not be sent \n");
  // Any change to a nonzero value counts, so a further error on top of an earlier one, such as 1
  // becoming 5, is reported again.
  if (old.get(kSelfTestErrors) != v.get(kSelfTestErrors) && v.get(kSelfTestErrors) != 0)
    trap(obj, kSelfTestErrors, "The Remote Vistrel f/w has detected a board self test error", 9005,
         "zagsm2d : Self test error trap sent \n", "zagsm2d : Self test error trap coule not be sent \n");
  if (changed_to(kInterfaceStatus, 3))
    trap(nullptr, 0, "The firmware is not responding", 9006, "zagsm2d : Interface notresponding trap sent \n",
         "zagsm2d : Interface notresponding trap could not be sent \n");
  if (changed_to(kBatteryStatus, 4))
    trap(nullptr, 0, "The Remote Vistrel battery has been disconnected", 9007,
         "zagsm2d : battery disconnected trap sent \n", "zagsm2d : battery disconnected trap could not be sent \n");
  if (changed_to(kExternalPowerCableStatus, 3))
    trap(nullptr, 0, "The Remote Vistrel external power cable has been disconnected", 9010,
         "zagsm2d : external power cable disconnected trap sent \n",
         "zagsm2d : external power cable disconnected trap could not be sent \n");
  if (changed_to(kKeyboardCableStatus, 3))
    trap(nullptr, 0, "The Remote Vistrel keyboard cable has been disconnected", 9008,
         "zagsm2d : Keyboard cable disconncted trap sent \n",
         "zagsm2d : Keyboard cable disconncted trap could not be sent \n");
  if (changed_to(kMouseCableStatus, 3))
    trap(nullptr, 0, "The Remote Vistrel mouse cable has been disconnected", 9009,
         "zagsm2d : mouse cable disconncted trap sent \n", "zagsm2d : mouse cable disconncted trap could not be sent \n");
}

int Agent::check_thresh_bit() {
  std::uint8_t buf[100];
  std::size_t got = 0;
  const int r = status_request(buf, &got, "zagsm2d : check_thresh_bit:RJB_SENDPKT ioctl failed\n",
                               "zagsm2d : check_thresh_bit :Error Respone Packet received\n");
  if (r != 1) return r;
  const std::uint16_t sw = Reply(buf, got).u16(12);
  if (!(sw & 0x40)) return 0;
  // Clearing the bit makes one event raise one trap: 0x0043 is written back as 0x0003. If the
  // write fails with 0 the trap is held back, and since the bit is still set on the board the next
  // poll tries again.
  if (set_pzk_sts(static_cast<std::uint16_t>(sw & ~0x40)) != 0) return 1;
  log("zagsm2d : check_thresh_bit(): set_pzk_sts() failed\n");
  return 0;
}

void Agent::upd_condition(const CtlrValues& v) {
  const auto value =
      rollup_condition(v.get(kInterfaceStatus), v.get(kBatteryStatus), v.get(kSelfTestErrors), nic_condition_);
  // Recorded even when no rule applies, so that an unchanged NIC condition does not bring do_ctlr
  // back here on each poll.
  rollup_nic_ = nic_condition_;
  if (!value) return;  // no rule applies: the last value stays
  // The misc object is rewritten only for a new value. The first poll writes in any case, because
  // last_condition_ has not been published yet.
  if (first_ctlr_poll_ || *value != last_condition_) {
    set_misc_condition(*value);
    last_condition_ = *value;
  }
}

// ------------------------------------------------------- SETs and actions

int Agent::set_pzk_sts(std::uint16_t status_word) {
  std::uint8_t buf[100];
  std::size_t got = 0;
  const char* failed = "zagsm2d : sm2_cntrl_set():RJB_SENDPKT ioctl failed\n";
  const char* error_reply = "zagsm2d : RJB_SENDPKT Error Respone Packet received\n";
  const int r = status_request(buf, &got, failed, error_reply);
  if (r != 1) return r;
  // The block is read afresh and sent back with only the caller's status word put in, so callers
  // must build that word from a recent read to keep the other bits.
  const auto wb = status_write_back(Reply(buf, got), link_.generation, status_word, 0);
  std::uint8_t reply[kShortReplySize];
  return exchange(wb.data(), wb.size(), reply, sizeof reply, nullptr, failed, error_reply);
}

// Carries a setting to the board and changes v only after the board has taken it. Battery, alert
// status and pending alerts alter one bit of the status word and share the write-back at the end;
// the other items use their own commands and return from within the switch. Returns 1 when done,
// or the failing exchange's result.
int Agent::sm2_cntrl_set(CtlrValues& v, int item, std::uint32_t kind, const std::string& text) {
  std::uint8_t buf[100];
  std::size_t got = 0;
  const int r = status_request(buf, &got, "zagsm2d : sm2_cntrl_set():RJB_SENDPKT ioctl failed\n");
  if (r != 1) return r;
  std::uint16_t w = Reply(buf, got).u16(12);
  int value = 0;
  const char* failure = nullptr;
  switch (item) {
    case kBatteryEnabled:
      // Kind 3 clears the bit and 2 sets it: a word of 0x0003 with kind 3 goes back as 0x0002. Any
      // other kind returns 1 with nothing sent.
      if (kind == 3) w &= ~0x0001, value = 3, failure = "zagsm2d : unable to serve the set request for CTLR_BATTERY_ENABLED \n";
      else if (kind == 2) w |= 0x0001, value = 2, failure = "zagsm2d : unable to serve the set request for CTLR_BATTERY_ENABLED\n";
      else return 1;
      break;
    case kAlertStatus:
      if (kind == 3) w &= ~0x0002, value = 3, failure = "zagsm2d : unable to serve the set request for CTLR_ALERT_RSTATU\n";
      else if (kind == 2) w |= 0x0002, value = 2, failure = "zagsm2d : unable to serve the set request for CTLR_ALERT_STATUS\n";
      else return 1;
      break;
    case kPendingAlerts:
      // The kind is not looked at here: the request sets bit 0x0004 and the item becomes 4.
      w |= 0x0004, value = 4, failure = "zagsm2d : unable to serve the set request for vqxSm2Cntlr Group\n";
      break;
    case kSystemId:
    case 100: {
      const auto req = header_request(SMIF_CMD_SERVER_INFO);
      const std::size_t size = server_info_size(link_.generation);
      std::uint8_t info[386];
      std::size_t n = 0;
      const int i = exchange(req.data(), req.size(), info, size, &n);
      if (i != 1) return i;
      const Reply reply(info, n);
      // Both requests are built from the reply just read, with either the system id or the name
      // replaced by text.
      const auto set = item == kSystemId ? set_server_info_system_id(reply, size, text)
                                         : set_server_info_name(reply, size, text);
      std::uint8_t ack[kShortReplySize];
      const int s = exchange(set.data(), set.size(), ack, sizeof ack, nullptr,
                             "zagsm2d : sm2_cntrl_set():RJB_SENDPKT ioctl failed\n",
                             "zagsm2d : startup():Error Respone Packet received\n");
      if (s != 1) return s;
      if (item == kSystemId) {
        // The zeroed buffer is larger than the ten bytes copied at most, so a shorter id also
        // overwrites the rest of the previous one.
        std::uint8_t id[15] = {};
        std::memcpy(id, text.data(), std::min<std::size_t>(text.size(), 10));
        v.set_bytes(kSystemId, id, sizeof id);
      }
      return 1;
    }
    case kAction: {
      if (link_.board_class != 5) return 1;
      const auto req = header_request(SMIF_CMD_SNMP_CONFIG);
      std::uint8_t cfg[kSnmpConfigSize];
      std::size_t n = 0;
      const int c = exchange(req.data(), req.size(), cfg, sizeof cfg, &n,
                             "zagsm2d : set_snmp_config_info():RJB_SENDPKT for Get ioctl failed\n");
      if (c != 1) return c;
      const Reply config(cfg, n);
      // Works out the new flag word and the item value together from the board's flags, the
      // current item and the request. The item is set below only when the board acknowledges the
      // change.
      const FlagChange fc = apply_action_flags(config.u32(12), v.get(kAction), kind);
      const auto set = set_snmp_config(config, fc.flags);
      std::uint8_t ack[kShortReplySize];
      const int s = exchange(set.data(), set.size(), ack, sizeof ack, nullptr,
                             "zagsm2d : unable to set ctlr_action trap variables\n");
      if (s == 1) v.set(kAction, fc.item);
      return s;
    }
    default:
      return 0;
  }
  // Items 3, 6 and 7: the status word goes back to the board. Only a
  // write-back the board took changes the item.
  const int s = set_pzk_sts(w);
  if (s == 1) {
    v.set(item, value);
    return 1;
  }
  if (s == 0) log("%s", failure);
  return s;
}

// Sends the reset to class 5 boards. For other classes it returns 1 without doing anything, so
// ctlr_set calls reset_board for those instead.
int Agent::sm2_cntrl_action_set() {
  if (link_.board_class != 5) return 1;
  const auto req = reset_request();
  std::uint8_t ack[kShortReplySize];
  return exchange(req.data(), req.size(), ack, sizeof ack, nullptr,
                  "zagsm2d : sm2_cntrl_action_set():RJB_SENDPKT ioctl failed\n",
                  "zagsm2d : sm2_cntrl_action_set():Error Response Packet received\n");
}

int Agent::ctlr_set(int phase, obj_t* obj, info_t* info, const void* value, unsigned length) {
  if (obj == nullptr || info == nullptr) return -1;
  const int item = info->index;
  if (phase != SET_PHASE_CHECK && phase != SET_PHASE_APPLY) return -1;
  CtlrValues v;
  // Works on a copy of the published values. A refused value or a failed board request returns
  // before store(), so the object keeps showing the old state.
  load(v, obj);
  bool ok = false;
  const std::int32_t n = value_int(value, length, &ok);
  const auto* text = static_cast<const char*>(value);
  // At most 10 bytes of a system id, never past what was given.
  const std::size_t id_length = std::min<std::size_t>(length, 10);

  // The value rules are checked in both phases, so that a station sees an
  // unacceptable value refused (the peer does not report the apply phase).
  bool valid = false;
  switch (item) {
    case kBatteryEnabled:
    case kAlertStatus:
      // Only a real switch is accepted, from 2 to 3 or from 3 to 2. Writing the value the item
      // already has is refused, as is any write while the item holds something else.
      valid = ok && ((v.get(item) == 2 && n == 3) || (v.get(item) == 3 && n == 2));
      break;
    case kPendingAlerts:
      valid = ok && n == 4;
      break;
    case kSystemId:
      valid = valid_system_id(text, id_length);
      if (!valid && phase == SET_PHASE_APPLY) log("zagsm2d : system Id setting is not valid \n");
      break;
    case kAction:
      valid = ok && classify_action(static_cast<std::uint32_t>(n)) != ActionKind::kRefuse;
      break;
    default:
      return -1;  // cold reboot and every other item
  }
  if (!valid) return -1;
  if (phase == SET_PHASE_CHECK) return 0;

  switch (item) {
    case kBatteryEnabled:
      trace("zagsm2d : vqxSm2ctlrBatteryEnabled set routine is called\n");
      if (sm2_cntrl_set(v, item, static_cast<std::uint32_t>(n), "") != 1) return -1;
      break;
    case kAlertStatus:
      trace("zagsm2d : vqxSm2ctlrAlertStatus set routine is called\n");
      if (sm2_cntrl_set(v, item, static_cast<std::uint32_t>(n), "") != 1) return -1;
      break;
    case kPendingAlerts:
      trace("zagsm2d : vqxSm2ctlrPendingAlerts set routine is called\n");
      if (sm2_cntrl_set(v, item, 2, "") != 1) return -1;
      break;
    case kSystemId:
      trace("zagsm2d : vqxSm2ctlrSystemId set routine is called\n");
      if (sm2_cntrl_set(v, item, 2, std::string(text, id_length)) != 1) return -1;
      break;
    case kAction: {
      trace("zagsm2d : vqxSm2CntlrAction set routine is called\n");
      const auto a = static_cast<std::uint32_t>(n);
      // A reset is a command and not a stored setting, so it skips sm2_cntrl_set and leaves
      // kAction as it was. Other accepted values are merged into the board's flags there.
      if (classify_action(a) == ActionKind::kReset) {
        const int r = link_.board_class == 5 ? sm2_cntrl_action_set() : reset_board(link_);
        if (r != 1) return -1;
      } else if (sm2_cntrl_set(v, item, a, "") != 1) {
        return -1;
      }
      break;
    }
  }
  store(obj, v);
  log_data(obj);
  return 0;
}

}  // namespace zagsm2d
