// Client-interface TLS identity: the record with its getter, setter and free function,
// its enciphered file lines and the "sc" listing.
#include "qcnf_cert.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "doss.h"
#include "qcnf_bf.h"
#include "qcnf_file.h"
#include "qcnf_sites_int.h"
#include "spy.h"

namespace {

// Chains are cut at this text alone; begin lines are not looked at. sizeof counts the terminating
// zero, so the marker's length is sizeof kEndMarker - 1.
constexpr char kEndMarker[] = "-----END CERTIFICATE-----";
// Two hex digits for each byte of the field except its terminating zero: a field of 129 bytes
// gives 2 * 129 - 2 = 256 digits. The reader demands exactly this number, so a new field size
// makes lines written with the old one count as damaged.
constexpr size_t kPasswordDigits = 2 * QCNF_CERT_PASSWORD_SIZE - 2;  // 256
constexpr size_t kFieldDigits = 2 * QCNF_CERT_FIELD_SIZE - 2;        // 8192

// The stored identity owns its three texts on the heap. The getter, the setter, the defaults and
// the "sc" listing take QcnfLock around it; write_cert_block and parse_cert_line take no lock
// themselves.
QcnfSysCertUrl_t g_cert;
// The maker of the "sc a" and "sc b" identities a test build registers; none otherwise.
QcnfCertTestIdentityMaker g_testIdentity = nullptr;

// The log module for SPY_LOG, not to be mixed up with the private key or a cipher key.
int key() { return qcnf_get_log_module(); }

// A null pointer and "" mean the same throughout: no text.
bool empty(const char* text) { return text == nullptr || text[0] == '\0'; }

// The copy comes from strdup, so its holder releases it with free(), be it the store or a caller
// of the getter.
char* copy_text(const char* text) {
  char* c = strdup(text);
  if (c == nullptr) dossFatalError("no memory for a certificate text");
  return c;
}

// The certificates of a chain as the file stores them: each from the end of the one
// before up to and including its end line and the line end behind it. Calls fn(start,
// length) for each and returns their number; text behind the last end line is no part of
// any.
template <class Fn>
uint32_t for_each_cert(const char* chain, Fn fn) {
  // Example: two certificates joined by "\r\n" give two calls. The first piece takes the "\r\n"
  // with it, so the pieces put together again are the chain up to its last end line.
  uint32_t n = 0;
  const char* p = chain;
  while (const char* end = strstr(p, kEndMarker)) {
    end += sizeof kEndMarker - 1;
    // end[1] is read just when end[0] is '\r', so a chain that stops right behind the marker is
    // not read past its terminating zero.
    if (end[0] == '\r' && end[1] == '\n')
      end += 2;
    else if (end[0] == '\n')
      end += 1;
    fn(p, static_cast<size_t>(end - p));
    p = end;
    ++n;
  }
  return n;
}

// Replaces a stored text by the requested one (steps of the setter); the log texts of the
// chain and of the key differ only in their names. Returns the change bit or 0.
uint32_t update_text(char** stored, const char* request, uint32_t bit, const char* what,
                     const char* unchanged_prefix) {
  // An empty request against a stored text is a delete; against nothing stored it changes nothing.
  const bool want = !empty(request);
  if (*stored != nullptr && want) {
    size_t have_len = strlen(*stored), want_len = strlen(request);
    if (have_len == want_len) {
      if (memcmp(*stored, request, have_len) == 0) {
        SPY_LOG(key(), SPY_NORMAL, "%s local https axi cert url '%s' - stays unchanged",
                unchanged_prefix, what);
        return 0;
      }
      // Equal lengths let the new text go into the old buffer, whose terminating zero stays where
      // it is.
      memcpy(*stored, request, have_len);
      SPY_LOG(key(), SPY_NORMAL, "change local https axi cert url '%s' (different content)", what);
      return bit;
    }
    // The stored text is freed before the request is copied, so the request must be memory of its
    // own and not point into the store.
    free(*stored);
    *stored = copy_text(request);
    SPY_LOG(key(), SPY_NORMAL, "change local https axi cert url '%s' (different len)", what);
    return bit;
  }
  if (*stored != nullptr) {
    free(*stored);
    *stored = nullptr;
    // The chain's line ends with a blank, the key's does not.
    SPY_LOG(key(), SPY_NORMAL, "delete local https axi cert url '%s'%s", what,
            bit == QCNF_MOD_CERT_LOCAL ? " " : "");
    return bit;
  }
  if (want) {
    *stored = copy_text(request);
    SPY_LOG(key(), SPY_NORMAL, "set local https axi cert url '%s'%s", what,
            bit == QCNF_MOD_CERT_LOCAL ? " " : "");
    return bit;
  }
  SPY_LOG(key(), SPY_NORMAL, "set local https axi cert url '%s' - stays empty", what);
  return 0;
}

// Checks of the setter (nothing stored yet); RV_OK or the first failing code.
CnfRetValue check_request(const QcnfSysCertUrl_t& r) {
  const char* pw = r.private_key_password;
  // strnlen returns the array size when no terminating zero is found. This test has to come first:
  // the UTF-8 count behind it, and the strlen in the setter, need a terminated password. Bytes and
  // characters are limited separately, as one character may take several bytes.
  if (strnlen(pw, sizeof r.private_key_password) >= sizeof r.private_key_password ||
      qcnf_util_utf8_len(pw) > QCNF_CERT_PASSWORD_CHARS) {
    SPY_LOG(key(), SPY_MINOR,
            "setting system local https axi certs failed: private key password too long");
    return RV_CERT_PRIVATE_KEY_PASSWORD_TOO_LONG;
  }
  // This is the number the caller announces; the certificates really found in the chain are
  // counted and checked further down. The two need not be equal.
  if (r.num_local_certs > QCNF_CERT_MAX_LOCAL) {
    SPY_LOG(key(), SPY_MINOR,
            "setting sys rfpm config url certs failed: number local certs out of range '%d'",
            static_cast<int>(r.num_local_certs));
    return RV_CERT_LOCAL_COUNT_INVALID;
  }
  uint32_t certs = 0;
  size_t longest = 0;
  if (!empty(r.local_certs))
    certs = for_each_cert(r.local_certs,
                          [&](const char*, size_t len) { longest = std::max(longest, len); });
  // A chain without a whole certificate would be written as nothing and be gone after the
  // next start; so would the certificates past the tenth.
  if (r.num_local_certs != 0 && certs == 0) {
    SPY_LOG(key(), SPY_MINOR,
            "setting system local https axi certs failed: number local certs is set to '%d', "
            "but no certs found",
            static_cast<int>(r.num_local_certs));
    return RV_CERT_LOCAL_MISSING;
  }
  // Catches a chain that holds more than its announced number, such as 11 certificates with
  // num_local_certs 1.
  if (certs > QCNF_CERT_MAX_LOCAL) {
    SPY_LOG(key(), SPY_MINOR,
            "setting sys rfpm config url certs failed: number local certs out of range '%d'",
            static_cast<int>(certs));
    return RV_CERT_LOCAL_COUNT_INVALID;
  }
  // Measures the whole text, including whatever stands behind the last end line, which
  // for_each_cert leaves out of its pieces.
  if (!empty(r.local_certs) && strlen(r.local_certs) >= QCNF_CERT_CHAIN_LIMIT) {
    SPY_LOG(key(), SPY_MINOR,
            "setting system local https axi certs failed: local certs too long '%d'",
            static_cast<int>(QCNF_CERT_CHAIN_LIMIT));
    return RV_CERT_LOCAL_TOO_LONG;
  }
  // A piece counts with its line end and any text in front of its begin line. With 4097 bytes a
  // field, 4096 characters is the longest that fits beside the terminating zero.
  if (longest >= QCNF_CERT_FIELD_SIZE) {  // one file line holds one certificate
    SPY_LOG(key(), SPY_MINOR,
            "setting system local https axi certs failed: local cert too long '%zu' (at most "
            "%zu characters a certificate)",
            longest, QCNF_CERT_FIELD_SIZE - 1);
    return RV_CERT_LOCAL_TOO_LONG;
  }
  // The flag without a key is refused here; a key without the flag passes this check.
  if (r.private_key_set && empty(r.private_key)) {
    SPY_LOG(key(), SPY_MINOR,
            "setting sys local https axi cert private key failed: number flag private key is "
            "set, but no key found");
    return RV_CERT_PRIVATE_KEY_MISSING;
  }
  if (!empty(r.private_key) && strlen(r.private_key) >= QCNF_CERT_KEY_LIMIT) {
    SPY_LOG(key(), SPY_MINOR,
            "setting sys local https axi cert private key failed: private key to long '%d'",
            static_cast<int>(QCNF_CERT_KEY_LIMIT));
    return RV_CERT_PRIVATE_KEY_TOO_LONG;
  }
  return RV_OK;
}

// An enciphered column of exactly `digits` upper-case hex digits up to "|" or the line end.
bool hex_column(const char* p, size_t digits) {
  // strspn stops at the first character outside the set, so lower-case digits end the run. For 256
  // digits, a run of 255 or 257 fails, and so does a run of 256 followed by a blank.
  size_t n = strspn(p, "0123456789ABCDEF");
  return n == digits && (p[n] == '\0' || p[n] == '|');
}

void write_field(QcnfFileWriter& w, const char* tag, const char* what, const char* text,
                 size_t len) {
  // The setter refuses such a text, but a chain read from a file's lines may be cut into
  // certificates of other lengths than its lines had.
  if (len >= QCNF_CERT_FIELD_SIZE) {
    SPY_LOG(key(), SPY_MINOR, "%s of %zu characters not written (at most %zu)", what, len,
            QCNF_CERT_FIELD_SIZE - 1);
    return;
  }
  // The cipher call gets the full field size, whatever the text's length, so the hex column has
  // the one width that hex_column accepts on reading.
  char field[QCNF_CERT_FIELD_SIZE];
  memcpy(field, text, len);
  field[len] = '\0';
  char hex[kFieldDigits + 1];
  qcnf_util_encrypt_field(nullptr, 0, field, sizeof field, hex);
  w.put("%s|%s\r\n", tag, hex);
}

// Returns 1 because a dropped line still counts as handled: its tag belongs to this block.
// parse_cert_line can return the result directly.
int drop(const QcnfFileReader& r, const char* tag, const char* why) {
  SPY_LOG(key(), SPY_MINOR, "%s(): %s line %u dropped - %s", "parse_cert_line", tag, r.line_no(),
          why);
  return 1;
}

}  // namespace

