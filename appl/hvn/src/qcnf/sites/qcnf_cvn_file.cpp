// The VC block of the configuration file and the console listings "vc", "vcs", "vhs".
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "qcnf_bf.h"
#include "qcnf_cvn.h"
#include "qcnf_file.h"
#include "qcnf_sites_int.h"
#include "value_texts.h"

using qcnf_sites::Columns;
using qcnf_sites::con_rule;

namespace {

// Two digits for each of the 64 password bytes before the terminator: 2 * 65 - 2 = 128. A buffer
// for the column needs one byte more, and the block's header line repeats the 128 as a literal.
constexpr int kPasswordDigits = 2 * static_cast<int>(sizeof(QcnfCvnConnect_t::password)) - 2;

char mark(uint32_t word, uint32_t bit, char set, char clear) { return (word & bit) ? set : clear; }

const char* severity_name(int32_t s) { return libvane_cnf_health_state_str(s); }

void print_head() {
  QCNF_CON("cvn connectivity configuration");
  QCNF_CON(" ");
  QCNF_CON("number configured cvn connections : %d", qcnf_get_num_cvn_connect());
  QCNF_CON(" ");
}

// Walks the slots in ascending id and reads the records in place through cvn_connect_slot, so
// "qcnfs" must be held for the whole listing.
void list_vc() {
  static const char* const kLegend[] = {
      "  id   : cvn connection id",
      "  e    : connection enabled",
      "  p    : hvn provisioning enabled",
      "  1    : cvn 1 connected",
      "  2    : cvn 2 connected",
      "  s    : events subscribed",
      "  r    : ssl restart needed",
      "  t    : platform type is PC",
      "  hs   : health state",
  };
  for (const char* l : kLegend) QCNF_CON("%s", l);
  // The table shows a health state only by the first letter of its name, so the legend spells out
  // all four names.
  for (int s = QCNF_CVN_HEALTH_CLEAR; s <= QCNF_CVN_HEALTH_ERROR; ++s)
    QCNF_CON("           %s", severity_name(s));
  QCNF_CON(" ");
  char head[300];
  // The widths 12, 10, 16, 43 and 43 appear again in the row format below; change both together or
  // the columns no longer line up.
  snprintf(head, sizeof head, " id  | %-*s | e p 1 2 s r t | hs | %-*s | %-*s | %-*s | %-*s ", 12,
           "cloud id", 10, "name", 16, "description", 43, "domain 1", 43, "domain 2");
  QCNF_CON("%s", head);
  con_rule(head);
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    const QcnfCvnConnect_t* c = cvn_connect_slot(id);
    if (!c) continue;
    const uint32_t f = c->flags;
    // printf pads by bytes while the limits of name and description count characters (10
    // characters in up to 20 bytes), so the width is worked out for each text. No precision is
    // given: a domain of 60 characters is printed whole and pushes the rest of its row to the
    // right.
    QCNF_CON(" %03d | %*s | %c %c %c %c %c %c %c | %c  | %*s | %*s | %*s | %*s ", c->id,
             qcnf_util_column_width(c->cloudid, 12), c->cloudid,
             mark(f, QCNF_CVN_ENABLED, 'X', '-'), mark(f, QCNF_CVN_PROVISIONING, 'X', '-'),
             mark(f, QCNF_CVN_CONNECTED_1, 'X', '-'), mark(f, QCNF_CVN_CONNECTED_2, 'X', '-'),
             mark(f, QCNF_CVN_SUBSCRIBED, 'X', '-'), mark(f, QCNF_CVN_SSL_RESTART, 'X', '-'),
             mark(f, QCNF_CVN_PLATFORM_PC, 'X', '-'), severity_name(c->health)[0],
             qcnf_util_column_width(c->name, 10), c->name,
             qcnf_util_column_width(c->description, 16), c->description,
             qcnf_util_column_width(c->domain1, 43), c->domain1,
             qcnf_util_column_width(c->domain2, 43), c->domain2);
  }
}

