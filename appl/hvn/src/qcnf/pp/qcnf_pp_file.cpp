// The PP blocks of the configuration file: PPD (devices), PPU (users), PPUA (additional
// user settings), CF (call forwarding) and PPCO (conference settings).
//
// Writing: the stale enciphered texts are made before and in the save's snapshot; the
// lines are rendered after it, without "qcnfs", from the records as of the snapshot,
// slice by slice over helper threads and written out in id order (PpSave). Nothing is
// enciphered while writing but the https password, under the store's field key whose
// schedule is set up once.
//
// Reading takes the lines as they come (the checks of a change are not applied); a
// damaged or out-of-range column drops a PPD or PPU line with a log line, and ends a
// PPUA, CF or PPCO line there, keeping the columns before it. The first line of an id
// is kept: a later PPD or PPU line with a loaded id is dropped, and so are the PPUA, CF
// and PPCO lines that belong to a dropped PPU line and a second one of each for a user.
// The number- and IPEI-keyed texts become the records' side-table texts as read and are
// written back as they are until their values change; the values are deciphered when a
// record is first needed (qcnf_pp_plain), never while loading or saving.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "qcnf_bf.h"
#include "qcnf_columns.h"
#include "qcnf_core_int.h"
#include "qcnf_file.h"
#include "qcnf_parallel.h"
#include "qcnf_pp.h"
#include "qcnf_pp_change.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_secret.h"
#include "qcnf_pp_table.h"
#include "spy.h"

