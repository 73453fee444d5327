// Store utilities: IPEI forms, number checks, SARI forms, time stamps, field checks and
// the column helpers of the configuration file.
#include "qcnf_util.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "spy.h"
#include "utf8.h"

namespace {

int key() { return qcnf_get_log_module(); }
// Callbacks through which the number check asks who holds a number. Each may be null, which counts
// as nobody holding it.
QcnfNumberOwners g_owners{};
// Replaces the system clock for all stamps made here; null goes back to time().
uint32_t (*g_now)() = nullptr;

uint32_t now_seconds() { return g_now ? g_now() : static_cast<uint32_t>(time(nullptr)); }

CnfRetValue ipei_fail(CnfRetValue rv, const char* name) {
  SPY_LOG(key(), SPY_MINOR, "%s() returns %s", "cnf_ipei_2_hex", name);
  return rv;
}

}  // namespace

// ---- IPEI ----
char* qcnf_util_ipei_to_text(char* out, const uint8_t ipei[5]) {
  // The last 36 of the 40 bits count: 16 bits emc, then 20 bits psn. The bytes 01 23 45 67 89 give
  // emc 0x1234 (4660) and psn 0x56789 (354185). The top half of the first byte is cut off by the
  // mask below.
  unsigned emc = (unsigned{ipei[0]} << 12) | (unsigned{ipei[1]} << 4) | (ipei[2] >> 4);
  unsigned long psn =
      ((ipei[2] & 0x0Fu) << 16) | (static_cast<unsigned long>(ipei[3]) << 8) | ipei[4];
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07lu", emc & 0xFFFFu, psn & 0xFFFFFul);
  unsigned sum = 0;
  // Check character: the digits weighted 1 to 12, summed modulo 11, with 10 written as '*'. For
  // 04660 0354185 the sum is 305, the remainder 8, and the text becomes "04660 0354185 8".
  for (int i = 0; i < 12; ++i) sum += static_cast<unsigned>(digits[i] - '0') * (i + 1);
  sum %= 11;
  snprintf(out, QCNF_IPEI_TEXT_SIZE, "%.5s %.7s %c", digits, digits + 5,
           sum == 10 ? '*' : static_cast<char>('0' + sum));
  return out;
}

// The reverse of qcnf_util_ipei_to_text. Blanks may stand anywhere between the digits or be
// missing altogether, and out is written only once every check has passed.
CnfRetValue cnf_ipei_2_hex(const char* text, uint8_t out[5]) {
  if (!text) return ipei_fail(RV_PP_DEV_IPEI_TOO_SHORT, "RV_PP_DEV_IPEI_TOO_SHORT");
  char digits[13];
  int n = 0;
  const char* p = text;
  for (; *p && n < 12; ++p)
    if (*p != ' ') digits[n++] = *p;
  if (n < 12) return ipei_fail(RV_PP_DEV_IPEI_TOO_SHORT, "RV_PP_DEV_IPEI_TOO_SHORT");
  digits[12] = '\0';
  for (int i = 0; i < 12; ++i)
    if (!isdigit(static_cast<unsigned char>(digits[i])))
      return ipei_fail(RV_PP_DEV_IPEI_INVALID_FORMAT,
                       "RV_PP_DEV_IPEI_INVALID_FORMAT (sscanf failed)");
  unsigned sum = 0;
  for (int i = 0; i < 12; ++i) sum += static_cast<unsigned>(digits[i] - '0') * (i + 1);
  sum %= 11;
  while (*p == ' ') ++p;
  char want = sum == 10 ? '*' : static_cast<char>('0' + sum);
  // A text that ends after its 12 digits has '\0' here and so fails as a wrong checksum, not as
  // too short.
  if (*p != want) return ipei_fail(RV_PP_DEV_IPEI_WRONG_CHECKSUM, "RV_PP_DEV_IPEI_WRONG_CHECKSUM");
  unsigned emc = 0;
  unsigned long psn = 0;
  if (sscanf(digits, "%5u%7lu", &emc, &psn) != 2)
    return ipei_fail(RV_PP_DEV_IPEI_INVALID_FORMAT,
                     "RV_PP_DEV_IPEI_INVALID_FORMAT (sscanf failed)");
  // Decimal digits can hold more than the bit fields: five reach 99999 where 16 bits end at 65535,
  // seven reach 9999999 where 20 bits end at 1048575. A correct checksum does not rule this out.
  if (emc > 0xFFFF || psn > 0xFFFFF) {
    SPY_LOG(key(), SPY_MINOR,
            "%s() returns RV_PP_DEV_IPEI_INVALID_FORMAT (IPEI_E: 0x%x IPEI_P: 0x%lx)",
            "cnf_ipei_2_hex", emc, psn);
    return RV_PP_DEV_IPEI_INVALID_FORMAT;
  }
  out[0] = static_cast<uint8_t>(emc >> 12);
  out[1] = static_cast<uint8_t>(emc >> 4);
  out[2] = static_cast<uint8_t>(((emc & 0xF) << 4) | (psn >> 16));
  out[3] = static_cast<uint8_t>(psn >> 8);
  out[4] = static_cast<uint8_t>(psn);
  return RV_OK;
}

