// Site connections: the table of 500 records, their checks, add/change/delete with
// their notifications, lookups, the sites' health details, the TLS restart marks and
// the system health entity of the site connections.
#include "qcnf_cvn.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "libvane.h"
#include "qcnf_health.h"
#include "qcnf_sf.h"
#include "qcnf_util.h"
#include "spy.h"
#include "spy_peer.h"
#include "value_texts.h"

namespace {

// The PARI packed into one word, first byte highest.
uint32_t pari_word(const uint8_t pari[4]) {
  // Each byte is widened before the shift: as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit. 12 34 56 78 becomes 0x12345678.
  return static_cast<uint32_t>(pari[0]) << 24 | static_cast<uint32_t>(pari[1]) << 16 |
         static_cast<uint32_t>(pari[2]) << 8 | pari[3];
}

// The DECT PARI a cloud id holds: its text is 12 characters and those from the third on
// are ten hex digits, the last eight being the PARI. Bytes behind the terminator (left
// there by a client that cleared the text in place) never count.
bool cloud_id_pari(const char (&cloud)[13], uint32_t* pari) {
  // Ten hex digits make five bytes. "001B12345678" is read from its third character as 1B 12 34 56
  // 78; the first byte is skipped and the PARI is 0x12345678. The length test comes first, so the
  // digits are known to be there. A cloud id that is valid but not hexadecimal there simply has no
  // PARI.
  uint8_t bytes[5];
  if (strnlen(cloud, sizeof cloud) != QCNF_CVN_CLOUD_ID_CHARS ||
      !qcnf_util_hex_to_sari(cloud + 2, bytes))
    return false;
  *pari = pari_word(bytes + 1);
  return true;
}

// Sites by the PARI of their cloud ids, for the roaming handler's lookup in every
// transaction: entries ordered by PARI and then id, so that a PARI's first entry is its
// lowest site id. Bounded by the 500 slots; nothing is allocated.
class PariIndex {
 public:
  // The entries need no wiping, since n_ alone says how many count. filed_ must be cleared, or a
  // later drop() would look for an entry that is gone.
  void clear() {
    n_ = 0;
    memset(filed_, 0, sizeof filed_);
  }
  // Files site id under the PARI of this cloud id, or under none.
  void set(int id, const char (&cloud)[13]) {
    // Dropping first leaves a site at most one entry, which moves it when its cloud id changes,
    // takes it out when the new id holds no PARI, and keeps n_ within the array.
    drop(id);
    uint32_t pari = 0;
    if (!cloud_id_pari(cloud, &pari)) return;
    const Entry e{pari, id};
    // Finds the first entry not below the new one and shifts the tail up by one. With (5,1) and
    // (9,2) filed, (5,3) goes between them. There is room because each site has one entry at most
    // and this site's own was just dropped.
    Entry* at = std::lower_bound(e_, e_ + n_, e);
    memmove(at + 1, at, sizeof *at * static_cast<size_t>(e_ + n_ - at));
    *at = e;
    ++n_;
    pari_[id] = pari;
    filed_[id] = true;
  }
  void drop(int id) {
    if (!filed_[id]) return;
    // The search uses the remembered PARI, not the slot's cloud id: change and delete have already
    // overwritten that text when they get here. The pair of PARI and id is unique, so the search
    // lands on the very entry.
    Entry* at = std::lower_bound(e_, e_ + n_, Entry{pari_[id], id});
    memmove(at, at + 1, sizeof *at * static_cast<size_t>(e_ + n_ - at - 1));
    --n_;
    filed_[id] = false;
  }
  // The lowest site id filed under pari, or 0.
  int first(uint32_t pari) const {
    // Id 0 sorts before every real site, so the search lands on the PARI's first entry. With
    // (5,1), (5,3) and (9,2), PARI 5 gives site 1; PARI 6 stops at (9,2), whose PARI differs, and
    // gives 0.
    const Entry* at = std::lower_bound(e_, e_ + n_, Entry{pari, 0});
    return at != e_ + n_ && at->pari == pari ? at->id : 0;
  }