void qcnf_cert_set_test_identities(QcnfCertTestIdentityMaker make) { g_testIdentity = make; }

// Without a registered maker the record is left untouched and the answer is false.
bool qcnf_cert_test_identity(char which, QcnfSysCertUrl_t* rec) {
  return g_testIdentity != nullptr && g_testIdentity(which, rec);
}

// Zeroing the record after the frees also nulls its pointers, so a later free or update does not
// meet released memory. Nothing is announced and the store is not marked as changed.
void qcnf_cert_set_defaults() {
  QcnfLock lock;
  free(g_cert.local_certs);
  free(g_cert.private_key);
  free(g_cert.trusted_certs);
  memset(&g_cert, 0, sizeof g_cert);
}

// Gives the caller copies of the chain and the key, to be released with
// qcnf_free_sys_https_axi_cert_url_certs. The texts come back null when the count is 0 or the key
// flag is not set; trusted_certs comes back null in every case.
CnfRetValue qcnf_get_sys_https_axi_cert_url(QcnfSysCertUrl_t* rec) {
  if (rec == nullptr) return RV_NOT_FOUND;
  QcnfLock lock;
  SPY_LOG(key(), SPY_INFO, "Get system local https axi cert url");
  *rec = g_cert;
  // The assignment above copied the store's own pointers. They must go before the record reaches
  // the caller, whose free would otherwise release the store's texts.
  rec->local_certs = nullptr;
  rec->private_key = nullptr;
  rec->trusted_certs = nullptr;
  if (g_cert.num_local_certs != 0 && !empty(g_cert.local_certs)) {
    SPY_LOG(key(), SPY_NORMAL, "get local https axi cert url: allocate %d bytes for local certs",
            static_cast<int>(strlen(g_cert.local_certs) + 1));
    rec->local_certs = copy_text(g_cert.local_certs);
  }
  if (g_cert.private_key_set && !empty(g_cert.private_key)) {
    SPY_LOG(key(), SPY_NORMAL, "get local https axi cert url: allocate %d bytes for private key",
            static_cast<int>(strlen(g_cert.private_key) + 1));
    rec->private_key = copy_text(g_cert.private_key);
  }
  return RV_OK;
}