namespace {

int key() { return qcnf_pp_log_key(); }

constexpr uint32_t kPartIds = 1024;  // ids rendered by one part
constexpr uint32_t kMaxSecondary = 10000;

// The reader's marks of a UID's lines (qcnf_pp_line_marks).
enum : uint8_t {
  kLineAdditions = 0x1,     // its PPUA line was taken
  kLineCallForward = 0x2,   // its CF line
  kLineConference = 0x4,    // its PPCO line
  kLineUserDropped = 0x8,   // a later PPU line of the UID was dropped
  kLineDroppedOwns = 0x10,  // the UID's other lines belong to that dropped line
};

// ---- the one-character columns ----
struct CharCode {
  int32_t value;
  char c;
};
constexpr CharCode kRelTypes[] = {
    {PP_REL_UNBOUND, '0'}, {PP_REL_DYNAMIC, 'D'}, {PP_REL_FIXED, 'F'}};
constexpr CharCode kSubscrStates[] = {{0, '0'}, {1, 'S'}, {3, 'C'}};
constexpr CharCode kRoamingStates[] = {{CNF_PP_DEV_ROAMING_IDLE, ' '},
                                       {CNF_PP_DEV_ROAMING_INIT, 'I'},
                                       {CNF_PP_DEV_ROAMING_ACK, 'A'},
                                       {CNF_PP_DEV_ROAMING_COMPLETE, 'C'}};
constexpr CharCode kMonitoringModes[] = {{0, '0'}, {49, 'a'}, {64, 'p'}};
constexpr CharCode kConfServerModes[] = {{0, '0'}, {50, 'b'}, {53, 'e'}, {57, 'i'}, {62, 'n'}};

template <size_t N>
char char_of(const CharCode (&codes)[N], int32_t value, char other) {
  for (const CharCode& k : codes)
    if (k.value == value) return k.c;
  return other;
}

template <size_t N>
bool value_of(const CharCode (&codes)[N], char c, int32_t* value) {
  for (const CharCode& k : codes)
    if (k.c == c) {
      *value = k.value;
      return true;
    }
  return false;
}

// A column of exactly one of the listed characters (rs: the character and a blank).
template <size_t N>
bool char_column(QcnfColumns& col, const CharCode (&codes)[N], size_t width, int32_t* value) {
  const char* p = nullptr;
  size_t len = 0;
  return col.span(&p, &len) && len == width && value_of(codes, p[0], value);
}

// A column of hex digits (an enciphered text) or blanks; its digits and their count.
bool hex_column(QcnfColumns& col, const char** hex, size_t* digits) {
  const char* p = nullptr;
  size_t len = 0;
  if (!col.span(&p, &len)) return false;
  const size_t n = qcnf_util_hex_prefix(p, len);
  *hex = p;
  *digits = n;
  return qcnf_util_blanks(p + n, len - n);
}

// ---- writing ----
// The texts of the side tables fill their fields without a terminator when full.
template <size_t N>
int text_len(const char (&text)[N]) {
  return static_cast<int>(strnlen(text, N));
}

// The record lines are written piece by piece, in the bytes of the formats noted beside
// them: they are most of the file, and a format's parsing cost most of a save.
void put_hex(QcnfFileWriter& w, const uint8_t* bytes, size_t n) { w.ch('|').hex_bytes(bytes, n); }

// "PPD|%5d|%5d|%10ld|%-15s|%-8s|%5d|%c|%c|%-32s|<location>|%02X|%04lX|%02X|<cvn id>|
// <cvn id ack>|%c |<fixed id>|<subscr id>|%12s|%10ld|%10ld|%10ld|%10ld\r\n"
void write_dev(QcnfFileWriter& w, const QcnfPpDev_t& d, const char* uak_text) {
  const bool subscribed = d.subscr_state == 1 || d.subscr_state == 3;
  w.str("PPD|").dec(static_cast<int>(d.ppn), 5).ch('|').dec(static_cast<int>(d.ppn_sec), 5);
  w.ch('|').dec(d.ts, 10).ch('|').left(d.ipei, 15).ch('|').left(d.ac, 8);
  w.ch('|').dec(d.uid, 5).ch('|').ch(char_of(kRelTypes, d.rel_type, '0'));
  w.ch('|').ch(char_of(kSubscrStates, d.subscr_state, '0'));
  w.ch('|').left(subscribed ? uak_text : "", 32);
  put_hex(w, d.location_data, sizeof d.location_data);
  w.ch('|').hex(d.modic_type, 2).ch('|').hex(d.flags & 0xFFFF, 4);
  w.ch('|').hex(static_cast<unsigned>(d.hw_type) & 0xFF, 2);
  put_hex(w, d.cvn_id, sizeof d.cvn_id);
  put_hex(w, d.cvn_id_ack, sizeof d.cvn_id_ack);
  w.ch('|').ch(char_of(kRoamingStates, d.roaming_state, ' ')).ch(' ');
  put_hex(w, d.fixed_id, sizeof d.fixed_id);
  put_hex(w, d.subscr_id, sizeof d.subscr_id);
  w.ch('|').blanks(12).ch('|').dec(d.ts_roaming, 10).ch('|').dec(d.ts_subscr, 10);
  w.ch('|').dec(d.ts_admin, 10).ch('|').dec(d.ts_relation, 10).str("\r\n", 2);
}

void write_usr(QcnfFileWriter& w, const QcnfPpUsr_t& u, const QcnfPpSecretCache_t* s,
               const QcnfFieldKey& field_key) {
  // "PPU|%5d|%5d|%10ld|%08X"
  w.str("PPU|").dec(u.uid, 5).ch('|').dec(u.uid_sec, 5).ch('|').dec(u.ts, 10);
  w.ch('|').hex(u.flags & 0xFFFFFFu, 8);
  w.text(u.name, 20);
  w.text(u.number, 31);
  w.ch('|').dec(u.ppn, 5).ch('|').ch(char_of(kRelTypes, u.rel_type, '0'));  // "|%5d|%c"
  w.text(u.add_id, 64);
  w.text(u.hierarchy1, 16);
  w.text(u.hierarchy2, 16);
  // "|%c| |%5d|%5u| %d| %d| %d| %d|%5u|%5d"
  w.ch('|').ch(char_of(kMonitoringModes, u.monitoring_mode, '0')).str("| |");
  w.dec(u.zcm_profile_id, 5).ch('|').dec(u.fixed_sip_port, 5);
  w.str("| ").dec(u.icom_auto_answer).str("| ").dec(u.icom_mic_mute);
  w.str("| ").dec(u.icom_warning_tone).str("| ").dec(u.icom_barge_in);
  w.ch('|').dec(u.conf_port, 5).ch('|').dec(u.ppn_old, 5);
  w.text(u.voice_mail_number, 31);
  w.text(u.sos_number, 31);
  w.text(u.man_down_number, 31);
  w.text(u.sip_user, 63);
  // The SIP password's text, then 128 blanks whether there is a text or not. (A loaded
  // user's password may not be deciphered yet: its text is what counts.)
  int sip = text_len(s->sip_password_text);
  if (u.sip_password[0] != '\0' && sip == 0)
    SPY_LOG(key(), SPY_MAJOR, "%s(): UID(%05X) sip password is set, but encrypted value is empty",
            "write_pp_usr", u.uid);
  w.ch('|').str(s->sip_password_text, static_cast<size_t>(sip)).blanks(128);  // "|%.*s%128s"
  char https[2 * sizeof u.credential_password - 1] = "";
  if (u.credential_password[0] != '\0') {
    field_key.encrypt_field_n(u.credential_password, sizeof u.credential_password, https,
                              sizeof https - 1);
  }
  // "|%-256s|%10ld| %d| %d"
  w.ch('|').left(https, 256).ch('|').dec(u.ts_roaming, 10);
  w.str("| ").dec(u.use_sip_user_name).str("| ").dec(u.use_sip_auth);
  w.text(u.service_user_name, 63);
  w.text(u.service_auth_name, 63);
  // "|%.*s|%10ld\r\n"
  w.ch('|').str(s->service_password_text, static_cast<size_t>(text_len(s->service_password_text)));
  w.ch('|').dec(u.ts_admin, 10).str("\r\n", 2);
}

// "PPUA|%5u|%.*s|%2u|%3u|  %c|  %c|   %3d|%.*s\r\n"
void write_usr_additions(QcnfFileWriter& w, const QcnfPpUsr_t& u, const QcnfPpSecretCache_t* s) {
  w.str("PPUA|").dec(u.uid, 5).ch('|').str(s->pin_text, static_cast<size_t>(text_len(s->pin_text)));
  w.ch('|').dec(u.language, 2).ch('|').dec(static_cast<unsigned>(u.hold_ring_back), 3);
  w.str("|  ").ch(u.call_waiting_off ? 'X' : ' ').str("|  ").ch(u.key_lock_enable ? 'X' : ' ');
  w.str("|   ").dec(u.key_lock_time, 3).ch('|');
  w.str(s->key_lock_pin_text, static_cast<size_t>(text_len(s->key_lock_pin_text))).str("\r\n", 2);
}

void write_call_forward(QcnfFileWriter& w, const QcnfPpUsr_t& u) {
  if (u.cf_mode == 0) return;
  // "CF|%5d|%2u|%d|%2u"
  w.str("CF|").dec(u.uid, 5).ch('|').dec(0, 2).ch('|').dec(u.cf_mode).ch('|').dec(u.cf_time, 2);
  w.text(u.cf_dest, 31);
  w.str("\r\n", 2);
}

void write_conference(QcnfFileWriter& w, const QcnfPpUsr_t& u) {
  if (u.conf_server_mode == 0 && u.conf_server_uri[0] == '\0') return;
  SPY_LOG(key(), SPY_INFO, "%s(): UID(%05X)", "write_pp_conference", u.uid);
  w.str("PPCO|").dec(u.uid, 5).ch('|').ch(char_of(kConfServerModes, u.conf_server_mode, '0'));
  w.text(u.conf_server_uri, 0);
  w.str("\r\n", 2);
}

// The PP lines of a save. Before the snapshot the stale texts are enciphered in short
// holds of "qcnfs"; the snapshot enciphers what changed since and makes the records as
// they are the save's (qcnf_pp_keep_begin: a record that changes later is copied first).
// Then, without the mutex, the blocks are rendered in file order, a pass over the slices
// for each kind of line, each slice on a helper thread and written out as soon as the
// slices before it are, so that only a few slices' lines are ever held. Only the save
// that holds "qcnffs" uses it.
class PpSave {
 public:
  void prepare() {
    qcnf_pp_keep_end();  // nothing left of a save that ended early
    for (uint32_t first = 1; first <= QCNF_PP_MAX_UID; first += kPartIds) {
      QcnfSaveHold lock;
      (void)qcnf_pp_encipher_pending_ids(first, first + kPartIds - 1);
    }
    QcnfSaveHold lock;  // the rest: the flag of texts taken from the file
    (void)qcnf_pp_encipher_pending();
  }
  // The snapshot, with "qcnfs" held; also the counts that decide the blocks' headers.
  void snapshot() {
    (void)qcnf_pp_encipher_pending();  // what changed since the holds before
    devs_ = qcnf_pp_dev_count() > 0;
    users_ = qcnf_pp_usr_count() > 0;
    qcnf_pp_keep_begin();
  }
  // After the snapshot, without "qcnfs": the blocks, into w as they are made. A failed
  // writer takes nothing; the snapshot's records are let go of in any case.
  void finish(QcnfFileWriter& w) {
    if (!w.failed()) {
      try {
        write_blocks(w);
      } catch (const std::bad_alloc&) {
        w.fail("out of memory");
      }
    }
    qcnf_pp_keep_end();
  }