// ---- numbers ----
void qcnf_util_set_number_owners(const QcnfNumberOwners& owners) { g_owners = owners; }
QcnfNumberOwners qcnf_util_get_number_owners() { return g_owners; }

// The mode bits combine, and the first check that fails decides the result. A negative max_chars
// means no length limit; otherwise characters are counted, not bytes.
CnfRetValue qcnf_util_check_number(const char* number, uint32_t mode, int max_chars) {
  SPY_LOG(key(), SPY_INFO, "%s()", "qcnf_util_check_number");
  if (!number || !*number) {
    if (mode & QCNF_NUM_MANDATORY) {
      SPY_LOG(key(), SPY_MINOR, "mandatory number not set");
      return RV_NUMBER_INVALID;
    }
    return RV_OK;  // an absent optional number collides with nothing
  }
  if (max_chars >= 0 && qcnf_util_utf8_len(number) > static_cast<size_t>(max_chars)) {
    SPY_LOG(key(), SPY_MINOR, "number '%.*s' too long", max_chars, number);
    return RV_NUMBER_INVALID;
  }
  if (mode & QCNF_NUM_EXACT) {
    // A number that merely begins with the feature access number is taken too: with "70" set, both
    // "70" and "7012" are refused.
    const char* fan = g_owners.feature_access_number ? g_owners.feature_access_number() : "";
    bool used = (g_owners.user_has_number && g_owners.user_has_number(number)) ||
                (fan && *fan && strncmp(number, fan, strlen(fan)) == 0) ||
                (g_owners.room_with_number && g_owners.room_with_number(number, 0) >= 0);
    if (used) {
      SPY_LOG(key(), SPY_MINOR, "number '%s' already in use", number);
      return RV_NUMBER_IN_USE;
    }
  }
  // Here the owners are asked about numbers that the new one is a part of. Users and rooms both
  // answer with an id from 0, so only a negative value means none.
  if (mode & QCNF_NUM_PREFIX) {
    int32_t uid = g_owners.user_number_with_prefix ? g_owners.user_number_with_prefix(number) : -1;
    if (uid >= 0) {
      SPY_LOG(key(), SPY_MINOR, "number '%s' is part of number for UID(%05X)", number,
              static_cast<unsigned>(uid));
      return RV_NUMBER_IN_USE;
    }
    int room = g_owners.room_with_number ? g_owners.room_with_number(number, 1) : -1;
    if (room >= 0) {
      SPY_LOG(key(), SPY_MINOR, "number '%s' is part of number for Conference Room %d", number,
              room);
      return RV_NUMBER_IN_USE;
    }
  }
  return RV_OK;
}

// ---- conference server ----
CnfRetValue check_conf_server(char mode, const char* uri, char* err, size_t err_size) {
  // 0 is itself a valid mode, so the table is searched by its size and not as a string.
  static const unsigned char kModes[] = {0, 50, 53, 57, 62};
  unsigned char m = static_cast<unsigned char>(mode);
  if (!memchr(kModes, m, sizeof kModes)) {
    snprintf(err, err_size, "conference server mode 'x%02x' is invalid", m);
    return RV_PP_USR_CONF_SERVER_MODE_INVALID;
  }
  // The other modes may come without a uri, but one that is given has its length checked below in
  // every mode. err is written only on failure.
  if ((m == 50 || m == 53) && (!uri || !*uri)) {
    snprintf(err, err_size, "conference server mode selected, requires uri to be set");
    return RV_PP_USR_CONF_SERVER_URI_NOT_SET;
  }
  if (uri && qcnf_util_utf8_len(uri) > 512) {
    snprintf(err, err_size, "conference server uri too long");
    return RV_PP_USR_CONF_SERVER_URI_TOO_LONG;
  }
  return RV_OK;
}