 private:
  struct Entry {
    uint32_t pari;
    int id;
    // lower_bound needs the array sorted by exactly this order, so set(), drop() and first() all
    // depend on it.
    bool operator<(const Entry& o) const { return pari != o.pari ? pari < o.pari : id < o.id; }
  };
  Entry e_[QCNF_MAX_CVN_CONNECT];
  int n_ = 0;
  uint32_t pari_[QCNF_MAX_CVN_CONNECT + 1];  // the PARI each filed site is filed under
  bool filed_[QCNF_MAX_CVN_CONNECT + 1] = {};
};

// Slot i holds site i; slot 0 is never a site. Free slots are all zero. Every write of a
// slot's cloud id (defaults, load, add, change, delete) files the slot anew in g_pari.
QcnfCvnConnect_t g_cvn[QCNF_MAX_CVN_CONNECT + 1];
// Health details per entity, indexed by site id like g_cvn. The record's own health field holds
// only the overall severity worked out from them.
QcnfCvnHealthState_t g_health[QCNF_MAX_CVN_CONNECT + 1];
// Problem text per site; empty means none.
char g_problem[QCNF_MAX_CVN_CONNECT + 1][QCNF_CVN_PROBLEM_SIZE];
PariIndex g_pari;
// Number of used slots, kept in step by load, add, delete and the reset, so that asking for it
// needs no scan.
int g_count = 0;
// Called with 1 when a site is added and 0 when it is deleted; while none is set, the calls are
// skipped.
void (*g_stat_active)(int, int) = nullptr;

int key() { return qcnf_get_log_module(); }
bool id_valid(int id) { return id >= 1 && id <= QCNF_MAX_CVN_CONNECT; }
// Indexes the table directly, so the id must already be in range.
bool used(int id) { return g_cvn[id].id != 0; }
bool connected(const QcnfCvnConnect_t& c) { return (c.flags & QCNF_CVN_CONNECTED) != 0; }

void notify(uint32_t signo, uint32_t flags, const QcnfCvnConnect_t& c, XqId_t originator) {
  QCNF_NOTIFY(signo, originator, QCNF_CVN_CONNECT_PARAMS, flags, 0, 0, 0, 0, &c, sizeof c);
}

// The records come from callers and need not hold a NUL. This test has to precede whatever reads a
// field as a string, which would otherwise run on into the next field.
template <size_t N>
bool terminated(const char (&text)[N]) {
  return memchr(text, '\0', N) != nullptr;
}

// A text of at most max_chars characters, terminated within its field, that the
// configuration file gives back as it is (no control character, no blank at the end).
template <size_t N>
bool text_ok(const char (&text)[N], int max_chars) {
  return terminated(text) && qcnf_util_utf8_len(text) <= static_cast<size_t>(max_chars) &&
         qcnf_util_column_safe(text);
}

bool host_ok(const char (&host)[61]) {
  return terminated(host) && qcnf_util_check_host(host, sizeof host);
}

// The cloud id's format: 12 characters, "001", one of 'B'..'F', then 8 characters that
// are printable, not blank and not "|" (the column is written unescaped).
bool check_cloud_id(const char (&cloud)[13]) {
  // Thirteen characters without a NUL give length 13 and are refused here as well, so the text
  // logged below is terminated.
  size_t len = strnlen(cloud, sizeof cloud);
  if (len != QCNF_CVN_CLOUD_ID_CHARS) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid len: %d", "check_cloud_id", static_cast<int>(len));
    return false;
  }
  bool ok =
      cloud[0] == '0' && cloud[1] == '0' && cloud[2] == '1' && cloud[3] >= 'B' && cloud[3] <= 'F';
  // Stops at the first bad character. The cast matters because isgraph is undefined for negative
  // values, which a plain char above 0x7F can have.
  for (size_t i = 4; ok && i < len; ++i)
    ok = isgraph(static_cast<unsigned char>(cloud[i])) && cloud[i] != '|';
  if (!ok) SPY_LOG(key(), SPY_MINOR, "%s(): invalid format: '%s'", "check_cloud_id", cloud);
  return ok;
}

// The other configured site with this cloud id, or 0.
int cloud_id_owner(const char* cloud, int own_id) {
  // Thirteen characters take in the terminator, so only whole ids match. The own site is left out,
  // or a change that keeps its cloud id would collide with itself.
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id)
    if (used(id) && id != own_id && strncmp(g_cvn[id].cloudid, cloud, 13) == 0) return id;
  return 0;
}

// One refusal of the record check: the prefix names the operation and the site.
class CheckLog {
 public:
  CheckLog(bool adding, int id) {
    if (adding)
      snprintf(prefix_, sizeof prefix_, "adding cvn connection failed -");
    else
      snprintf(prefix_, sizeof prefix_, "%03d changing cvn connection failed -", id);
  }
  // Returns the code it was given, so that a check can log and return in one statement. The text
  // is formatted only when the level is enabled, and cut at the buffer's size. The format
  // attribute counts from 3 because the object itself is argument 1.
  CnfRetValue fail(CnfRetValue rv, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    if (!spy_enabled(key(), SPY_MINOR)) return rv;
    char text[400];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    spy_log(key(), SPY_MINOR, "%s%s", prefix_, text);
    return rv;
  }

 private:
  char prefix_[48];
};