 private:
  enum Kind { kPpd, kPpu, kPpua, kCf, kPpco };
  static constexpr size_t kWindow = 16;  // slices rendered ahead of the one written

  void write_blocks(QcnfFileWriter& w) {
    std::vector<Kind> kinds;  // the passes, in file order
    if (devs_) kinds.push_back(kPpd);
    if (users_) kinds.insert(kinds.end(), {kPpu, kPpua, kCf, kPpco});
    const size_t n = qcnf_pp_slice_count();
    std::vector<std::unique_ptr<QcnfFileWriter>> lines(kinds.size() * n);
    std::atomic<bool> failed{false};
    bool headed = false;  // the pass's block has its header
    qcnf_parallel_ordered(
        lines.size(), kWindow,
        [&](size_t i) {
          try {
            lines[i] = render(kinds[i / n], i % n);
          } catch (const std::bad_alloc&) {
            failed = true;
          }
        },
        [&](size_t i) {
          const Kind kind = kinds[i / n];
          const size_t slice = i % n;
          // The PPD, PPU and PPUA blocks have their header whatever their lines; CF and
          // PPCO only with a line.
          const bool always = kind == kPpd || kind == kPpu || kind == kPpua;
          if (slice == 0) {
            headed = always;
            if (always) header(w, kind);
          }
          if (!lines[i]) w.fail("out of memory");
          if (lines[i] && lines[i]->size() > 0) {
            if (!headed) header(w, kind);
            headed = true;
            w.append(*lines[i]);
          }
          lines[i].reset();
          // Every block ends with an empty line but PPCO, whose end is the users' own.
          if (slice + 1 == n && headed && kind != kPpco) w.end_block();
          if (i / n + 1 == kinds.size()) qcnf_pp_keep_release(slice);  // its last pass
        });
    if (failed) w.fail("out of memory");
    if (users_) w.end_block();
  }
  static void header(QcnfFileWriter& w, Kind kind) {
    switch (kind) {
      case kPpd:
        w.header(
            "   |ppn  |ppn2 |ts        |ipei           |ac      |uid  |r|s|%-32s|locd        "
            "|tp|fl  |hw|cvnid   |cvnidack|rs|fixedid         |subscrppid      |%12s|tsroaming "
            "|tssubscr  |tsadmin   |tsrelation\r\n",
            "uak", "");
        break;
      case kPpu:
        w.header(
            "   |uid  |uid2 |ts        |flags   |%-20s|%-31s|ppn  |r|%-64s|h0%14s|h1%14s|m| "
            "|zcmid|portf|ia|im|iw|ib|portc|ppnol|%-31s|%-31s|%-31s|%-63s|%-128s|%-256s|"
            "tsroaming |su|sa|%-63s|%-63s|%-128s|tsadmin   \r\n",
            "name", "number", "add id", "", "", "voice mail number", "sos number",
            "man down number", "sip user", "sip passwd", "https password", "service user name",
            "service authentication name", "service password");
        break;
      case kPpua:
        w.header("    |uid  |%-256s|lg|hrb|cwo|kle|kltime|%-16s\r\n", "pin", "keylockpin");
        break;
      case kCf:
        w.header("%s", "  |uid  |li|m|ri|number                         \r\n");
        break;
      case kPpco:
        w.header("%s", "    |uid  |m|url\r\n");
        break;
    }
  }
  // One slice's lines of one kind, from the records as of the snapshot.
  static std::unique_ptr<QcnfFileWriter> render(Kind kind, size_t slice) {
    auto out = std::make_unique<QcnfFileWriter>();
    const unsigned what = kind == kPpd                      ? kPpKeptDev
                          : (kind == kPpu || kind == kPpua) ? kPpKeptUsr | kPpKeptSecrets
                                                            : kPpKeptUsr;
    if (!qcnf_pp_kept_any(slice, what)) return out;
    const QcnfFieldKey field_key(nullptr, 0);
    static constexpr size_t kLineBytes[] = {260, 1200, 320, 0, 0};
    out->reserve(kPpSliceIds * kLineBytes[kind]);
    auto scratch = std::make_unique<QcnfPpKept>();
    const uint32_t first = static_cast<uint32_t>(std::max<size_t>(slice * kPpSliceIds, 1));
    const uint32_t last =
        static_cast<uint32_t>(std::min<size_t>((slice + 1) * kPpSliceIds - 1, QCNF_PP_MAX_UID));
    for (uint32_t id = first; id <= last; ++id) {
      const QcnfPpKept& k = qcnf_pp_kept(id, what, *scratch);
      if (kind == kPpd) {
        if (k.dev) write_dev(*out, k.d.dev, k.d.uak_text);
        continue;
      }
      if (!k.usr) continue;
      switch (kind) {
        case kPpu:
          write_usr(*out, k.u.usr, &k.u.secrets, field_key);
          break;
        case kPpua:
          write_usr_additions(*out, k.u.usr, &k.u.secrets);
          break;
        case kCf:
          write_call_forward(*out, k.u.usr);
          break;
        default:
          write_conference(*out, k.u.usr);
          break;
      }
    }
    return out;
  }