// ---- time stamps ----
void qcnf_util_set_time_source(uint32_t (*now)()) { g_now = now; }
uint32_t qcnf_util_now() { return now_seconds(); }

int qcnf_util_update_time_stamp(uint32_t* request, uint32_t* stored, int flag,
                                QcnfTimeStampMode mode) {
  if (mode == QCNF_TS_IF_CHANGED && !flag) return 0;
  if (mode == QCNF_TS_IF_CHANGED || mode == QCNF_TS_ALWAYS) {
    // Stamps are signed 32-bit seconds. A new one is the larger of now and the old one
    // + 1: several changes within a second, or a clock set back, never reuse a stamp
    // or go backwards (the last second of 2038 is kept).
    const int64_t old = static_cast<int32_t>(*stored);
    // Worked out in 64 bits, because old + 1 would overflow a signed 32-bit value once the stamp
    // has reached INT32_MAX.
    int64_t next = std::max<int64_t>(static_cast<int64_t>(now_seconds()), old + 1);
    if (next > INT32_MAX) next = INT32_MAX;
    *stored = static_cast<uint32_t>(next);
    *request = static_cast<uint32_t>(next);
    return 1;
  }
  // The caller's stamp is taken over as it is, even when it is older than the stored one; an equal
  // one reports no change.
  if (mode == QCNF_TS_CALLER && *request != *stored) {
    *stored = *request;
    return 1;
  }
  return 0;
}

// ---- SARI ----
char* qcnf_util_sari_to_hex(char out[11], const uint8_t sari[5]) {
  // A first byte of 0 alone marks the SARI as not set, whatever the other four bytes hold.
  if (sari[0] == 0) {
    out[0] = '\0';
    return out;
  }
  snprintf(out, 11, "%02X%02X%02X%02X%02X", sari[0], sari[1], sari[2], sari[3], sari[4]);
  return out;
}

int qcnf_util_hex_to_sari(const char* text, uint8_t out[5]) {
  if (!text || strlen(text) != 10) return 0;
  // Tested before sscanf, which would also accept blanks or a sign within the two characters. A
  // malformed text therefore leaves out untouched.
  for (int i = 0; i < 10; ++i)
    if (!isxdigit(static_cast<unsigned char>(text[i]))) return 0;
  for (int i = 0; i < 5; ++i) {
    unsigned v = 0;
    if (sscanf(text + 2 * i, "%2X", &v) != 1) return 0;
    out[i] = static_cast<uint8_t>(v);
  }
  return 1;
}

// ---- single fields ----
int qcnf_util_port_allowed(uint16_t port) { return port == 0 || port >= 1024; }

// Copies one bit of request into stored and returns change_bit if that altered it, else 0, so that
// a caller can gather the results of several flags. The "yes" or "no" text is appended at the
// cursor only on a change.
uint32_t qcnf_util_update_flag(uint32_t* stored, uint32_t request, uint32_t bit,
                               uint32_t change_bit, const char* fmt, char** cursor,
                               const char* end) {
  if ((*stored & bit) == (request & bit)) return 0;
  *stored = (*stored & ~bit) | (request & bit);
  if (cursor && *cursor && fmt && end > *cursor) {
    int n =
        snprintf(*cursor, static_cast<size_t>(end - *cursor), fmt, (request & bit) ? "yes" : "no");
    // snprintf returns the full length even when it cuts the text. With 10 bytes left and a text
    // of 14 the cursor moves by 9, onto the terminating null, and so stays below end.
    if (n > 0) *cursor += n < end - *cursor ? n : end - *cursor - 1;
  }
  return change_bit;
}