// The first failed check decides the code. Record and table are only read, so add and change can
// call this before they touch anything. c.id must already be the site's own id, because the
// uniqueness checks skip that slot.
CnfRetValue check_cvn_connect(const QcnfCvnConnect_t& c, bool adding) {
  CheckLog log(adding, c.id);
  if (!text_ok(c.name, QCNF_CVN_NAME_CHARS))
    return log.fail(RV_CVN_CONNECT_NAME_TOO_LONG, " name too long ");
  if (!text_ok(c.description, QCNF_CVN_DESCRIPTION_CHARS))
    return log.fail(RV_CVN_CONNECT_DESCRIPTION_TOO_LONG, " description too long");
  // A site that is not enabled may be saved half filled in; enabling it requires the first domain,
  // user and password. The second domain stays optional.
  if (c.flags & QCNF_CVN_ENABLED) {
    if (c.domain1[0] == '\0') return log.fail(RV_CVN_CONNECT_DOMAIN1_EMPTY, " domain 1 empty");
    if (c.user[0] == '\0') return log.fail(RV_CVN_CONNECT_USER_EMPTY, " user empty");
    if (c.password[0] == '\0') return log.fail(RV_CVN_CONNECT_PASSWORD_EMPTY, "password empty");
  }
  // What is filled in must be valid even while the site is disabled. An empty domain passes here.
  if (c.domain1[0] != '\0' && !host_ok(c.domain1))
    return log.fail(RV_CVN_CONNECT_DOMAIN1_INVALID, " domain 1 invalid '%.60s'", c.domain1);
  if (c.domain2[0] != '\0' && !host_ok(c.domain2))
    return log.fail(RV_CVN_CONNECT_DOMAIN2_INVALID, " domain 2 invalid '%.60s'", c.domain2);
  // The termination test comes before the character checks, which read the user as a string, and
  // before the message that prints it.
  if (!terminated(c.user) || qcnf_util_utf8_len(c.user) > QCNF_CVN_USER_CHARS)
    return log.fail(RV_CVN_CONNECT_USER_TOO_LONG, " user too long");
  if (!qcnf_util_is_ascii(c.user) || !qcnf_util_column_safe(c.user))
    return log.fail(RV_CVN_CONNECT_USER_NOT_ASCII,
                    " user contains non ascii or control chars or ends with a blank '%s'", c.user);
  if (!terminated(c.password) || qcnf_util_utf8_len(c.password) > QCNF_CVN_PASSWORD_CHARS)
    return log.fail(RV_CVN_CONNECT_PASSWORD_TOO_LONG, " password too long");
  // The password itself is never logged.
  if (!qcnf_util_is_ascii(c.password))
    return log.fail(RV_CVN_CONNECT_PASSWORD_NOT_ASCII, " password contains non ascii chars");
  // A site may have no cloud id; if it has one, no other site may have the same.
  if (c.cloudid[0] != '\0') {
    if (!check_cloud_id(c.cloudid))
      return log.fail(RV_CVN_CONNECT_CLOUD_ID_INVALID, " cloud id invalid: '%.12s'", c.cloudid);
    if (cloud_id_owner(c.cloudid, c.id) != 0)
      return log.fail(RV_CVN_CONNECT_CLOUD_ID_IN_USE, " cloud id not unique: '%s'", c.cloudid);
  }
  // The file keeps the method as the one character '0' + method: any other value would
  // put a foreign byte (a column bar, a line end) into the site's line.
  if (c.sslmethod < QCNF_SSL_METHOD_AUTO || c.sslmethod > QCNF_SSL_METHOD_TLS1_3)
    return log.fail(RV_NOT_FOUND, " ssl client method invalid: %d", c.sslmethod);
  const bool d1 = c.domain1[0] != '\0', d2 = c.domain2[0] != '\0';
  if (d1 && d2 && strncmp(c.domain1, c.domain2, sizeof c.domain1) == 0)
    return log.fail(RV_CVN_CONNECT_DOMAINS_EQUAL, " domain 1 and domain 2 are equal '%s'",
                    c.domain1);
  // Without a domain there is nothing to compare, so the walk over all sites is skipped.
  if (!d1 && !d2) return RV_OK;
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    if (!used(id) || id == c.id) continue;
    const QcnfCvnConnect_t& o = g_cvn[id];
    // Each domain is compared with both domains of every other site, so a host belongs to one site
    // whichever field holds it. An empty field of the other site cannot match, since only filled
    // domains are compared.
    if (d1 && strncmp(c.domain1, o.domain1, sizeof c.domain1) == 0)
      return log.fail(RV_CVN_CONNECT_DOMAIN1_IN_USE, " domain 1 equal to domain 1 of %03d: '%s'",
                      id, c.domain1);
    if (d1 && strncmp(c.domain1, o.domain2, sizeof c.domain1) == 0)
      return log.fail(RV_CVN_CONNECT_DOMAIN1_IN_USE, " domain 1 equal to domain 2 of %03d: '%s'",
                      id, c.domain1);
    if (d2 && strncmp(c.domain2, o.domain1, sizeof c.domain2) == 0)
      return log.fail(RV_CVN_CONNECT_DOMAIN2_IN_USE, " domain 2 equal to domain 1 of %03d: '%s'",
                      id, c.domain2);
    if (d2 && strncmp(c.domain2, o.domain2, sizeof c.domain2) == 0)
      return log.fail(RV_CVN_CONNECT_DOMAIN2_IN_USE, " domain 2 equal to domain 2 of %03d: '%s'",
                      id, c.domain2);
  }
  return RV_OK;
}