  bool devs_ = false, users_ = false;
};

PpSave g_save;

// ---- reading ----
constexpr char kDevTag[] = "PPD|";
constexpr char kUsrTag[] = "PPU|";
constexpr char kAddTag[] = "PPUA|";
constexpr char kCfTag[] = "CF|";
constexpr char kConfTag[] = "PPCO|";

template <size_t N>
bool starts(const char* line, const char (&tag)[N]) {
  for (size_t i = 0; i + 1 < N; ++i)
    if (line[i] != tag[i]) return false;  // a line's NUL differs from every tag character
  return true;
}

// Device IPEIs of the file read in another written form than the store's (no blanks, say),
// counted for the one line after the file.
int g_ipei_rewritten = 0;

// Brings a device's IPEI as the file wrote it into the store's form, so that lookups by
// IPEI find it; a UAK text (hex, or empty) enciphered under the written form is deciphered
// into the record first. False when the IPEI stays as written (already so, or invalid).
bool canonical_ipei(QcnfPpDev_t& d, const char* hex) {
  char canonical[16] = {};
  if (d.ipei[0] == '\0' || qcnf_pp_canonical_ipei(d.ipei, canonical) != RV_OK ||
      memcmp(canonical, d.ipei, sizeof d.ipei) == 0)
    return false;
  if (hex[0] != '\0') qcnf_pp_uak_key(d.ipei).decrypt_hex16(hex, d.uak);
  memcpy(d.ipei, canonical, sizeof d.ipei);
  return true;
}

// A PPD or PPU line is read in two steps: its columns, which need nothing of the store
// (read_*, also on the loader's helper threads ahead of the loader), then what the store's
// rules decide in file order (commit_*): the first line of an id, the additions and their
// log lines. A column that drops the line is named by `why` and logged by the commit.
struct DevLine {
  const char* why;
  QcnfPpDev_t d;
  char hex[33];    // its UAK text as written, "" when not subscribed
  bool rewritten;  // its IPEI was brought into the store's form, its UAK deciphered
};

// The most hex digits a user's SIP or service password text keeps (the rest is never read).
constexpr size_t kSecretDigits = sizeof(QcnfPpSecretCache_t::sip_password_text);
static_assert(sizeof(QcnfPpSecretCache_t::service_password_text) == kSecretDigits);

struct UsrLine {
  const char* why;
  QcnfPpUsr_t u;
  size_t sip_digits, service_digits;  // digits of the texts, at most kSecretDigits
  char sip[kSecretDigits], service[kSecretDigits];
  QcnfPpSecretPacked packed;  // the texts packed as the side table keeps them
};

const char* read_dev_columns(char* line, DevLine& s) {
  QcnfColumns col(line + strlen(kDevTag));
  QcnfPpDev_t& d = s.d;
  uint32_t ppn = 0, ppn_sec = 0, uid = 0, v = 0;
  int32_t rel = 0, subscr = 0, roaming = 0;
  if (!col.uint(0, UINT32_MAX, &ppn)) return "ppn not a number";
  if (ppn > QCNF_PP_MAX_PPN) return "ppn above 50000";
  if (!col.uint(0, kMaxSecondary, &ppn_sec)) return "ppn2 not within 0..10000";
  if (!col.int32(&d.ts)) return "time stamp not a number";
  if (!col.raw(d.ipei, sizeof d.ipei) || !col.raw(d.ac, sizeof d.ac)) return "columns missing";
  if (!col.uint(0, QCNF_PP_MAX_UID, &uid)) return "uid not within 0..50000";
  if (!char_column(col, kRelTypes, 1, &rel)) return "relation not 0, D or F";
  if (!char_column(col, kSubscrStates, 1, &subscr)) return "subscription state not 0, S or C";
  const char* uak = nullptr;
  size_t uak_digits = 0;
  if (!hex_column(col, &uak, &uak_digits) || (subscr != 0 && uak_digits != 32))
    return "uak not 32 hexadecimal digits";
  if (!col.hex_bytes(d.location_data, sizeof d.location_data))
    return "location data not hexadecimal";
  if (!col.hex(2, &v)) return "type not hexadecimal";
  d.modic_type = static_cast<uint8_t>(v);
  if (!col.hex(4, &d.flags)) return "flags not hexadecimal";
  if (!col.hex(2, &v)) return "hardware type not hexadecimal";
  d.hw_type = static_cast<int32_t>(v);
  if (!col.hex_bytes(d.cvn_id, sizeof d.cvn_id) ||
      !col.hex_bytes(d.cvn_id_ack, sizeof d.cvn_id_ack))
    return "cvn id not hexadecimal";
  if (!char_column(col, kRoamingStates, 2, &roaming)) return "roaming state not blank, I, A or C";
  if (!col.hex_bytes(d.fixed_id, sizeof d.fixed_id) ||
      !col.hex_bytes(d.subscr_id, sizeof d.subscr_id))
    return "fixed id or subscription id not hexadecimal";
  if (!col.skip() || !col.int32(&d.ts_roaming) || !col.int32(&d.ts_subscr) ||
      !col.int32(&d.ts_admin) || !col.int32(&d.ts_relation))
    return "time stamps missing or not numbers";
  d.ppn = ppn;
  d.ppn_sec = ppn_sec;
  d.uid = static_cast<uint16_t>(uid);
  d.rel_type = rel;
  d.subscr_state = static_cast<uint8_t>(subscr);
  d.roaming_state = roaming;
  if (subscr != 0) memcpy(s.hex, uak, 32);
  s.rewritten = canonical_ipei(d, s.hex);
  return nullptr;
}

void read_dev(char* line, DevLine& s) {
  memset(&s, 0, sizeof s);
  s.why = read_dev_columns(line, s);
}

int commit_dev(DevLine& s, QcnfFileReader& r) {
  if (s.why) return r.drop("PPD", s.why);
  QcnfPpDev_t& d = s.d;
  if (qcnf_pp_dev_if_used(d.ppn) != nullptr) return r.drop_duplicate("PPD", d.ppn);
  if (add_pp_dev(&d) != RV_OK) return 1;  // logged by the addition
  if (s.rewritten) {
    // Its UAK is enciphered anew under the IPEI as stored.
    qcnf_pp_refresh_uak(d);
    ++g_ipei_rewritten;
    qcnf_mark_changed();
  } else if (d.subscr_state != 0) {
    qcnf_pp_load_uak_text(d.ppn, s.hex);
  }
  return 1;
}

int parse_dev(char* line, QcnfFileReader& r) {
  DevLine s;
  read_dev(line, s);
  return commit_dev(s, r);
}

// A password text's first digits, as many as its field keeps.
void keep_digits(char (&out)[kSecretDigits], size_t* kept, const char* hex, size_t digits) {
  *kept = std::min(digits, kSecretDigits);
  memcpy(out, hex, *kept);
}

const char* read_usr_columns(char* line, UsrLine& s) {
  QcnfColumns col(line + strlen(kUsrTag));
  QcnfPpUsr_t* u = &s.u;
  uint32_t uid = 0, uid_sec = 0, ppn = 0, v = 0;
  int32_t rel = 0;
  if (!col.uint(0, UINT32_MAX, &uid)) return "uid not a number";
  if (uid > QCNF_PP_MAX_UID) return "uid above 50000";
  if (!col.uint(0, kMaxSecondary, &uid_sec)) return "uid2 not within 0..10000";
  if (!col.int32(&u->ts)) return "time stamp not a number";
  if (!col.hex(8, &u->flags)) return "flags not hexadecimal";
  if (!col.text(u->name, sizeof u->name) || !col.text(u->number, sizeof u->number))
    return "columns missing";
  if (!col.uint(0, QCNF_PP_MAX_PPN, &ppn)) return "ppn not within 0..50000";
  if (!char_column(col, kRelTypes, 1, &rel)) return "relation not 0, D or F";
  if (!col.text(u->add_id, sizeof u->add_id) || !col.text(u->hierarchy1, sizeof u->hierarchy1) ||
      !col.text(u->hierarchy2, sizeof u->hierarchy2))
    return "columns missing";
  if (!char_column(col, kMonitoringModes, 1, &u->monitoring_mode))
    return "monitoring not 0, a or p";
  if (!col.skip() || !col.uint(0, 21, &v)) return "zcm profile not within 0..21";
  u->zcm_profile_id = static_cast<int32_t>(v);
  if (!col.uint(0, UINT16_MAX, &v) || !qcnf_util_port_allowed(static_cast<uint16_t>(v)))
    return "fixed port not 0 or within 1024..65535";
  u->fixed_sip_port = static_cast<uint16_t>(v);
  for (int32_t* icom :
       {&u->icom_auto_answer, &u->icom_mic_mute, &u->icom_warning_tone, &u->icom_barge_in}) {
    if (!col.uint(0, 2, &v)) return "intercom setting not within 0..2";
    *icom = static_cast<int32_t>(v);
  }
  if (!col.uint(0, UINT16_MAX, &v)) return "port not within 0..65535";
  u->conf_port = static_cast<uint16_t>(v);
  if (!col.int32(&u->ppn_old)) return "previous ppn not a number";
  if (!col.text(u->voice_mail_number, sizeof u->voice_mail_number) ||
      !col.text(u->sos_number, sizeof u->sos_number) ||
      !col.text(u->man_down_number, sizeof u->man_down_number) ||
      !col.text(u->sip_user, sizeof u->sip_user))
    return "columns missing";
  const char *sip = nullptr, *https = nullptr, *service = nullptr;
  size_t sip_digits = 0, https_digits = 0, service_digits = 0;
  if (!hex_column(col, &sip, &sip_digits) || !hex_column(col, &https, &https_digits))
    return "password column not hexadecimal";
  if (!col.int32(&u->ts_roaming)) return "roaming time stamp not a number";
  if (!col.uint(0, 2, &v)) return "sip user name use not within 0..2";
  u->use_sip_user_name = static_cast<int32_t>(v);
  if (!col.uint(0, 2, &v)) return "sip authentication use not within 0..2";
  u->use_sip_auth = static_cast<int32_t>(v);
  if (!col.text(u->service_user_name, sizeof u->service_user_name) ||
      !col.text(u->service_auth_name, sizeof u->service_auth_name))
    return "columns missing";
  if (!hex_column(col, &service, &service_digits)) return "service password not hexadecimal";
  if (!col.int32(&u->ts_admin)) return "admin time stamp not a number";
  u->uid = static_cast<uint16_t>(uid);
  u->uid_sec = static_cast<uint16_t>(uid_sec);
  u->ppn = static_cast<int32_t>(ppn);
  u->rel_type = rel;
  u->flags &= 0xFFFFFFu;
  if (https_digits > 0)
    qcnf_util_decrypt_field(nullptr, 0, https, u->credential_password,
                            sizeof u->credential_password);
  keep_digits(s.sip, &s.sip_digits, sip, sip_digits);
  keep_digits(s.service, &s.service_digits, service, service_digits);
  (void)qcnf_pp_pack_text(s.packed, PP_SECRET_SIP, s.sip, s.sip_digits);
  (void)qcnf_pp_pack_text(s.packed, PP_SECRET_SERVICE, s.service, s.service_digits);
  return nullptr;
}

void read_usr(char* line, UsrLine& s) {
  memset(&s, 0, sizeof s);
  s.why = read_usr_columns(line, s);
}

// As snprintf(field, N, "%s", value).
template <size_t N>
void set_default(char (&field)[N], const char* value) {
  const size_t n = strnlen(value, N - 1);
  memcpy(field, value, n);
  field[n] = '\0';
}

int commit_usr(UsrLine& s, QcnfFileReader& r) {
  if (s.why) return r.drop("PPU", s.why);
  QcnfPpUsr_t* u = &s.u;
  if (qcnf_pp_usr_if_used(u->uid) != nullptr) {
    *qcnf_pp_line_marks(u->uid) |= kLineUserDropped;
    return r.drop_duplicate("PPU", u->uid);
  }
  // PIN and key lock take the defaults until the user's PPUA line sets them.
  const char* def = qcnf_pp_default_credential();
  set_default(u->pin, def);
  set_default(u->key_lock_pin, def);
  u->key_lock_enable = 1;
  u->key_lock_time = 0;
  if (s.service_digits == 0) {
    SPY_LOG(key(), SPY_INFO, "Adding usr UID(%05X) from db: service password not set - use default",
            u->uid);
    set_default(u->service_password, def);
  }
  if (!(u->flags & PP_USR_AUTH_LOGOUT_MIGRATED)) {
    u->flags |= PP_USR_AUTHENTICATE_LOGOUT | PP_USR_AUTH_LOGOUT_MIGRATED;
    SPY_LOG(key(), SPY_NORMAL, "Adding usr UID(%05X) set 'authenticate logout' default", u->uid);
  }
  if (add_pp_usr(u, true) != RV_OK) return 1;  // logged by the addition
  qcnf_pp_refresh_secrets(*u, PP_SECRET_ALL);
  if (s.sip_digits > 0)
    qcnf_pp_load_secret_packed(u->uid, PP_SECRET_SIP, s.packed, s.sip, s.sip_digits);
  if (s.service_digits > 0)
    qcnf_pp_load_secret_packed(u->uid, PP_SECRET_SERVICE, s.packed, s.service, s.service_digits);
  return 1;
}

int parse_usr(char* line, QcnfFileReader& r) {
  auto s = std::make_unique<UsrLine>();
  read_usr(line, *s);
  return commit_usr(*s, r);
}

// PPUA, CF and PPCO change the user their PPU line created, each kind (`kind`, its mark)
// once. When a later PPU line of the UID was dropped, the user's PPUA line tells which of
// the two PPU lines the UID's lines belong to; those of the dropped one go with it.
QcnfPpUsr_t* user_of(bool read, uint32_t uid, QcnfFileReader& r, const char* block, uint8_t kind) {
  QcnfPpUsr_t* u = nullptr;
  if (!read || (u = qcnf_pp_usr_if_used(uid)) == nullptr) {
    (void)r.drop(block, "uid names no user");
    return nullptr;
  }
  // These lines come in id order: the next user's flags are likely asked for next.
  qcnf_pp_usr_prefetch(uid + 1, offsetof(QcnfPpUsr_t, flags) + sizeof u->flags);
  uint8_t& marks = *qcnf_pp_line_marks(uid);
  if (marks & kLineDroppedOwns) {
    (void)r.drop_dependent(block, "PPU", uid);
    return nullptr;
  }
  if (marks & kind) {
    (void)r.drop_duplicate(block, uid);
    return nullptr;
  }
  marks |= kind;
  return u;
}

QcnfPpUsr_t* user_of(QcnfColumns& col, QcnfFileReader& r, const char* block, uint8_t kind) {
  uint32_t uid = 0;
  const bool read = col.uint(1, QCNF_PP_MAX_UID, &uid);
  return user_of(read, uid, r, block, kind);
}

// A flag column "  X" (set) or "   " (clear).
bool flag_column(QcnfColumns& col, uint8_t* flag) {
  const char* p = nullptr;
  size_t len = 0;
  if (!col.span(&p, &len) || len != 3 || p[0] != ' ' || p[1] != ' ' || (p[2] != 'X' && p[2] != ' '))
    return false;
  *flag = p[2] == 'X';
  return true;
}

// A PPUA line's columns, read without the store (also ahead of the loader); the user's
// rules and the values come at the commit, which takes the columns read before the one
// that ended the line, as reading them one by one into the user did.
constexpr size_t kPinDigits = sizeof(QcnfPpSecretCache_t::pin_text);
constexpr size_t kKeyLockDigits = 16;

struct AddLine {
  bool uid_read;
  uint32_t uid;
  int read;           // the columns from the PIN on that were read: 7 for all
  const char* why;    // what ended the line at the next one
  size_t pin_digits;  // as written; the first (as many as the field keeps) in `pin`
  char pin[kPinDigits];
  uint8_t language;
  int32_t hold_ring_back;
  uint8_t call_waiting_off, key_lock_enable;
  int32_t key_lock_time;
  char key_lock[kKeyLockDigits];
  // The PIN and key-lock texts taken as texts alone (the key lock past any five columns):
  // whether both are hex columns, and the key lock's digits.
  bool texts_read;
  size_t texts_key_lock_digits;
  char texts_key_lock[kKeyLockDigits];
  QcnfPpSecretPacked packed;  // the PIN and key-lock texts packed
};

const char* read_add_columns(QcnfColumns& col, AddLine& s) {
  const char* hex = nullptr;
  size_t digits = 0;
  uint32_t v = 0;
  uint8_t flag = 0;
  int32_t time = 0;
  if (!hex_column(col, &hex, &digits)) return "pin not hexadecimal";
  s.pin_digits = digits;
  memcpy(s.pin, hex, std::min(digits, kPinDigits));
  (void)qcnf_pp_pack_text(s.packed, PP_SECRET_PIN, s.pin, std::min(digits, kPinDigits));
  s.read = 1;
  if (!col.uint(0, UINT8_MAX, &v)) return "language not within 0..255";
  s.language = static_cast<uint8_t>(v);
  s.read = 2;
  if (!col.uint(0, UINT32_MAX, &v)) return "hold ring back not a number";
  s.hold_ring_back = static_cast<int32_t>(v);
  s.read = 3;
  if (!flag_column(col, &flag)) return "call waiting off not X or blank";
  s.call_waiting_off = flag;
  s.read = 4;
  if (!flag_column(col, &flag)) return "key lock not X or blank";
  s.key_lock_enable = flag;
  s.read = 5;
  if (!col.int32(&time)) return "key lock time not a number";
  s.key_lock_time = time;
  s.read = 6;
  if (!hex_column(col, &hex, &digits) || digits != kKeyLockDigits)
    return "key lock pin not 16 hexadecimal digits";
  memcpy(s.key_lock, hex, kKeyLockDigits);
  (void)qcnf_pp_pack_text(s.packed, PP_SECRET_KEY_LOCK, s.key_lock, kKeyLockDigits);
  s.read = 7;
  return nullptr;
}

void read_add(char* line, AddLine& s) {
  memset(&s, 0, sizeof s);
  QcnfColumns col(line + strlen(kAddTag));
  s.uid_read = col.uint(1, QCNF_PP_MAX_UID, &s.uid);
  if (!s.uid_read) return;
  QcnfColumns texts = col;
  const char *pin = nullptr, *key_lock = nullptr;
  size_t pin_digits = 0, key_lock_digits = 0;
  s.texts_read = hex_column(texts, &pin, &pin_digits);
  for (int skip = 0; skip < 5 && s.texts_read; ++skip)  // language .. key-lock time
    s.texts_read = texts.skip();
  s.texts_read = s.texts_read && hex_column(texts, &key_lock, &key_lock_digits);
  if (s.texts_read) {
    s.texts_key_lock_digits = key_lock_digits;
    memcpy(s.texts_key_lock, key_lock, std::min(key_lock_digits, kKeyLockDigits));
  }
  s.why = read_add_columns(col, s);
}

// Whether a PPUA line was written for this user: both its PIN and its key-lock PIN are
// enciphered under the user's number as this store does. A key-lock text under another key
// hardly ever passes (four characters at most, then the fill bytes); a PIN text may, when
// it deciphers to a value that fills the field.
bool additions_of(const QcnfPpUsr_t& u, const AddLine& s) {
  if (!s.texts_read) return false;
  const QcnfFieldKey k = qcnf_pp_number_key(u.number);
  return qcnf_pp_secret_text_fits(k, PP_SECRET_PIN, s.pin, s.pin_digits) &&
         qcnf_pp_secret_text_fits(k, PP_SECRET_KEY_LOCK, s.texts_key_lock, s.texts_key_lock_digits);
}

int commit_add(const AddLine& s, QcnfFileReader& r) {
  QcnfPpUsr_t* u = user_of(s.uid_read, s.uid, r, "PPUA", kLineAdditions);
  if (u == nullptr) return 1;
  // Of two PPU lines of this UID the first was kept: the line may be the dropped one's (a
  // rare case, worth one key setup).
  uint8_t& marks = *qcnf_pp_line_marks(u->uid);
  if ((marks & kLineUserDropped) && !additions_of(*u, s)) {
    marks |= kLineDroppedOwns;
    return r.drop_dependent("PPUA", "PPU", u->uid);
  }
  SPY_LOG(key(), SPY_INFO, "UID(%05X) found additional data for parsing", u->uid);
  if (s.read >= 1 && s.pin_digits > 0)
    qcnf_pp_load_secret_packed(u->uid, PP_SECRET_PIN, s.packed, s.pin,
                               std::min(s.pin_digits, kPinDigits));
  if (s.read >= 2) u->language = s.language;
  if (s.read >= 3) u->hold_ring_back = s.hold_ring_back;
  if (s.read >= 4) u->call_waiting_off = s.call_waiting_off;
  if (s.read >= 5) u->key_lock_enable = s.key_lock_enable;
  if (s.read >= 6) u->key_lock_time = s.key_lock_time;
  if (s.read >= 7)
    qcnf_pp_load_secret_packed(u->uid, PP_SECRET_KEY_LOCK, s.packed, s.key_lock, kKeyLockDigits);
  return s.why ? r.drop("PPUA", s.why) : 1;
}

int parse_additions(char* line, QcnfFileReader& r) {
  AddLine s;
  read_add(line, s);
  return commit_add(s, r);
}

int parse_call_forward(char* line, QcnfFileReader& r) {
  QcnfColumns col(line + strlen(kCfTag));
  QcnfPpUsr_t* u = user_of(col, r, "CF", kLineCallForward);
  if (u == nullptr) return 1;
  uint32_t time = 0;
  if (!col.skip() || !col.int32(&u->cf_mode)) return r.drop("CF", "mode not a number");
  if (!col.uint(0, UINT16_MAX, &time)) return r.drop("CF", "time not within 0..65535");
  u->cf_time = static_cast<uint16_t>(time);
  if (!col.text(u->cf_dest, sizeof u->cf_dest)) return r.drop("CF", "destination missing");
  return 1;
}

int parse_conference(char* line, QcnfFileReader& r) {
  QcnfColumns col(line + strlen(kConfTag));
  QcnfPpUsr_t* u = user_of(col, r, "PPCO", kLineConference);
  if (u == nullptr) return 1;
  if (!char_column(col, kConfServerModes, 1, &u->conf_server_mode))
    return r.drop("PPCO", "mode not 0, b, e, i or n");
  if (!col.text(u->conf_server_uri, sizeof u->conf_server_uri))
    return r.drop("PPCO", "uri missing");
  return 1;
}

}  // namespace