void list_vcs() {
  static const char* const kLegend[] = {
      "id     : cvn connection id",
      "method : ssl client method",
      "vc     : validates certificates",
      "ve     : validates expires",
      "vh     : validates host name",
      "au     : allow unconfigured trusted certificates",
      "ic     : import certificates with first connection",
  };
  QCNF_CON("CVN connect ssl settings:");
  QCNF_CON(" ");
  for (const char* l : kLegend) QCNF_CON("%s", l);
  QCNF_CON(" ");
  const char* head = " id | method | vc | ve | vh | au | ic ";
  QCNF_CON("%s", head);
  con_rule(head);
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    const QcnfCvnConnect_t* c = cvn_connect_slot(id);
    if (!c) continue;
    const uint32_t f = c->sslflags;
    QCNF_CON(" %03d | %-6s | %c  | %c  | %c  | %c  | %c  ", c->id,
             qcnf_ssl_method_name(c->sslmethod), mark(f, QCNF_SSL_VALIDATE_CERTS, 'X', ' '),
             mark(f, QCNF_SSL_VALIDATE_EXPIRES, 'X', ' '),
             mark(f, QCNF_SSL_VALIDATE_HOST_NAME, 'X', ' '),
             mark(f, QCNF_SSL_ALLOW_UNCONFIGURED_TRUSTED, 'X', ' '),
             mark(f, QCNF_SSL_IMPORT_CERTS, 'X', ' '));
  }
}

// argv[0] is the sub-command itself and argv[1] an optional site id. A missing argument or "all"
// lists every configured site.
void list_vhs(int argc, char** argv) {
  int only = 0;  // 0: every configured site
  if (argc >= 2 && strcmp(argv[1], "all") != 0) {
    // atoi gives 0 for text without a leading number, so "abc" and "0" both end as unknown
    // argument, while 501 is reported as out of range.
    only = atoi(argv[1]);
    if (only == 0) {
      QCNF_CON("command 'vhs': unknown argument");
      return;
    }
    if (only > QCNF_MAX_CVN_CONNECT) {
      QCNF_CON("command 'vhs': CVN_CON_ID(%03d) out of range", only);
      return;
    }
    if (cvn_connect_slot(only) == nullptr) {
      QCNF_CON("command 'vhs': CVN_CON_ID(%03d) does not exist", only);
      return;
    }
  }
  QCNF_CON("cvn health state details:");
  QCNF_CON(" ");
  const char* head = " id | health state ";
  QCNF_CON("%s", head);
  con_rule(head);
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    if (only != 0 && id != only) continue;
    const QcnfCvnConnect_t* c = cvn_connect_slot(id);
    if (!c) continue;
    QCNF_CON(" %03d | %s", c->id, severity_name(c->health));
    QcnfCvnHealthState_t hs;
    // hs is not initialised and may be read only after the call returned RV_OK. Sites that are
    // clear or idle get their summary row without details.
    if ((c->health == QCNF_CVN_HEALTH_WARNING || c->health == QCNF_CVN_HEALTH_ERROR) &&
        qcnf_get_cvn_connect_health_state(id, &hs) == RV_OK) {
      for (int e = 0; e < QCNF_CVN_HEALTH_ENTITIES; ++e) {
        const QcnfCvnHealthEntry_t& d = hs.entity[e];
        // Only clear entities are skipped, so a site in warning can also list details that are
        // merely idle.
        if (d.severity == 0) continue;
        const char* entity = libvane_cnf_health_entity_str(e, 1);
        QCNF_CON("     |   %-*s : %-*s  [%02d] %-*s", 26, entity ? entity : "???", 7,
                 severity_name(static_cast<int32_t>(d.severity)), d.reason, 100,
                 libvane_cnf_health_reason_str(d.reason));
      }
    }
    QCNF_CON("     |");
  }
  QCNF_CON(" ");
}

}  // namespace