// The change list of a change: field texts appended within its capacity.
struct ChangeList {
  char text[400] = "";
  uint32_t bits = 0;
  void add(uint32_t bit, const char* fmt, ...) __attribute__((format(printf, 3, 4))) {
    bits |= bit;
    // The bit is set before the room is looked at: when the text is full or cut, only the log line
    // suffers, while the notification still names every changed field.
    size_t used = strlen(text);
    if (used + 1 >= sizeof text) return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text + used, sizeof text - used, fmt, ap);
    va_end(ap);
  }
  // Takes a changed field over into the stored record and notes it. Bytes behind the terminator do
  // not count as a change, though they are copied along with one; the last byte is then forced to
  // NUL.
  template <size_t N>
  void text_field(char (&cur)[N], const char (&req)[N], uint32_t bit, const char* what) {
    if (strncmp(cur, req, N) == 0) return;
    memcpy(cur, req, N);
    cur[N - 1] = '\0';
    add(bit, "%s", what);
  }
  // Copies only the bits of mask and leaves the others of *cur alone: with cur 5, req 2 and mask
  // 2, cur becomes 7. fmt must hold exactly one %s for the yes or no.
  void flag(uint32_t* cur, uint32_t req, uint32_t mask, uint32_t bit, const char* fmt) {
    if ((*cur & mask) == (req & mask)) return;
    *cur = (*cur & ~mask) | (req & mask);
    add(bit, fmt, (req & mask) ? "yes" : "no");
  }
};

// mask selects the flag in the record, bit is what the notification reports for it, and text is
// the log piece with its %s.
struct FlagRow {
  uint32_t mask;
  uint32_t bit;
  const char* text;
};
// Flags a change request may set. QCNF_CVN_SSL_RESTART is not among them, so its value in a
// request is ignored; the store sets and clears it itself.
constexpr FlagRow kFlagRows[] = {
    {QCNF_CVN_ENABLED, QCNF_MOD_CVN_CONNECT_ENABLED, " enabled=%s,"},
    {QCNF_CVN_PROVISIONING, QCNF_MOD_CVN_CONNECT_PROVISIONING, " provisioning=%s,"},
    {QCNF_CVN_CONNECTED_1, QCNF_MOD_CVN_CONNECT_CONNECTED_1, " cvn 1 connected=%s,"},
    {QCNF_CVN_CONNECTED_2, QCNF_MOD_CVN_CONNECT_CONNECTED_2, " cvn 2 connected=%s,"},
    {QCNF_CVN_SUBSCRIBED, QCNF_MOD_CVN_CONNECT_SUBSCRIBED, " events subscribed=%s,"},
};
// All of these report the same notification bit; which one changed shows only in the log text and
// in the record sent along.
constexpr FlagRow kSslFlagRows[] = {
    {QCNF_SSL_VALIDATE_CERTS, QCNF_MOD_CVN_CONNECT_SSL_FLAGS, " validates certs=%s,"},
    {QCNF_SSL_VALIDATE_EXPIRES, QCNF_MOD_CVN_CONNECT_SSL_FLAGS, " validates expires=%s,"},
    {QCNF_SSL_VALIDATE_HOST_NAME, QCNF_MOD_CVN_CONNECT_SSL_FLAGS, " validate host name=%s,"},
    {QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED, QCNF_MOD_CVN_CONNECT_SSL_FLAGS,
     " allow unconfigured trusted certs=%s,"},
    {QCNF_SSL_IMPORT_CERTS, QCNF_MOD_CVN_CONNECT_SSL_FLAGS, " import certs=%s,"},
};

// The provisioning file of a deleted site goes with it; the delete's result stays 0.
void delete_prov_file(int id) {
  // Each site has its own file, numbered from the base by its id: site 7 uses the base plus 7.
  const uint32_t file_id = CNF_FILE_CVN_VALUES_BASE + static_cast<uint32_t>(id);
  int32_t length = 0;
  // Asks for the length only to learn whether the file exists; the value is not used. A missing
  // file is the normal case for a site that was never provisioned, and is logged at a lower
  // priority than a failure.
  CnfRetValue rv = qcnf_get_file_length(file_id, &length);
  if (rv == RV_NOT_FOUND) {
    SPY_LOG(key(), SPY_NORMAL, "CVN_CON_ID(%03d) delete provisioning file - not found", id);
    return;
  }
  if (rv == RV_FILE_ID_INVALID) {
    SPY_LOG(key(), SPY_MINOR, "CVN_CON_ID(%03d) delete provisioning file - id invalid", id);
    return;
  }
  if (rv != RV_OK) {
    SPY_LOG(key(), SPY_MINOR,
            "CVN_CON_ID(%03d) delete provisioning file - not supported error code", id);
    return;
  }
  // Only the id is filled in. Setting this otherwise zeroed content is what removes the file.
  QcnfFileContent_t f{};
  f.id = file_id;
  if (qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, qcnf_queue) == RV_OK)
    SPY_LOG(key(), SPY_NORMAL, "CVN_CON_ID(%03d) delete provisioning file - successfully", id);
  else
    SPY_LOG(key(), SPY_MINOR, "CVN_CON_ID(%03d) delete provisioning file - failed", id);
}

// Arguments of the health-detail getter and setter; the caller holds "qcnfs".
CnfRetValue check_health_args(const char* fn, int id, const QcnfCvnHealthState_t* hs) {
  // The range test must come before used(), which indexes the table with the id.
  if (!id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): id out of range: %03d", fn, id);
    return RV_CVN_CONNECT_ID_INVALID;
  }
  if (hs == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *hs == NULL", fn);
    return RV_NOT_FOUND;
  }
  if (!used(id)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): cvn not configured: %03d", fn, id);
    return RV_NOT_FOUND;
  }
  return RV_OK;
}