int qcnf_util_check_host(const char* text, size_t size) {
  if (!text) return 0;
  size_t len = strlen(text);
  // size is that of the buffer the name must fit into with its null: 16 allows 15 characters.
  if (len < 1 || len + 1 > size) return 0;
  bool has_colon = strchr(text, ':') != nullptr;
  for (size_t i = 0; i < len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    bool sep = c == '.' || c == '-' || c == ':';
    if (!isalnum(c) && !sep) return 0;
    // A leading separator passes only in a text with a colon, as the IPv6 form "::1" needs.
    if (i == 0 && sep && !has_colon) return 0;
  }
  return 1;
}

int qcnf_util_is_ascii(const char* text) {
  for (const char* p = text; p && *p; ++p)
    if (static_cast<unsigned char>(*p) >= 0x80) return 0;
  return 1;
}

// Null and a length of 0 also return 0, so that result does not prove that a byte is set.
int qcnf_util_is_empty(const uint8_t* bytes, size_t len) {
  if (!bytes) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid input - array == NULL", "qcnf_util_is_empty");
    return 0;
  }
  if (len == 0) {
    SPY_LOG(key(), SPY_MINOR, "%s(): invalid input - len == 0", "qcnf_util_is_empty");
    return 0;
  }
  for (size_t i = 0; i < len; ++i)
    if (bytes[i]) return 0;
  return 1;
}

int qcnf_util_has_control(const char* text) {
  // The cast matters where char is signed: UTF-8 bytes from 0x80 up would be negative there and
  // count as control characters.
  for (const char* p = text; p && *p; ++p)
    if (static_cast<unsigned char>(*p) < 0x20) return 1;
  return 0;
}

int qcnf_util_has_trailing_blank(const char* text) {
  size_t n = text ? strlen(text) : 0;
  return n > 0 && text[n - 1] == ' ';
}

// The field readers below strip trailing blanks, so a value that ends in one would not come back
// from the file as it was stored.
int qcnf_util_column_safe(const char* text) {
  return !qcnf_util_has_control(text) && !qcnf_util_has_trailing_blank(text);
}

size_t qcnf_util_utf8_len(const char* text) {
  // Counted as sequences; a stray byte counts as one character, so the count always
  // covers the whole text (the UTF-8 helpers stop at an invalid sequence).
  size_t n = 0;
  const char* p = text;
  while (p && *p) {
    int len = guihlp_utf8_next(&p);
    if (len <= 0) ++p;
    ++n;
  }
  return n;
}

// ---- column helpers ----
int qcnf_util_column_width(const char* text, int width) {
  size_t bytes = text ? strlen(text) : 0;
  // printf pads by bytes, so the extra bytes of multibyte characters are added to the width; the
  // minus sign aligns left. Three characters in four bytes at width 10 give -11: four bytes and
  // seven blanks, ten characters in all.
  return -(width + static_cast<int>(bytes - qcnf_util_utf8_len(text)));
}

// bytes needs no terminator within len, but out must have room for len + 1.
int qcnf_util_print_fixed(size_t len, const uint8_t* bytes, char* out) {
  size_t n = 0;
  while (n < len && bytes[n]) {
    out[n] = static_cast<char>(bytes[n]);
    ++n;
  }
  out[n] = '\0';
  return static_cast<int>(n);
}

// Returns the number of escapes put in, not the length: "a|b" becomes "a^|b" and gives 1.
size_t qcnf_util_escape_field(const char* text, char* out, size_t n) {
  if (n == 0) return 0;
  size_t o = 0, escapes = 0;
  for (const char* p = text; p && *p; ++p) {
    bool esc = *p == '|' || *p == '^';
    // An escape and its character go in together or not at all. With n 3, "a|b" is cut to "a",
    // never to "a^", whose lone '^' would escape whatever follows it in the line.
    if (o + (esc ? 2 : 1) > n - 1) break;
    if (esc) {
      out[o++] = '^';
      ++escapes;
    }
    out[o++] = *p;
  }
  out[o] = '\0';
  return escapes;
}

namespace {
// Writes the null at out[o] at the latest, so o must be below the buffer's size; both callers stop
// at n - 1.
void strip_trailing_blanks(char* out, size_t o) {
  while (o > 0 && out[o - 1] == ' ') --o;
  out[o] = '\0';
}
}  // namespace