// Releases the texts but leaves password, count and flag as they are. The pointers become null, so
// a second call on the same record does no harm. The texts must come from the heap.
CnfRetValue qcnf_free_sys_https_axi_cert_url_certs(QcnfSysCertUrl_t* rec) {
  if (rec == nullptr) return RV_NOT_FOUND;
  free(rec->local_certs);
  free(rec->private_key);
  free(rec->trusted_certs);
  rec->local_certs = rec->private_key = rec->trusted_certs = nullptr;
  return RV_OK;
}

// The request is checked as a whole before anything is stored, so a refused one leaves the
// identity untouched. Password, chain and key are then compared one by one; their change bits go
// out in a single notification.
CnfRetValue qcnf_set_sys_https_axi_cert_url(const QcnfSysCertUrl_t* rec, XqId_t originator) {
  if (rec == nullptr) return RV_NO_CHANGE;
  QcnfLock lock;
  CnfRetValue rv = check_request(*rec);
  if (rv != RV_OK) return rv;
  uint32_t changed = 0;
  if (strncmp(rec->private_key_password, g_cert.private_key_password,
              sizeof g_cert.private_key_password) != 0) {
    // The copy below brings no terminating zero. Without clearing first, "abc" stored over
    // "secret" would read "abcret".
    memset(g_cert.private_key_password, 0, sizeof g_cert.private_key_password);
    memcpy(g_cert.private_key_password, rec->private_key_password,
           strlen(rec->private_key_password));
    SPY_LOG(key(), SPY_NORMAL, "change local https axi cert url private key password=****");
    changed |= QCNF_MOD_CERT_PASSWORD;
  }
  changed |=
      update_text(&g_cert.local_certs, rec->local_certs, QCNF_MOD_CERT_LOCAL, "local cert", "set");
  g_cert.num_local_certs = rec->num_local_certs;
  changed |= update_text(&g_cert.private_key, rec->private_key, QCNF_MOD_CERT_KEY, "private key",
                         "change");
  // Any non-zero flag is stored as 1.
  g_cert.private_key_set = rec->private_key_set ? 1 : 0;
  if (changed == 0) return RV_NO_CHANGE;
  // The store's texts stay the store's: a receiver could otherwise read freed memory.
  QcnfSysCertUrl_t note = g_cert;
  // Receivers learn from the change bits what is new and fetch the texts with the getter.
  note.local_certs = note.private_key = note.trusted_certs = nullptr;
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_SYS_CERT_PARAMS, changed, 0, 0, 0, 0, &note,
              sizeof note);
  SPY_LOG(key(), SPY_NORMAL, "Changing system local https axi cert url");
  qcnf_mark_changed();
  return RV_OK;
}