const char* severity_name(uint32_t s) { return libvane_cnf_health_state_str(static_cast<int>(s)); }

}  // namespace

const char* qcnf_ssl_method_name(int32_t method) {
  static const char* const kNames[] = {"AUTO", "TLS1.0", "TLS1.1", "TLS1.2", "TLS1.3"};
  return method >= 0 && method <= QCNF_SSL_METHOD_TLS1_3 ? kNames[method] : "???";
}

void qcnf_set_cvn_stat_active_fn(void (*fn)(int site, int active)) { g_stat_active = fn; }

// Records, PARI index and count have to be cleared together: an entry left in the index would make
// the PARI lookup hand out an empty slot.
void qcnf_cvn_set_defaults() {
  QcnfLock lock;
  memset(g_cvn, 0, sizeof g_cvn);
  memset(g_health, 0, sizeof g_health);
  memset(g_problem, 0, sizeof g_problem);
  g_pari.clear();
  g_count = 0;
}

// Returns a pointer into the table, not a copy, and takes no lock: its contents follow later
// changes and turn to zeros when the site is deleted. NULL for an id out of range or a free slot.
const QcnfCvnConnect_t* cvn_connect_slot(int id) {
  return id_valid(id) && used(id) ? &g_cvn[id] : nullptr;
}

void qcnf_cvn_load(const QcnfCvnConnect_t& cvn) {
  if (!id_valid(cvn.id)) return;
  QcnfLock lock;
  // Counted only when the slot was free, so a second record with the same id replaces the first
  // without being counted twice.
  if (!used(cvn.id)) ++g_count;
  g_cvn[cvn.id] = cvn;
  // Health belongs to the running connection, so a loaded site starts as idle whatever the record
  // says.
  g_cvn[cvn.id].health = QCNF_CVN_HEALTH_IDLE;
  g_pari.set(cvn.id, g_cvn[cvn.id].cloudid);
  SPY_LOG(key(), SPY_INFO, "parsed CVN_CON_ID(%03d)", cvn.id);
}

int qcnf_get_num_cvn_connect() { return g_count; }

int qcnf_get_cvn_connect(QcnfCvnConnect_t* out, int start_id, int count) {
  if (out == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): *cvn == NULL", __func__);
    return 0;
  }
  if (!id_valid(start_id)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): id out of range: %03d", __func__, start_id);
    return 0;
  }
  if (count < 0 || count > QCNF_MAX_CVN_CONNECT) {
    SPY_LOG(key(), SPY_MINOR, "%s(): range invalid: %d", __func__, count);
    return 0;
  }
  // All count records are cleared, so those behind the returned number have id 0.
  memset(out, 0, sizeof *out * static_cast<size_t>(count));
  QcnfLock lock;
  int n = 0;
  // With sites 1, 3 and 7, start 2 and count 5 give sites 3 and 7 and return 2. To read the table
  // in portions, go on with the last returned id plus one.
  for (int id = start_id; id <= QCNF_MAX_CVN_CONNECT && n < count; ++id)
    if (used(id)) out[n++] = g_cvn[id];
  return n;
}

CnfRetValue qcnf_get_cvn_connect_default(QcnfCvnConnect_t* cvn) {
  if (cvn == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): called with cvn == NULL", __func__);
    return RV_NOT_FOUND;
  }
  // The id stays 0, as qcnf_add_cvn_connect() requires. Certificate validation is the one thing
  // switched on.
  memset(cvn, 0, sizeof *cvn);
  cvn->sslflags = QCNF_SSL_VALIDATE_CERTS;
  return RV_OK;
}

CnfRetValue qcnf_get_cvn_connect_by_cloud_id(QcnfCvnConnect_t* cvn, const char* cloud_id) {
  if (cvn == nullptr) return RV_NOT_FOUND;
  if (cloud_id == nullptr || cloud_id[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "%s(): cloud id empty", __func__);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  // Goes through the slots in order and compares the whole id with its terminator; the PARI index
  // cannot help here, as it holds only ids that end in hex digits.
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    if (used(id) && strncmp(g_cvn[id].cloudid, cloud_id, 13) == 0) {
      *cvn = g_cvn[id];
      return RV_OK;
    }
  }
  SPY_LOG(key(), SPY_NORMAL, "%s(): cloud id '%.12s' not found", __func__, cloud_id);
  return RV_NOT_FOUND;
}