// Writes the columns in the order in which parse_vc_line reads them; a column added or moved here
// must change there too. With no site configured, neither header nor block end is written.
void write_vc_block(QcnfFileWriter& w) {
  if (qcnf_get_num_cvn_connect() == 0) return;
  // A negative width passed for "%*s" means left-justified, so -60 pads just as "%-60s" does in
  // the rows.
  w.header("  |id |flags   |%-*s|%-*s|%*s|%*s|%-*s|%-*s|%-*s|s|sslflags\r\n", 10, "name", 16,
           "description", -60, "domain1", -60, "domain2", 32, "user", 128, "password", 12,
           "cloudid");
  for (int id = 1; id <= QCNF_MAX_CVN_CONNECT; ++id) {
    const QcnfCvnConnect_t* c = cvn_connect_slot(id);
    if (!c) continue;
    // The mask drops the live state: an enabled site connected through domain1, 0x80000001, is
    // written as 00000001.
    w.put("VC|%3d|%08x", c->id, c->flags & QCNF_CVN_FILE_FLAGS);
    w.text(c->name, 10);
    w.text(c->description, 16);
    w.put("|%-60s|%-60s", c->domain1, c->domain2);
    w.text(c->user, 32);
    // An empty password is not enciphered. pw stays "" and the column becomes 128 blanks, which
    // the parser recognises by the first one.
    char pw[kPasswordDigits + 1] = "";
    if (c->password[0] != '\0')
      qcnf_util_encrypt_field(nullptr, 0, c->password, sizeof c->password, pw);
    // The method takes exactly one character, so TLS1.2 (3) is written as '3'.
    w.put("|%-*s|%-12s|%c|%08x\r\n", kPasswordDigits, pw, c->cloudid,
          static_cast<char>('0' + c->sslmethod), c->sslflags & QCNF_SSL_FILE_FLAGS);
  }
  w.end_block();
}

// Returns 0 for a line of another block and 1 once the site is loaded; a rejected line returns
// what the reader's drop calls give. Everything is collected in the local record first, so a
// rejected line leaves the table untouched.
int parse_vc_line(char* line, QcnfFileReader& r) {
  if (strncmp(line, "VC|", 3) != 0) return 0;
  QcnfCvnConnect_t c{};
  Columns col(line + 3);
  uint32_t id = 0;
  char pw[kPasswordDigits + 1], method[8];
  if (!col.uint(1, QCNF_MAX_CVN_CONNECT, &id)) return r.drop("VC", "id not within 1..500");
  if (!col.hex(8, &c.flags)) return r.drop("VC", "flags not hexadecimal");
  // The chain stops at the first column that fails, and the columns after it are not read.
  bool complete = col.text(c.name, sizeof c.name) &&
                  col.text(c.description, sizeof c.description) &&
                  col.raw(c.domain1, sizeof c.domain1) && col.raw(c.domain2, sizeof c.domain2) &&
                  col.text(c.user, sizeof c.user);
  // A password column that starts with a blank is an empty password.
  const bool empty_pw = complete && col.peek() && col.peek()[0] == ' ';
  // The look at the password's first character has to come before this read takes the column.
  complete = complete && col.raw(pw, sizeof pw) && col.raw(c.cloudid, sizeof c.cloudid) &&
             col.raw(method, sizeof method);
  if (!complete) return r.drop("VC", "columns missing");
  // The method is one character of the table; anything else is a damaged line.
  if (strlen(method) != 1 || method[0] < '0' + QCNF_SSL_METHOD_AUTO ||
      method[0] > '0' + QCNF_SSL_METHOD_TLS1_3)
    return r.drop("VC", "ssl client method not within the table");
  if (!col.hex(8, &c.sslflags)) return r.drop("VC", "ssl flags not hexadecimal");
  // The first line with an id wins. qcnf_cvn_load does not check, so without this test a later
  // line would replace the site already loaded.
  if (cvn_connect_slot(static_cast<int>(id)) != nullptr) return r.drop_duplicate("VC", id);
  c.id = static_cast<int32_t>(id);
  // Masked again on reading, so a file that contains 80000001 cannot make a site start as
  // connected.
  c.flags &= QCNF_CVN_FILE_FLAGS;
  c.sslflags &= QCNF_SSL_FILE_FLAGS;
  c.sslmethod = method[0] - '0';
  // When skipped, the password stays empty from the zeroed record.
  if (!empty_pw && pw[0] != '\0')
    qcnf_util_decrypt_field(nullptr, 0, pw, c.password, sizeof c.password);
  qcnf_cvn_load(c);
  return 1;
}

// argv[0] selects the listing, so argc must be at least 1; any name other than "vc" and "vcs" runs
// the health listing.
int qcnf_cvn_cmd(int argc, char** argv) {
  print_head();
  // With no sites the command ends after the count, before an argument of "vhs" is looked at.
  if (qcnf_get_num_cvn_connect() == 0) return 0;
  if (strcmp(argv[0], "vc") == 0)
    list_vc();
  else if (strcmp(argv[0], "vcs") == 0)
    list_vcs();
  else
    list_vhs(argc, argv);
  return 0;
}