void qcnf_pp_write_block(QcnfFileWriter& w) {
  // Under the caller's hold throughout: every slice is copied in the snapshot step.
  (void)qcnf_pp_encipher_pending();
  g_save.snapshot();
  g_save.finish(w);
}

void qcnf_pp_write_records(QcnfFileWriter& w, const std::vector<uint32_t>& ppns,
                           const std::vector<uint32_t>& uids) {
  for (uint32_t ppn : ppns)
    if (qcnf_pp_dev_used(ppn) == nullptr) w.put("%s|D|%u\r\n", QCNF_PP_ERASE_TAG, ppn);
  for (uint32_t uid : uids)
    if (qcnf_pp_usr_used(uid) == nullptr) w.put("%s|U|%u\r\n", QCNF_PP_ERASE_TAG, uid);
  for (uint32_t ppn : ppns)
    if (const QcnfPpDev_t* d = qcnf_pp_dev_if_used(ppn)) write_dev(w, *d, qcnf_pp_uak_text(ppn));
  const QcnfFieldKey field_key(nullptr, 0);
  for (uint32_t uid : uids) {
    if (qcnf_pp_usr_if_used(uid) == nullptr) continue;
    const QcnfPpSecretCache_t* s = qcnf_pp_secret_cache(uid);
    const QcnfPpUsr_t& u = *qcnf_pp_usr_if_used(uid);  // after its texts, as a save copies it
    write_usr(w, u, s, field_key);
    write_usr_additions(w, u, s);
    write_call_forward(w, u);
    write_conference(w, u);
  }
}