CnfRetValue qcnf_get_cvn_connect_by_dect_pari(QcnfCvnConnect_t* cvn, const uint8_t pari[4]) {
  if (cvn == nullptr || pari == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  // The index answers with the lowest id when several sites share a PARI. Their cloud ids can
  // still be unique, since the characters before the last eight may differ: "001B12345678" and
  // "001C12345678" share one.
  if (const int id = g_pari.first(pari_word(pari)); id != 0) {
    *cvn = g_cvn[id];
    return RV_OK;
  }
  // Whoever asks (a site, a client) may ask again and again: the line is rate-limited, and
  // the count of lines left out follows with the next line written.
  static const char* const kLines[] = {"pari not found"};
  static SpyPeerRate lines(kLines, 1, "");
  if (spy_enabled(key(), SPY_NORMAL) && lines.admit(key(), SPY_NORMAL, 0, 0))
    spy_log(key(), SPY_NORMAL, "%s(): pari '%02x:%02x:%02x:%02x' not found", __func__, pari[0],
            pari[1], pari[2], pari[3]);
  return RV_NOT_FOUND;
}

CnfRetValue qcnf_check_cloud_id_unique(const char* cloud_id, int own_id) {
  // No cloud id cannot clash with another. An own_id of 0 suits a site not yet stored: no slot has
  // that id, so none is left out.
  if (cloud_id == nullptr) return RV_OK;
  QcnfLock lock;
  int other = cloud_id_owner(cloud_id, own_id);
  if (other == 0) return RV_OK;
  SPY_LOG(key(), SPY_MINOR, "%s(): CVN_CON_ID(%03d) cloud id '%.12s' not unique", __func__, own_id,
          cloud_id);
  return RV_CVN_CONNECT_CLOUD_ID_IN_USE;
}

CnfRetValue qcnf_add_cvn_connect(QcnfCvnConnect_t* cvn, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  QcnfLock lock;
  // Takes the lowest free id, so ids of deleted sites are used again: with 1, 2 and 4 in use the
  // new site becomes 3. The full table is reported before the record is looked at.
  int id = 1;
  while (id <= QCNF_MAX_CVN_CONNECT && used(id)) ++id;
  if (id > QCNF_MAX_CVN_CONNECT) {
    SPY_LOG(key(), SPY_MINOR, "adding cvn connection failed - already fully configured");
    return RV_CVN_CONNECT_TABLE_FULL;
  }
  if (cvn == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "adding cvn connection failed - *cvn == NULL");
    return RV_NOT_FOUND;
  }
  if (cvn->id != 0) {
    SPY_LOG(key(), SPY_MINOR, "adding cvn connection failed - id must not be set");
    return RV_CVN_CONNECT_ID_INVALID;
  }
  // The id is set before the check, which skips this slot by it. It also tells the caller which id
  // the new site got.
  cvn->id = id;
  if (CnfRetValue rv = check_cvn_connect(*cvn, true); rv != RV_OK) return rv;
  cvn->health = QCNF_CVN_HEALTH_IDLE;
  g_cvn[id] = *cvn;
  // Follows the store, because the index reads the cloud id from the slot; without it the site
  // could not be found by its PARI.
  g_pari.set(id, g_cvn[id].cloudid);
  ++g_count;
  SPY_LOG(key(), SPY_NORMAL, "adding CVN_CON_ID(%03d)", id);
  notify(NH_CREATED, QCNF_MOD_CVN_CONNECT_ADDED, g_cvn[id], originator);
  if (g_stat_active) g_stat_active(id, 1);
  // During start-up the system health is left alone; afterwards a new site that is enabled but not
  // connected raises the warning at once.
  if (!qcnf_is_starting()) update_cvn_connect_health_state();
  qcnf_mark_changed();
  return RV_OK;
}

