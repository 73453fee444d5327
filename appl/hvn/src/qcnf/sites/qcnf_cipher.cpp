// Cipher suites per security level: defaults from the common library's default table,
// lists set by administrators, their checks, the CS lines of the configuration file and
// the "qcnf cs" listing.
#include "qcnf_cipher.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "cipher_suites.h"
#include "qcnf_cvn.h"
#include "qcnf_file.h"
#include "qcnf_sites_int.h"
#include "qcnf_sys.h"
#include "spy.h"
#include "value_texts.h"

namespace {

struct LevelSuites {
  uint8_t use_default = 1;
  int32_t cnt = 0;
  std::string tls12;  // TLS 1.2 and below, ":"-joined, in the order given
  std::string tls13;
};
// Indexed by level, so a level from a caller must pass level_valid() first.
LevelSuites g_levels[QCNF_CIPHER_LEVELS];

// Indexed by level. Each tag is five characters with its bar: the parser compares exactly five and
// reads the count from the sixth on, so a tag of another length would break both.
const char* const kTags[QCNF_CIPHER_LEVELS] = {"CSLE|", "CSME|", "CSHI|"};

int key() { return qcnf_get_log_module(); }
bool level_valid(int level) { return level >= 0 && level < QCNF_CIPHER_LEVELS; }

// The colon goes in front of every name but the first, so a list never starts or ends with one and
// its number of names is its colons plus one.
void append(std::string& list, std::string_view name) {
  if (!list.empty()) list += ':';
  list += name;
}

// The defaults of a level: the default rows from the first on while their level is at
// least the given one, each to the list of its TLS version.
LevelSuites defaults_of(int level) {
  LevelSuites s;
  const libvane_default_cipher_suite_t* rows = libvane_cnf_get_default_ciphers_list();
  const int n = libvane_cnf_get_default_cipher_suites_cnt();
  // The walk ends at the first row below the level, so it counts on rows ordered from the highest
  // level down. With rows of levels 2, 2, 1, 0, level 2 takes two rows, level 1 three and level 0
  // all four; a higher row behind a lower one would be missed.
  for (int i = 0; i < n && rows[i].security_level >= static_cast<uint32_t>(level); ++i) {
    append(rows[i].tls_version == LIBVANE_TLS_1_3 ? s.tls13 : s.tls12, rows[i].name);
    ++s.cnt;
  }
  return s;
}

// Splits a checked string: TLS 1.3 suites to one list, all others to the other.
LevelSuites split(const char* text) {
  // The text must have passed check_cipher_suites_list(): an empty one would still yield one empty
  // name. Order is kept within each version, but not how the two versions were mixed.
  LevelSuites s;
  s.use_default = 0;
  std::string_view rest(text);
  for (;;) {
    size_t colon = rest.find(':');
    // The name is copied because the library call needs a terminated string, which a view into the
    // middle of the list is not. For the last name colon is npos, and substr then takes all that
    // is left.
    std::string name(rest.substr(0, colon));
    append(libvane_cnf_get_cipher_suite_tls_version(name.c_str()) == LIBVANE_TLS_1_3 ? s.tls13
                                                                                     : s.tls12,
           name);
    ++s.cnt;
    // The last name is counted before this return: "A:B:C" goes round three times and gives cnt 3.
    if (colon == std::string_view::npos) return s;
    rest.remove_prefix(colon + 1);
  }
}

// The checks run from cheap to costly and the first failure decides the code: empty, length,
// characters, then the names themselves. Nothing is stored here, so a refused list leaves the
// level as it was.
CnfRetValue check_cipher_suites_list(const char* text) {
  SPY_LOG(key(), SPY_FUNC, "%s()", "check_cipher_suites_list");
  SPY_LOG(key(), SPY_INFO, "%s(): cipher_string='%s'", "check_cipher_suites_list", text);
  if (text[0] == '\0') {
    SPY_LOG(key(), SPY_MINOR, "Changing cipher suite string failed: empty");
    return RV_CIPHER_STRING_EMPTY;
  }
  // A text of exactly 3600 characters still passes; 3601 is refused.
  if (strlen(text) > QCNF_CIPHER_STRING_MAX) {
    SPY_LOG(key(), SPY_MINOR, "Changing cipher suite string failed: too long");
    return RV_CIPHER_STRING_TOO_LONG;
  }
  if (libvane_cnf_check_cipher_suite_character_set(text) != 0) {
    SPY_LOG(key(), SPY_MINOR,
            "Changing cipher suite string failed: found characters not allowed in cipher suite "
            "name");
    return RV_CIPHER_STRING_INVALID_CHARS;
  }
  switch (libvane_cnf_check_cipher_suite_string(text)) {
    case LIBVANE_CIPHER_OK:
      return RV_OK;
    case LIBVANE_CIPHER_DUPLICATE:
      return RV_CIPHER_STRING_DUPLICATE;
    // Whatever result is neither OK nor a duplicate is reported as an unknown suite.
    default:
      return RV_CIPHER_STRING_UNKNOWN_SUITE;
  }
}

// Prints the names of a ":"-joined list one a line.
void print_names(const std::string& list) {
  // An empty list prints nothing, since the loop is entered only with text left.
  std::string_view rest(list);
  while (!rest.empty()) {
    size_t colon = rest.find(':');
    std::string name(rest.substr(0, colon));
    QCNF_CON("    %s", name.c_str());
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

// Puts every level back to its defaults, dropping lists set before, without a notification or a
// changed mark.
void qcnf_int_init_cipher_suites() {
  static const char fn[] = "qcnf_int_init_cipher_suites";
  SPY_LOG(key(), SPY_INFO, "%s()", fn);
  const int def_cnt = libvane_cnf_get_default_cipher_suites_cnt();
  SPY_LOG(key(), SPY_INFO, "%s() default_cipher_suites_cnt=%d", fn, def_cnt);
  QcnfLock lock;
  for (int level = CNF_SEC_LEVEL_HIGH; level >= CNF_SEC_LEVEL_LEGACY; --level) {
    g_levels[level] = defaults_of(level);
    static const char* const kNames[] = {"CNF_SEC_LEVEL_LEGACY", "CNF_SEC_LEVEL_MEDIUM",
                                         "CNF_SEC_LEVEL_HIGH"};
    // A level's defaults are the first cnt rows of the table, so idx, one less than cnt, is the
    // last row used, or -1 when there is none.
    SPY_LOG(key(), SPY_INFO, "%s() %s cnt=%d, idx=%d", fn, kNames[level], g_levels[level].cnt,
            g_levels[level].cnt - 1);
  }
  // The legacy level has the lowest threshold, so its list holds every TLS 1.3 default that any
  // level uses. The names are counted as colons plus one: "A:B:C" has two colons and gives cnt 3,
  // idx 2; an empty list gives 0 and -1.
  int tls13 = 0;
  for (const char* p = g_levels[CNF_SEC_LEVEL_LEGACY].tls13.c_str(); *p; ++p) tls13 += *p == ':';
  if (!g_levels[CNF_SEC_LEVEL_LEGACY].tls13.empty()) ++tls13;
  SPY_LOG(key(), SPY_INFO, "%s() TLSv1_3 cnt=%d, idx=%d", fn, tls13, tls13 - 1);
}

CnfRetValue qcnf_get_cipher_suites_list(int level, QcnfCipherSuites_t* cs, size_t size) {
  static const char fn[] = "qcnf_get_cipher_suites_list";
  SPY_LOG(key(), SPY_FUNC, "%s()", fn);
  if (!level_valid(level)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid level (%d) ", fn, level);
    return RV_NOT_FOUND;
  }
  if (cs == nullptr || cs->cipher_string == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): cipher_string == null ", fn);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  const LevelSuites& s = g_levels[level];
  // The two extra bytes are the joining colon and the NUL. They are asked for even when one list
  // is empty: lists of 20 and 30 characters need 52 bytes, lists of 0 and 30 need 32.
  const size_t need = s.tls12.size() + s.tls13.size() + 2;
  if (size < need) {
    SPY_LOG(key(), SPY_MINOR, "%s(): allocated buffer size=%d too short, required=%d ", fn,
            static_cast<int>(size), static_cast<int>(need));
    return RV_BUFFER_TOO_SMALL;
  }
  // The caller's structure is first written here, after all checks, so a failed call leaves it
  // untouched.
  cs->use_default = s.use_default;
  cs->cnt = s.cnt;
  // Given back to the setter, this text splits into the same two lists, because split() sorts the
  // names by version again.
  snprintf(cs->cipher_string, size, "%s%s%s", s.tls13.c_str(),
           !s.tls13.empty() && !s.tls12.empty() ? ":" : "", s.tls12.c_str());
  SPY_LOG(key(), SPY_INFO, "%s() returns : use_default=%s, cnt=%d, cipher_string='%s'", fn,
          cs->use_default ? "yes" : "no", cs->cnt, cs->cipher_string);
  return RV_OK;
}

CnfRetValue qcnf_get_valid_cipher_suites(int level, char* tls12, size_t tls12_size, char* tls13,
                                         size_t tls13_size) {
  static const char fn[] = "qcnf_get_valid_cipher_suites";
  SPY_LOG(key(), SPY_FUNC, "%s()", fn);
  if (!level_valid(level)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid level (%d) ", fn, level);
    return RV_NOT_FOUND;
  }
  if (tls12 == nullptr && tls13 == nullptr) {
    SPY_LOG(key(), SPY_MINOR, "%s(): cipher_string and cipher_string_tlsv3 are null ", fn);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  const LevelSuites& s = g_levels[level];
  // "<=" keeps a byte for the NUL: a list of 40 characters needs a buffer of 41. Both sizes are
  // checked before either copy, so a refusal leaves both buffers as they were.
  if (tls12 && tls12_size <= s.tls12.size()) {
    SPY_LOG(key(), SPY_MINOR, "%s(): allocated buffer size=%d too short, required=%d ", fn,
            static_cast<int>(tls12_size), static_cast<int>(s.tls12.size() + 1));
    return RV_BUFFER_TOO_SMALL;
  }
  if (tls13 && tls13_size <= s.tls13.size()) {
    SPY_LOG(key(), SPY_MINOR, "%s(): allocated buffer size=%d (tlsv3) too short, required=%d ", fn,
            static_cast<int>(tls13_size), static_cast<int>(s.tls13.size() + 1));
    return RV_BUFFER_TOO_SMALL;
  }
  if (tls12) memcpy(tls12, s.tls12.c_str(), s.tls12.size() + 1);
  if (tls13) memcpy(tls13, s.tls13.c_str(), s.tls13.size() + 1);
  SPY_LOG(key(), SPY_INFO, "%s(): return strlentlsv1_2=%d, strlentlsv1_3=%d", fn,
          static_cast<int>(s.tls12.size()), static_cast<int>(s.tls13.size()));
  return RV_OK;
}

CnfRetValue qcnf_set_cipher_suites_list(int level, const QcnfCipherSuites_t* cs,
                                        XqId_t originator) {
  static const char fn[] = "qcnf_set_cipher_suites_list";
  SPY_LOG(key(), SPY_FUNC, "%s()", fn);
  if (!level_valid(level)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid level (%d) ", fn, level);
    return RV_NOT_FOUND;
  }
  // With use_default set the string may be missing; without it there would be nothing to store.
  if (cs == nullptr || (!cs->use_default && cs->cipher_string == nullptr)) {
    SPY_LOG(key(), SPY_MINOR, "%s(): default=no and cipher_string == null ", fn);
    return RV_NOT_FOUND;
  }
  QcnfLock lock;
  // A string that comes along with use_default is checked as well, though it is not stored, so a
  // bad one makes the request for defaults fail.
  if (cs->cipher_string) {
    if (CnfRetValue rv = check_cipher_suites_list(cs->cipher_string); rv != RV_OK) return rv;
  }
  SPY_LOG(key(), SPY_FUNC, "%s()", "set_cipher_suites_list");
  LevelSuites& cur = g_levels[level];
  if (cs->use_default) {
    if (cur.use_default) {
      SPY_LOG(key(), SPY_NORMAL, "%s() no change (use default) ", "set_cipher_suites_list");
      return RV_NO_CHANGE;
    }
    cur = defaults_of(level);
  } else {
    LevelSuites next = split(cs->cipher_string);
    // The split lists are compared, not the texts, so "A13:B12" and "B12:A13" are equal when the
    // names differ in version; a new order within one version is a change. A list that matches the
    // defaults name for name is still a change while the level is on defaults, because the flag
    // flips.
    if (!cur.use_default && next.tls12 == cur.tls12 && next.tls13 == cur.tls13) {
      SPY_LOG(key(), SPY_NORMAL, "%s() no change (cipher_string) ", "set_cipher_suites_list");
      return RV_NO_CHANGE;
    }
    cur = std::move(next);
  }
  SPY_LOG(key(), SPY_NORMAL, "changed cipher suite list ");
  // Only flag and count travel; a pointer would lead into the caller's buffer, which need not
  // outlive this call.
  QcnfCipherSuites_t sent{cur.use_default, cur.cnt, nullptr};
  QCNF_NOTIFY(NH_MODIFIED, originator, QCNF_CIPHER_SUITES_PARAMS, 1u << level, 0, 0, 0, 0, &sent,
              sizeof sent);
  // Other levels are only stored: no endpoint uses them until the level becomes the current one.
  if (level == qcnf_get_security_level()) {
    SPY_LOG(key(), SPY_MINOR,
            "request cvn connection ssl reset due to changed cipher suites for active security "
            "level '%s'",
            libvane_cnf_security_level_str(level));
    qcnf_int_update_cvn_connection_ssl_restart();
  }
  qcnf_mark_changed();
  return RV_OK;
}

// The lists are copied under the lock and applied after it is released, so the store is not held
// up by the TLS library and both lists come from the same moment.
int qcnf_tls_apply_cipher_suites(SSL_CTX* ctx) {
  std::string tls12, tls13;
  {
    QcnfLock lock;
    const LevelSuites& s = g_levels[qcnf_get_security_level()];
    tls12 = s.tls12;
    tls13 = s.tls13;
  }
  return libvane_tls_apply_cipher_suites(ctx, tls12.c_str(), tls13.c_str());
}

void qcnf_cs_write_block(QcnfFileWriter& w) {
  bool any = false;
  for (int level = 0; level < QCNF_CIPHER_LEVELS; ++level) {
    const LevelSuites& s = g_levels[level];
    // A level on defaults gets no line, so on loading it keeps what the initialisation gave it.
    // With all levels on defaults the whole block, header included, is left out.
    if (s.use_default) continue;
    if (!any) w.header("    |cnt|ciphersuites12|ciphersuites13\r\n");
    any = true;
    // Level 1 with two TLS 1.2 names and one TLS 1.3 name becomes "CSME|  3|A:B|C".
    w.put("%s%3d|%s|%s\r\n", kTags[level], s.cnt, s.tls12.c_str(), s.tls13.c_str());
  }
  if (any) w.end_block();
}

// Returns 0 for a line with none of the three tags, so that it can be offered to another parser,
// and 1 once the line is taken.
int qcnf_cs_parse_line(char* line, QcnfFileReader&) {
  int level = -1;
  for (int l = 0; l < QCNF_CIPHER_LEVELS; ++l)
    if (strncmp(line, kTags[l], 5) == 0) level = l;
  if (level < 0) return 0;
  LevelSuites s;
  s.use_default = 0;
  // atoi skips the blanks that pad the count and stops at the bar: "  3|A:B|C" gives 3.
  s.cnt = atoi(line + 5);
  // The lists are read up to their "|"; a line without them leaves them empty.
  const char* bar = strchr(line + 5, '|');
  auto field = [](const char* start) {
    std::string f(start, strcspn(start, "|"));
    while (!f.empty() && f.back() == ' ') f.pop_back();
    return f;
  };
  // In "CSME|  3|A:B|C" the first bar behind the tag ends the count, so "A:B" follows it; the next
  // bar starts "C". An empty field gives an empty list.
  if (bar) {
    s.tls12 = field(bar + 1);
    const char* bar2 = strchr(bar + 1, '|');
    if (bar2) s.tls13 = field(bar2 + 1);
  }
  QcnfLock lock;
  // Loading replaces the level silently: unlike the setter it sends no notification and does not
  // mark the configuration as changed.
  g_levels[level] = std::move(s);
  return 1;
}

int qcnf_cs_cmd(int argc, char** argv) {
  QCNF_CON("tls cipher suites");
  QCNF_CON("------------------");
  QCNF_CON(" ");
  // "def" and "supp" list the library's tables; any other word, or none, lists the three levels as
  // they are set now.
  const char* word = argc >= 2 ? argv[1] : "";
  if (strcmp(word, "def") == 0) {
    const libvane_default_cipher_suite_t* rows = libvane_cnf_get_default_ciphers_list();
    const int n = libvane_cnf_get_default_cipher_suites_cnt();
    QCNF_CON("nb. of default cipher suites = %2d", n);
    QCNF_CON(" ");
    QCNF_CON("       hex code  | %-*s | %-*s ", 30, "name", 8, "level");
    QCNF_CON("  ==========================================================");
    // The suite's number is shown as its two bytes, high byte first: 0x1301 appears as 0x13,0x01.
    for (int i = 0; i < n; ++i)
      QCNF_CON("  [%02d] 0x%02x,0x%02x | %-*s | %-*s ", i, rows[i].id >> 8, rows[i].id & 0xFF, 30,
               rows[i].name, 8,
               libvane_cnf_security_level_str(static_cast<int>(rows[i].security_level)));
  } else if (strcmp(word, "supp") == 0) {
    const libvane_cipher_suite_t* rows = nullptr;
    const int n = libvane_cnf_get_supported_cipher_suites_list(&rows);
    QCNF_CON("nb. of supported cipher suites = %2d", n);
    QCNF_CON(" ");
    QCNF_CON("       hex code  | %-*s ", 30, "name");
    QCNF_CON("  ==================================================");
    for (int i = 0; i < n; ++i)
      QCNF_CON("  [%02d] 0x%02x,0x%02x | %-*s ", i, rows[i].id >> 8, rows[i].id & 0xFF, 30,
               rows[i].name);
  } else {
    for (int level = 0; level < QCNF_CIPHER_LEVELS; ++level) {
      const LevelSuites& s = g_levels[level];
      QCNF_CON("tls cipher suite %s:", libvane_cnf_security_level_str(level));
      QCNF_CON("------------------------");
      QCNF_CON("  default = %s", s.use_default ? "yes" : "no");
      QCNF_CON("  cnt = %d", s.cnt);
      QCNF_CON("  cipher string tls1_2:");
      print_names(s.tls12);
      QCNF_CON("  cipher string tls1_3:");
      print_names(s.tls13);
      QCNF_CON(" ");
    }
  }
  QCNF_CON(" ");
  return 0;
}