void qcnf_pp_save_prepare() { g_save.prepare(); }
void qcnf_pp_save_snapshot() { g_save.snapshot(); }
void qcnf_pp_save_finish(QcnfFileWriter& w) { g_save.finish(w); }

void qcnf_pp_after_load() {
  qcnf_pp_loaded();
  if (g_ipei_rewritten != 0)
    SPY_LOG(key(), SPY_MINOR,
            "configuration file: %d device IPEI(s) in another written form, stored as "
            "\"EEEEE PPPPPPP C\"",
            g_ipei_rewritten);
  g_ipei_rewritten = 0;
}

namespace {
// A PPD, PPU or PPUA line staged ahead of the loader: its kind in the first byte, its form
// at kStagedForm.
constexpr size_t kStagedForm = 16;
enum StagedKind : char { kStagedDev = 'D', kStagedUsr = 'U', kStagedAdd = 'A' };
}  // namespace

size_t qcnf_pp_stage_line(char* line, void* staged, size_t room) {
  auto* out = static_cast<char*>(staged);
  if (starts(line, kDevTag) && room >= kStagedForm + sizeof(DevLine)) {
    out[0] = kStagedDev;
    DevLine& s = *new (out + kStagedForm) DevLine;
    read_dev(line, s);
    if (s.why == nullptr) qcnf_pp_prepare_dev(s.d.ppn);
    return kStagedForm + sizeof(DevLine);
  }
  if (starts(line, kUsrTag) && room >= kStagedForm + sizeof(UsrLine)) {
    out[0] = kStagedUsr;
    UsrLine& s = *new (out + kStagedForm) UsrLine;
    read_usr(line, s);
    if (s.why == nullptr) qcnf_pp_prepare_usr(s.u.uid);
    return kStagedForm + sizeof(UsrLine);
  }
  if (starts(line, kAddTag) && room >= kStagedForm + sizeof(AddLine)) {
    out[0] = kStagedAdd;
    read_add(line, *new (out + kStagedForm) AddLine);
    return kStagedForm + sizeof(AddLine);
  }
  return 0;  // CF and PPCO lines are few and short
}

int qcnf_pp_commit_line(void* staged, QcnfFileReader& r) {
  auto* in = static_cast<char*>(staged);
  if (in[0] == kStagedDev) return commit_dev(*reinterpret_cast<DevLine*>(in + kStagedForm), r);
  if (in[0] == kStagedAdd) return commit_add(*reinterpret_cast<AddLine*>(in + kStagedForm), r);
  return commit_usr(*reinterpret_cast<UsrLine*>(in + kStagedForm), r);
}

int qcnf_pp_parse_line(char* line, QcnfFileReader& r) {
  if (starts(line, kDevTag)) return parse_dev(line, r);
  if (starts(line, kUsrTag)) return parse_usr(line, r);
  if (starts(line, kAddTag)) return parse_additions(line, r);
  if (starts(line, kCfTag)) return parse_call_forward(line, r);
  if (starts(line, kConfTag)) return parse_conference(line, r);
  return 0;
}