CnfRetValue qcnf_chg_cvn_connect(QcnfCvnConnect_t* cvn, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  if (cvn == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "changing cvn connection failed - *cvn == NULL");
    return RV_NOT_FOUND;
  }
  if (!id_valid(cvn->id)) {
    SPY_LOG(key(), SPY_MINOR, "changing cvn connection failed - id out of range: %03d", cvn->id);
    return RV_CVN_CONNECT_ID_INVALID;
  }
  QcnfLock lock;
  const int id = cvn->id;
  if (!used(id)) {
    SPY_LOG(key(), SPY_MINOR, "%03d changing cvn connection failed - does not exist", id);
    return RV_NOT_FOUND;
  }
  // Everything is checked before the first field is taken over, so a refused change leaves the
  // stored site as it was.
  if (CnfRetValue rv = check_cvn_connect(*cvn, false); rv != RV_OK) return rv;

  QcnfCvnConnect_t& cur = g_cvn[id];
  const QcnfCvnConnect_t& req = *cvn;
  // From here on each difference is written into the slot and collected in ch, whose bits decide
  // about the notification, the changed mark and the health update below.
  ChangeList ch;
  ch.text_field(cur.name, req.name, QCNF_MOD_CVN_CONNECT_NAME, " name,");
  ch.text_field(cur.description, req.description, QCNF_MOD_CVN_CONNECT_DESCRIPTION,
                " description,");
  ch.text_field(cur.domain1, req.domain1, QCNF_MOD_CVN_CONNECT_DOMAIN1, " domain1,");
  ch.text_field(cur.domain2, req.domain2, QCNF_MOD_CVN_CONNECT_DOMAIN2, " domain2,");
  ch.text_field(cur.user, req.user, QCNF_MOD_CVN_CONNECT_USER, " user,");
  ch.text_field(cur.password, req.password, QCNF_MOD_CVN_CONNECT_PASSWORD, " password,");
  ch.text_field(cur.cloudid, req.cloudid, QCNF_MOD_CVN_CONNECT_CLOUD_ID, " cloud id,");
  // The index must follow the new text, or the PARI lookup would keep finding the site under its
  // old id.
  if (ch.bits & QCNF_MOD_CVN_CONNECT_CLOUD_ID) g_pari.set(id, cur.cloudid);
  for (const FlagRow& r : kFlagRows) ch.flag(&cur.flags, req.flags, r.mask, r.bit, r.text);
  if (cur.sslmethod != req.sslmethod) {
    cur.sslmethod = req.sslmethod;
    ch.add(QCNF_MOD_CVN_CONNECT_SSL_METHOD, " ssl client method,");
  }
  for (const FlagRow& r : kSslFlagRows) ch.flag(&cur.sslflags, req.sslflags, r.mask, r.bit, r.text);
  ch.flag(&cur.flags, req.flags, QCNF_CVN_PLATFORM_PC, QCNF_MOD_CVN_CONNECT_PLATFORM_PC,
          " cvn platform PC=%s,");
  // Both connections lost: the site's health is unknown again and a pending TLS restart
  // has nothing left to restart.
  if ((ch.bits & (QCNF_MOD_CVN_CONNECT_CONNECTED_1 | QCNF_MOD_CVN_CONNECT_CONNECTED_2)) &&
      !connected(cur)) {
    if (cur.health != QCNF_CVN_HEALTH_IDLE) {
      cur.health = QCNF_CVN_HEALTH_IDLE;
      ch.add(QCNF_MOD_CVN_CONNECT_HEALTH, " health state=unknown,");
    }
    if (cur.flags & QCNF_CVN_SSL_RESTART) {
      cur.flags &= ~QCNF_CVN_SSL_RESTART;
      ch.add(QCNF_MOD_CVN_CONNECT_SSL_RESTART, " ssl restart needed=off,");
    }
  }
  // Identical data sends nothing and does not mark the configuration as changed.
  if (ch.bits == 0) {
    SPY_LOG(key(), SPY_FUNC, "CVN_CON_ID(%03d) no change", id);
    return RV_NO_CHANGE;
  }
  *cvn = cur;
  // The caller's record now equals the stored one, including fields a request cannot set, such as
  // health and the restart mark.
  SPY_LOG(key(), SPY_NORMAL, "changing CVN_CON_ID(%03d) (%s)", id, ch.text);
  notify(NH_MODIFIED, ch.bits, cur, originator);
  // Changes made up only of QCNF_MOD_CVN_CONNECT_STATE bits do not mark the configuration as
  // changed.
  if (ch.bits & ~QCNF_MOD_CVN_CONNECT_STATE) qcnf_mark_changed();
  // Only these three bits can alter the result of the walk over enabled, unconnected sites, so
  // other changes skip it.
  if (ch.bits & (QCNF_MOD_CVN_CONNECT_ENABLED | QCNF_MOD_CVN_CONNECT_CONNECTED_1 |
                 QCNF_MOD_CVN_CONNECT_CONNECTED_2))
    update_cvn_connect_health_state();
  return RV_OK;
}

CnfRetValue qcnf_del_cvn_connect(int id, XqId_t originator) {
  SPY_LOG(key(), SPY_FUNC, "%s()", __func__);
  if (!id_valid(id)) {
    SPY_LOG(key(), SPY_MINOR, "deleting cvn connection failed - id out of range: %03d", id);
    return RV_CVN_CONNECT_ID_INVALID;
  }
  QcnfLock lock;
  if (!used(id)) {
    SPY_LOG(key(), SPY_MINOR, "%03d deleting cvn connection failed - does not exist", id);
    return RV_NOT_FOUND;
  }
  SPY_LOG(key(), SPY_NORMAL, "deleting CVN_CON_ID(%03d)", id);
  // Sent before the slot is cleared, because the record is the notification's data: receivers
  // still see what the site was.
  notify(NH_DELETED, QCNF_MOD_CVN_CONNECT_DELETED, g_cvn[id], originator);
  if (g_stat_active) g_stat_active(id, 0);
  memset(&g_cvn[id], 0, sizeof g_cvn[id]);
  // Works although the slot is already zero, since the index remembers the PARI it filed the site
  // under.
  g_pari.drop(id);
  --g_count;
  // The id may be given to a new site, which must not inherit health details or a problem text.
  memset(&g_health[id], 0, sizeof g_health[id]);
  g_problem[id][0] = '\0';
  // The deleted site may have been the one that kept the warning up, so the state is worked out
  // anew.
  if (!qcnf_is_starting()) update_cvn_connect_health_state();
  qcnf_mark_changed();
  delete_prov_file(id);
  return RV_OK;
}

CnfRetValue qcnf_get_cvn_connect_health_state(int id, QcnfCvnHealthState_t* hs) {
  // Taken before the checks, so that the site cannot be deleted between the test and the copy.
  QcnfLock lock;
  if (CnfRetValue rv = check_health_args(__func__, id, hs); rv != RV_OK) return rv;
  *hs = g_health[id];
  return RV_OK;
}