// ---- configuration file ----
void write_cert_block(QcnfFileWriter& w) {
  if (g_cert.private_key_password[0] != '\0') {
    char hex[kPasswordDigits + 1];
    qcnf_util_encrypt_field(nullptr, 0, g_cert.private_key_password,
                            sizeof g_cert.private_key_password, hex);
    // The column title is padded to the 256 digits of the value below it, and the four blanks
    // stand for the tag LOPW.
    w.header("    |%-*s\r\n", static_cast<int>(kPasswordDigits), "privatekeypassword");
    w.put("LOPW|%s\r\n", hex);
    w.end_block();
  }
  if (g_cert.num_local_certs == 0 && g_cert.local_certs != nullptr) {
    SPY_LOG(key(), SPY_MINOR,
            "write url local cert chain - number of certs = 0, but certs pointer is not NULL");
    return;
  }
  if (!g_cert.private_key_set && g_cert.private_key != nullptr) {
    SPY_LOG(key(), SPY_MINOR,
            "write url private key - private key is not set, but key pointer is not NULL");
    return;
  }
  if (g_cert.num_local_certs != 0 && g_cert.local_certs != nullptr) {
    SPY_LOG(key(), SPY_INFO, "write url %d local certs", static_cast<int>(g_cert.num_local_certs));
    w.header("      |localcertchain\r\n");
    (void)for_each_cert(g_cert.local_certs, [&](const char* start, size_t len) {
      // One line for each end marker found, whatever num_local_certs says; loading counts the
      // accepted lines anew.
      write_field(w, "LOCELC", "local cert", start, len);
    });
    w.end_block();
  }
  if (g_cert.private_key_set && g_cert.private_key != nullptr) {
    SPY_LOG(key(), SPY_INFO, "write url privat key");
    w.header("      |privatekey\r\n");
    write_field(w, "LOCEPK", "private key", g_cert.private_key, strlen(g_cert.private_key));
    w.end_block();
  }
}