void qcnf_util_unescape_field(const char* start, const char** end, char* out, size_t n) {
  size_t o = 0;
  const char* p = start;
  while (*p && *p != '|') {
    // The character after '^' is taken literally, so an escaped '|' does not end the field. A '^'
    // at the very end of the text stands for itself.
    if (*p == '^' && p[1]) ++p;
    // What does not fit is dropped while the scan goes on, so that end still finds the field's
    // real delimiter.
    if (o + 1 < n) out[o++] = *p;
    ++p;
  }
  // Null tells the caller that the text ended with this field and no further column follows.
  if (end) *end = *p == '|' ? p : nullptr;
  if (n) strip_trailing_blanks(out, o);
}

// As above but without escapes: a '^' is copied as it stands and the first '|' ends the field.
void qcnf_util_copy_field(const char* start, char* out, size_t n) {
  size_t o = 0;
  for (const char* p = start; *p && *p != '|'; ++p)
    if (o + 1 < n) out[o++] = *p;
  if (n) strip_trailing_blanks(out, o);
}

bool qcnf_util_blanks(const char* p, size_t n) {
  // Compared a run at a time: the widest columns are hundreds of blanks.
  static const char kBlanks[256] = {
#define QCNF_B16 ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
      QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16
          QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16 QCNF_B16
#undef QCNF_B16
  };
  // 600 bytes are compared as 256, 256 and 88. All n bytes must be readable, and n 0 counts as
  // blank.
  for (size_t k; n > 0; p += k, n -= k) {
    k = n < sizeof kBlanks ? n : sizeof kBlanks;
    if (memcmp(p, kBlanks, k) != 0) return false;
  }
  return true;
}

namespace {
// Per byte of a word, its top bit set when the byte lies strictly between lo and hi (both
// below 128); bytes of 128 and above never count.
constexpr uint64_t kOnes = 0x0101010101010101ull;
// Both sums stay within 0 to 254 per byte, so nothing carries into a neighbour. For '5' (53)
// between 47 and 58 they are 185 - 53 = 132 and 53 + 80 = 133, both with the top bit set; for ':'
// (58) the first is 127 and the bit stays clear.
constexpr uint64_t between(uint64_t x, uint64_t lo, uint64_t hi) {
  return (kOnes * (127 + hi) - (x & kOnes * 127)) & ~x & ((x & kOnes * 127) + kOnes * (127 - lo)) &
         kOnes * 128;
}
bool hex_char(unsigned char c) {
  const unsigned char lower = c | 0x20;
  return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'f');
}
}  // namespace

size_t qcnf_util_hex_prefix(const char* p, size_t n) {
  // Eight at a time: digits and letters come mixed, a test per byte would branch at random.
  size_t i = 0;
  for (uint64_t x; i + 8 <= n; i += 8) {
    memcpy(&x, p + i, 8);
    // Setting 0x20 folds capitals onto small letters. A word with any other byte ends this loop,
    // and the loop below finds the exact place in it: "0123456789AG" passes 8 bytes here, 3 more
    // there, and gives 11.
    if ((between(x, '0' - 1, '9' + 1) | between(x | kOnes * 0x20, 'a' - 1, 'f' + 1)) != kOnes * 128)
      break;
  }
  while (i < n && hex_char(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Reads one column's number with blanks around it and returns where the column ends, at '|' or the
// null. " 42 |x" within 1 to 100 gives 42 and a pointer to the '|'. On failure out keeps its
// value.
const char* qcnf_util_parse_uint_at(const char* start, uint32_t min, uint32_t max, uint32_t* out) {
  const char* p = start;
  while (*p == ' ') ++p;
  uint64_t v = 0;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') {
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Tested at each digit, so v never exceeds 32 bits before the next step and the 64-bit product
    // cannot overflow, however long the digits run.
    if (v > max) return nullptr;
    ++p;
  }
  while (*p == ' ') ++p;
  // Refuses a column without digits, one with other text after the number, such as "12a", and a
  // value below min.
  if (p == digits || (*p != '\0' && *p != '|') || v < min) return nullptr;
  *out = static_cast<uint32_t>(v);
  return p;
}

int qcnf_util_parse_uint(const char* start, uint32_t min, uint32_t max, uint32_t* out) {
  return qcnf_util_parse_uint_at(start, min, max, out) != nullptr;
}