CnfRetValue qcnf_set_cvn_connect_health_state(int id, const QcnfCvnHealthState_t* hs) {
  QcnfLock lock;
  if (CnfRetValue rv = check_health_args(__func__, id, hs); rv != RV_OK) return rv;
  // Becomes the highest severity among the entities: 0, 2 and 1 give 2.
  uint32_t overall = 0;
  for (int e = 0; e < QCNF_CVN_HEALTH_ENTITIES; ++e) {
    const QcnfCvnHealthEntry_t& in = hs->entity[e];
    // A firmware download in its start-up phase is expected, not a warning.
    if (e == 4 && in.severity == QCNF_CVN_HEALTH_WARNING && in.reason == 36) {
      SPY_LOG(key(), SPY_INFO,
              "CVN_CON_ID(%03d) ignore PP download over air warning during startup", id);
      // The entry stored earlier stays as it is, and this one does not count towards the overall
      // severity.
      continue;
    }
    QcnfCvnHealthEntry_t& cur = g_health[id].entity[e];
    // Collects what changed for the log line only; the entry is stored either way.
    char text[80] = "";
    if (cur.severity != in.severity)
      snprintf(text, sizeof text, " severity=%s,", severity_name(in.severity));
    if (cur.reason != in.reason) {
      size_t n = strlen(text);
      snprintf(text + n, sizeof text - n, " reason=%d,", in.reason);
    }
    if (text[0])
      SPY_LOG(key(), SPY_FUNC, "%s(): CVN_CON_ID(%03d) entity[%d] changed: %s", __func__, id, e,
              text);
    cur = in;
    if (in.severity > overall) overall = in.severity;
  }
  QcnfCvnConnect_t& c = g_cvn[id];
  // Only a change of the overall severity is announced. New details with the same maximum are
  // stored silently, and receivers find them through the getter.
  if (static_cast<int32_t>(overall) != c.health) {
    SPY_LOG(key(), SPY_NORMAL,
            "%s(): CVN_CON_ID(%03d) changed global health state from '%s' to '%s'", __func__, id,
            severity_name(static_cast<uint32_t>(c.health)), severity_name(overall));
    c.health = static_cast<int32_t>(overall);
    notify(NH_MODIFIED, QCNF_MOD_CVN_CONNECT_HEALTH, c, qcnf_queue);
  }
  return RV_OK;
}

void qcnf_set_cvn_connect_problem(int id, const char* text) {
  QcnfLock lock;
  if (!id_valid(id) || !used(id)) return;
  // The new text is cut to the field's size before it is compared; otherwise a longer text would
  // differ from its stored, shortened form and be announced on every call. NULL becomes the empty
  // text and clears the problem.
  char now[QCNF_CVN_PROBLEM_SIZE];
  snprintf(now, sizeof now, "%s", text ? text : "");
  if (strcmp(now, g_problem[id]) == 0) return;
  memcpy(g_problem[id], now, sizeof now);
  SPY_LOG(key(), SPY_FUNC, "CVN_CON_ID(%03d) problem: '%s'", id, now);
  // The problem text is not part of the record sent; the health bit tells receivers to fetch it
  // with qcnf_get_cvn_connect_problem().
  notify(NH_MODIFIED, QCNF_MOD_CVN_CONNECT_HEALTH, g_cvn[id], qcnf_queue);
}

void qcnf_get_cvn_connect_problem(int id, char* out, size_t size) {
  if (size == 0) return;
  QcnfLock lock;
  // A free slot or an id out of range gives the empty text, and a text too long for out is cut.
  snprintf(out, size, "%s", id_valid(id) && used(id) ? g_problem[id] : "");
}

void qcnf_int_update_cvn_connection_ssl_restart() {
  QcnfLock lock;  // recursive: the callers already hold it
  // Only connected sites are marked, since the others take up the new settings when they next
  // connect. A site already marked is not announced again, so several changes before the restart
  // cause one notification. The mark goes when qcnf_chg_cvn_connect() sees both connections lost.
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    if (!used(id)) continue;
    QcnfCvnConnect_t& c = g_cvn[id];
    if (!connected(c)) {
      SPY_LOG(key(), SPY_NORMAL, "%03d not connected - no restart needed", id);
    } else if (c.flags & QCNF_CVN_SSL_RESTART) {
      SPY_LOG(key(), SPY_NORMAL, "%03d connected - restart needed already set", id);
    } else {
      c.flags |= QCNF_CVN_SSL_RESTART;
      SPY_LOG(key(), SPY_MINOR, "%03d connected - set restart needed", id);
      notify(NH_MODIFIED, QCNF_MOD_CVN_CONNECT_SSL_RESTART, c, qcnf_queue);
    }
  }
}

void update_cvn_connect_health_state() {
  QcnfLock lock;
  // One enabled site without any connection is enough for the warning, so the walk ends at the
  // first. The masked flags equal QCNF_CVN_ENABLED only when that bit is set and no connected bit
  // is. Disabled sites do not count, and with no sites at all the state is clear.
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    if (used(id) &&
        (g_cvn[id].flags & (QCNF_CVN_CONNECTED | QCNF_CVN_ENABLED)) == QCNF_CVN_ENABLED) {
      (void)qcnf_set_health_state(QCNF_ENTITY_CVN_CONNECT, QCNF_HEALTH_SEVERITY_WARNING,
                                  QCNF_HEALTH_REASON_CVN_NOT_CONNECTED);
      return;
    }
  }
  (void)qcnf_set_health_state(QCNF_ENTITY_CVN_CONNECT, QCNF_HEALTH_SEVERITY_CLEAR, 0);
}