// Returns 0 for a line whose tag is not one of the three here, and 1 for a line taken or dropped.
// LOCELC lines add to the chain in file order, while a further LOPW or LOCEPK line replaces the
// value before it.
int parse_cert_line(char* line, QcnfFileReader& r) {
  if (strncmp(line, "LOPW|", 5) == 0) {
    if (!hex_column(line + 5, kPasswordDigits)) return drop(r, "LOPW", "field damaged");
    char pw[QCNF_CERT_PASSWORD_SIZE];
    qcnf_util_decrypt_field(nullptr, 0, line + 5, pw, sizeof pw);
    // The setter's limit holds for the file's value too.
    if (qcnf_util_utf8_len(pw) > QCNF_CERT_PASSWORD_CHARS) return drop(r, "LOPW", "too long");
    memset(g_cert.private_key_password, 0, sizeof g_cert.private_key_password);
    memcpy(g_cert.private_key_password, pw, strlen(pw));
    return 1;
  }
  const bool chain = strncmp(line, "LOCELC|", 7) == 0;
  if (!chain && strncmp(line, "LOCEPK|", 7) != 0) return 0;
  const char* tag = chain ? "LOCELC" : "LOCEPK";
  if (!hex_column(line + 7, kFieldDigits)) return drop(r, tag, "field damaged");
  char text[QCNF_CERT_FIELD_SIZE];
  qcnf_util_decrypt_field(nullptr, 0, line + 7, text, sizeof text);
  if (text[0] == '\0') return drop(r, tag, "empty");
  if (!chain) {
    // A key read from the file sets its flag too, since the line exists only for a key that was
    // set.
    free(g_cert.private_key);
    g_cert.private_key = copy_text(text);
    g_cert.private_key_set = 1;
    return 1;
  }
  // The file's values get the setter's limits: no more than 10 certificates, no chain of
  // 40970 characters.
  size_t have = g_cert.local_certs ? strlen(g_cert.local_certs) : 0;
  if (g_cert.num_local_certs >= QCNF_CERT_MAX_LOCAL) return drop(r, tag, "too many certificates");
  // Same boundary as in the setter: a joined length of 40969 is taken, 40970 is dropped, and the
  // chain read so far stays.
  if (have + strlen(text) >= QCNF_CERT_CHAIN_LIMIT) return drop(r, tag, "chain too long");
  if (g_cert.local_certs == nullptr) {
    SPY_LOG(key(), SPY_INFO, "first https axi local cert");
    g_cert.local_certs = copy_text(text);
  } else {
    SPY_LOG(key(), SPY_INFO, "additional https axi local certs");
    // The joined text is built before the old chain is freed, as it reads from it. No separator is
    // needed: the writer left each certificate's line end in its line.
    std::string joined = std::string(g_cert.local_certs) + text;
    free(g_cert.local_certs);
    g_cert.local_certs = copy_text(joined.c_str());
  }
  // Reached by accepted lines only, so dropped certificates do not count.
  ++g_cert.num_local_certs;
  return 1;
}

// ---- console ----
int qcnf_sc_cmd(int argc, char** argv) {
  if (argc >= 2 && strcmp(argv[1], "c") == 0) {
    // An empty record sent through the setter deletes password, chain and key, with the usual
    // notification and change mark if anything was stored.
    QcnfSysCertUrl_t none{};
    (void)qcnf_set_sys_https_axi_cert_url(&none, qcnf_queue);
  } else if (argc >= 2 && (strcmp(argv[1], "a") == 0 || strcmp(argv[1], "b") == 0)) {
    // Starts zeroed, so the free below is also right when no identity was made. The setter stores
    // copies, which leaves these texts to be released here.
    QcnfSysCertUrl_t id{};
    if (qcnf_cert_test_identity(argv[1][0], &id))
      (void)qcnf_set_sys_https_axi_cert_url(&id, qcnf_queue);
    else
      QCNF_CON("test identity '%s' not available in this build", argv[1]);
    (void)qcnf_free_sys_https_axi_cert_url_certs(&id);
  }
  // Taken after the actions, so the listing shows the identity as they left it.
  QcnfLock lock;
  QCNF_CON("system certificates:");
  // Shows the count and the flag but no certificate, key or password text. A password stored alone
  // leads to the "no local certificate chain" line.
  if (g_cert.num_local_certs != 0 || g_cert.private_key_set)
    QCNF_CON("   nb in local cert chain : %2d  |  private key set : %s",
             static_cast<int>(g_cert.num_local_certs), g_cert.private_key_set ? "yes" : "no");
  else
    QCNF_CON("   no local certificate chain / private key set");
  return 0;
}
