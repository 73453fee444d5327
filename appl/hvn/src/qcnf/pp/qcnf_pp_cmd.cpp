// The "pp" console listings: one table row per listing (word, legend, columns, row
// printer); one header printer and two walkers (devices, users) serve them all.
#include "qcnf_pp_cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "qcnf_core.h"
#include "qcnf_pp.h"
#include "qcnf_pp_index.h"
#include "qcnf_pp_query.h"
#include "qcnf_sf.h"
#include "qcnf_util.h"
#include "spy.h"
#include "value_texts.h"

namespace {

// One console line: a level-7 line under the store's key.
[[gnu::format(printf, 1, 2)]] void con(const char* fmt, ...) {
  // Row text and legend lines reach this function as an argument of "%s" and not as the format, so
  // a percent sign in a stored name or number is printed and not interpreted.
  va_list ap;
  va_start(ap, fmt);
  spy_vlog(qcnf_get_log_module(), SPY_CONSOLE, fmt, ap);
  va_end(ap);
}

// A row line under construction.
class Row {
 public:
  // Appends one formatted cell and returns the row, so that cells can be chained. A cell is cut at
  // 255 bytes; anything that may be longer needs a larger buffer, as text() has.
  [[gnu::format(printf, 2, 3)]] Row& add(const char* fmt, ...) {
    char cell[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(cell, sizeof cell, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length the full text would have had, not what it stored. For n = 300
    // only 255 characters are in the buffer, so 255 are appended; for n = 10 it is 10. A negative
    // result (format error) adds nothing.
    if (n > 0) text_.append(cell, static_cast<size_t>(n) < sizeof cell ? n : sizeof cell - 1);
    return *this;
  }
  // A text padded to `chars` UTF-8 characters (a longer one is printed whole).
  Row& text(const char* t, int chars) {
    // The width given to printf counts bytes, so it has to be worked out for each text: "Jörg" has
    // 4 characters but 5 bytes in UTF-8, and filling 20 columns takes a field of 21 bytes. The
    // result is cut at 639 bytes.
    char cell[640];
    snprintf(cell, sizeof cell, "| %*s ", qcnf_util_column_width(t, chars), t);
    text_ += cell;
    return *this;
  }
  // The masked flag word converts to bool here, so a bit counts as set whatever its position in
  // the word.
  Row& flag(bool on) { return add("| %c ", on ? 'X' : '-'); }
  const std::string& str() const { return text_; }

 private:
  std::string text_;
};

char mark(bool on) { return on ? 'X' : '-'; }

// ---- device rows ----
void row_dev(const QcnfPpDev_t& d, Row& r) {
  // Holds 15 characters and the terminator, which is the width of the ipei column; a longer value
  // would be cut and not push the later cells out of line.
  char ipei[16];
  snprintf(ipei, sizeof ipei, "%s", d.ipei);
  // Console lines are log lines and reach the trace file: the authentication code is a
  // secret, so only whether one is set is shown.
  const char* ac = d.ac[0] ? "****" : "";
  // Only the states 1 and 3 have a letter of their own; every other value shows as '-'.
  const char s = d.subscr_state == 1 ? 'S' : d.subscr_state == 3 ? 'C' : '-';
  r.add(" %05X ", d.ppn).add("| %05X ", d.ppn_sec).add("| %05X ", d.uid);
  // Adding '0' turns the number into one character, so rel_type 2 prints as "2". This gives a
  // digit only for 0 to 9.
  r.add("| %c ", static_cast<char>(d.rel_type + '0')).add("| %02X ", d.modic_type);
  // A negative width means left-justified, so the IPEI fills 15 columns and the masked code 8, as
  // the column table of the "d" listing says.
  r.add("| %*s ", -15, ipei).add("| %*s ", -8, ac).add("| %c ", s);
  r.flag(d.flags & PP_ENCRYPTION).flag(d.flags & PP_CAP_MESSAGING);
  r.flag(d.flags & PP_CAP_ENHANCED_LOCATING).flag(d.flags & PP_DEV_AUTO_CREATE);
  r.add("| %-7s ", libvane_cnf_pp_type_str(d.hw_type));
  // The two blanks after the mark fill a column that is two wide, which flag() does not do.
  r.add("| %c  ", mark(d.flags & PP_CAP_ZCM_PROFILE));
  r.add("| %c  ", mark(d.flags & PP_DEV_ZCM_DATA_LOADED_CFG));
  r.flag(d.flags & PP_DEV_SUBSCRIBE_TO_PARI_ONLY);
}

// Prints eight hex digits, or eight blanks for an id that is all zero, so that the cells after it
// stay aligned. The bytes 00 00 00 01 print as 00000001.
void cvn_cell(Row& r, const uint8_t id[4]) {
  // The OR of the four bytes is zero only if each of them is zero.
  if ((id[0] | id[1] | id[2] | id[3]) == 0)
    r.add("| %-8s ", "");
  else
    r.add("| %02X%02X%02X%02X ", id[0], id[1], id[2], id[3]);
}

// Sixteen hex digits in byte order. Unlike cvn_cell, an id of zeros is printed as zeros.
void id8_cell(Row& r, const uint8_t b[8]) {
  r.add("| %02X%02X%02X%02X%02X%02X%02X%02X ", b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7]);
}

// The cells must follow the columns of the "dr" listing. An unexpected roaming state still fills
// its eight columns: a question mark and the number padded to seven, so 12 gives "?12" and five
// blanks.
void row_dev_roaming(const QcnfPpDev_t& d, Row& r) {
  r.add(" %05X ", d.ppn).add("| %05X ", d.ppn_sec);
  r.flag(d.flags & PP_DEV_SUBSCRIBE_TO_PARI_ONLY);
  cvn_cell(r, d.cvn_id);
  cvn_cell(r, d.cvn_id_ack);
  // Only 0..3 are stored; anything else shows its number.
  if (d.roaming_state >= CNF_PP_DEV_ROAMING_IDLE && d.roaming_state <= CNF_PP_DEV_ROAMING_COMPLETE)
    r.add("| %-8s ", qcnf_pp_roaming_state_name(d.roaming_state));
  else
    r.add("| ?%-7d ", d.roaming_state);
  id8_cell(r, d.fixed_id);
  id8_cell(r, d.subscr_id);
}

// The order of the stamps in the list is the order of the columns ts, tsad, tssu, tsro, tsre. Ten
// places hold the largest 32-bit value, 2147483647.
void row_dev_time(const QcnfPpDev_t& d, Row& r) {
  r.add(" %05X ", d.ppn).add("| %05X ", d.ppn_sec);
  for (int32_t ts : {d.ts, d.ts_admin, d.ts_subscr, d.ts_roaming, d.ts_relation})
    r.add("| %10ld ", static_cast<long>(ts));
}

// ---- user rows ----
void row_usr(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid).add("| %05X ", u.uid_sec);
  r.add("| %05X ", static_cast<unsigned>(u.ppn)).add("| %05X ", static_cast<unsigned>(u.ppn_old));
  r.add("| %c ", static_cast<char>(u.rel_type + '0'));
  r.text(u.name, 20).text(u.number, 31);
  r.add("| %3u ", static_cast<unsigned>(u.hold_ring_back));
  r.add("|  %c  ", u.call_waiting_off ? 'X' : '-');
  // The order must match the letters "e m d D a l t v f c p A h L" in the column label of the "u"
  // listing. The 14 marks with a blank after each give 28 characters, which is the column width 27
  // and the closing blank.
  static const uint32_t kBits[] = {PP_USR_EXTERNAL_USER_DATA,    PP_USR_ALLOW_MESSAGE_SEND,
                                   PP_USR_ALLOW_DIRECTORY_SEND,  PP_USR_ALLOW_DIRECTORY_RECEIVE,
                                   PP_USR_ALLOW_LOCALIZATION,    PP_USR_LOCATABLE,
                                   PP_USR_LIVE_TRACKING,         PP_USR_VIP,
                                   PP_USR_ZCM_DATA_FILE_EXISTS,  PP_USR_ZCM_DATA_LOADED_CFG,
                                   PP_USR_HVN_PERMANENT,         PP_USR_AUTO_LOGOUT_ON_CHARGING,
                                   PP_USR_HOT_DESKING_SUPPORTED, PP_USR_AUTHENTICATE_LOGOUT};
  r.add("| ");
  for (uint32_t bit : kBits) r.add("%c ", mark(u.flags & bit));
  // One digit and three blanks: the column is three wide and each cell ends with a blank. As with
  // rel_type, only 0 to 9 give a digit.
  r.add("| %c   ", static_cast<char>(u.monitoring_mode + '0'));
  r.add("| %2d ", u.zcm_profile_id);
  r.add("| %-*s ", 8, libvane_cnf_language_str(u.language));
}

void row_usr_key_lock(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid).add("| %c      ", u.key_lock_enable ? 'X' : ' ');
  r.add("| %4d ", u.key_lock_time);
}

void row_usr_sip(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid);
  // The four settings are printed in the order of the columns ica, icm, icw, icb; changing one
  // list means changing the other.
  for (int32_t v : {u.icom_auto_answer, u.icom_mic_mute, u.icom_warning_tone, u.icom_barge_in})
    r.add("| %-*s ", 3, libvane_cnf_glo_off_on_str(v));
  r.add("| %5u ", static_cast<unsigned>(u.conf_port));
  r.add("| %5u ", static_cast<unsigned>(u.fixed_sip_port));
}

void row_usr_numbers(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid).text(u.sos_number, 31).text(u.man_down_number, 31);
  r.text(u.voice_mail_number, 31);
}

// Reached only for users with a forward mode other than 0, since the "cf" listing filters with
// usr_has_cf.
void row_usr_cf(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid).add("| %-16s ", libvane_cnf_call_forward_str(u.cf_mode));
  r.add("| %5d ", static_cast<int>(u.cf_time)).text(u.cf_dest, 31);
}

void row_usr_service(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid);
  r.add("| %c ", u.use_sip_user_name ? 'X' : ' ').add("| %c ", u.use_sip_auth ? 'X' : ' ');
  r.add("| %-*s ", 63, u.service_user_name).add("| %-*s ", 63, u.service_auth_name);
}

void row_usr_private(const QcnfPpUsr_t& u, Row& r) { r.add(" %05X ", u.uid).text(u.add_id, 64); }

void row_usr_time(const QcnfPpUsr_t& u, Row& r) {
  r.add(" %05X ", u.uid).add("| %05X ", u.uid_sec);
  // The last stamp, ts_roaming, belongs to the user's device link and stands under the label tsre,
  // time stamp relation.
  for (int32_t ts : {u.ts, u.ts_admin, u.ts_roaming}) r.add("| %10ld ", static_cast<long>(ts));
}

bool usr_has_cf(const QcnfPpUsr_t& u) { return u.cf_mode != 0; }

// ---- the listings ----
struct Column {
  const char* label;
  // Must equal the width the row printer gives this cell. Nothing ties the two together, so a
  // change in one place alone puts the header out of line with the rows.
  int width;
};

// One entry of the listing table. Either dev_row or usr_row is set, in agreement with `devices`;
// the chosen one is called without a null check.
struct Listing {
  const char* word;
  bool devices;                     // device walker, else user walker
  std::vector<const char*> legend;  // printed before the header, then a blank line
  std::vector<Column> columns;
  void (*dev_row)(const QcnfPpDev_t&, Row&);
  void (*usr_row)(const QcnfPpUsr_t&, Row&);
  // Null shows every user.
  bool (*shown)(const QcnfPpUsr_t&);  // users without a row still count
};

// The word is compared as a whole, so "d" and "dr" do not collide and the order of the entries
// does not matter. A new listing needs an entry here and a line in help(), which is a separate
// text.
const Listing kListings[] = {
    {"d",
     true,
     {"ppn   : device identifier", "ppn2  : secondary device identifier (CVN context)",
      "uid   : user identifier associated with that device",
      "r     : relation between user and device", "mt    : modic type (from cmi)",
      "ac    : authentication code", "s     : subscription state", "e     : encryption set",
      "m     : capability messaging set", "l     : capability enhanced locating set",
      "a     : auto create set", "hw    : hardware type", "zc    : capability zcm profile",
      "zl    : zcm default profile loaded", "p     : subscribe to pari only"},
     {{"ppn", 5},
      {"ppn2", 5},
      {"uid", 5},
      {"r", 1},
      {"mt", 2},
      {"ipei", 15},
      {"ac", 8},
      {"s", 1},
      {"e", 1},
      {"m", 1},
      {"l", 1},
      {"a", 1},
      {"hw", 7},
      {"zc", 2},
      {"zl", 2},
      {"p", 1}},
     row_dev,
     nullptr,
     nullptr},
    {"dr",
     true,
     {"ppn          : device identifier",
      "ppn2         : secondary device identifier (CVN context)",
      "s            : subscribe to pari only", "cvn          : cvn id",
      "cvn ack      : cvn id acknowledge", "fixid        : dect information element fixed id",
      "roaming      : roaming state", "fixid        : dect ie fixed id",
      "subscrppid   : dect ie subscribed pp id"},
     {{"ppn", 5},
      {"ppn2", 5},
      {"s", 1},
      {"cvn", 8},
      {"cvn ack", 8},
      {"roaming", 8},
      {"fixid", 16},
      {"subscrppid", 16}},
     row_dev_roaming,
     nullptr,
     nullptr},
    {"dt",
     true,
     {"ppn   : device identifier", "ppn2  : secondary device identifier (CVN context)",
      "ts    : time stamp", "tsad  : time stamp admin", "tssu  : time stamp subscription",
      "tsro  : time stamp roaming", "tsre  : time stamp relation"},
     {{"ppn", 5}, {"ppn2", 5}, {"ts", 10}, {"tsad", 10}, {"tssu", 10}, {"tsro", 10}, {"tsre", 10}},
     row_dev_time,
     nullptr,
     nullptr},
    {"u",
     false,
     {"uid   : user identifier",
      "uid2  : secondary user identifier (hvn context)",
      "ppn   : device identifier associated with that user",
      "ppnol : device identifier associated with that user before last logout",
      "r     : relation between user and device",
      "hrb   : hold ring back",
      "cwo   : call waiting off",
      "e     : read from external user data server",
      "m     : allowed to send messages",
      "d     : allowed to send vcards",
      "D     : allowed to receive vcards",
      "a     : allowed to use localization",
      "l     : locatable",
      "t     : live tracking",
      "v     : vip",
      "f     : configuration data file exists",
      "c     : configuration data loaded",
      "p     : permanent user",
      "A     : auto logout on charging",
      "h     : hot desking supported",
      "L     : authenticate logout",
      "mon   : monitoring",
      "zp    : zcm profile id",
      "la    : language"},
     {{"uid", 5},
      {"uid2", 5},
      {"ppn", 5},
      {"ppnol", 5},
      {"r", 1},
      {"name", 20},
      {"number", 31},
      {"hrb", 3},
      {"cwo", 3},
      {"e m d D a l t v f c p A h L", 27},
      {"mon", 3},
      {"zp", 2},
      {"language", 8}},
     nullptr,
     row_usr,
     nullptr},
    {"kl",
     false,
     {"pp usr key lock settings:"},
     {{"uid", 5}, {"enable", 6}, {"time", 4}},
     nullptr,
     row_usr_key_lock,
     nullptr},
    {"s",
     false,
     {"uid   : user identifier", "intercom incoming:", "  ica   : auto answer",
      "  icm   : microphone mute", "  icw   : warning tone", "  icb   : allow barge in",
      "portc : calculated SIP port", "portf : fixed SIP port"},
     {{"uid", 5}, {"ica", 3}, {"icm", 3}, {"icw", 3}, {"icb", 3}, {"portc", 5}, {"portf", 5}},
     nullptr,
     row_usr_sip,
     nullptr},
    {"i",
     false,
     {"uid  : user identifier", "u    : use sip user name", "a    : use sip authentication"},
     {{"uid", 5}, {"u", 1}, {"a", 1}, {"user name", 63}, {"authentication name", 63}},
     nullptr,
     row_usr_service,
     nullptr},
    {"n",
     false,
     {},
     {{"uid", 5}, {"sos num", 31}, {"man down num", 31}, {"voice mail num", 31}},
     nullptr,
     row_usr_numbers,
     nullptr},
    {"cf",
     false,
     {},
     {{"uid", 5}, {"mode", 16}, {"rings", 5}, {"number", 31}},
     nullptr,
     row_usr_cf,
     usr_has_cf},
    {"p",
     false,
     {"uid  : user identifier"},
     {{"uid", 5}, {"add. id", 64}},
     nullptr,
     row_usr_private,
     nullptr},
    {"ut",
     false,
     {"uid   : user identifier", "uid2  : secondary user identifier (hvn context)",
      "ts    : time stamp", "tsad  : time stamp admin", "tsre  : time stamp relation"},
     {{"uid", 5}, {"uid2", 5}, {"ts", 10}, {"tsad", 10}, {"tsre", 10}},
     nullptr,
     row_usr_time,
     nullptr},
};

void print_header(const Listing& l) {
  // A listing without a legend also goes without the blank line after it.
  if (!l.legend.empty()) {
    for (const char* line : l.legend) con("%s", line);
    con(" ");
  }
  std::string head;
  for (size_t i = 0; i < l.columns.size(); ++i) {
    char cell[96];
    // The first cell starts with a blank and the others with "| ", just as in the rows. A first
    // column of width 5 takes 7 characters, the same as " %05X " in a row printer.
    snprintf(cell, sizeof cell, "%s%-*s ", i == 0 ? " " : "| ", l.columns[i].width,
             l.columns[i].label);
    head += cell;
  }
  con("%s", head.c_str());
  // The rule is as long as the header in bytes, which equals its printed width because the labels
  // are plain ASCII.
  con("%s", std::string(head.size(), '-').c_str());
}

// Walks the device or user table from identifier 1 up, a page of copies at a time: each
// page is copied under the data mutex (inside the range query) and printed after it was
// released. Stops once `count` records were visited, or at the table's end.
template <class Rec, class Id, class Print>
void walk(int (*range)(Rec*, uint32_t, int), Id id, int count, Print print) {
  // One buffer serves all pages; a record handed to `print` is overwritten by the next range
  // query, so a printer must not keep a reference to it.
  std::vector<Rec> page(QCNF_PP_CMD_PAGE);
  uint32_t next = 1;
  int visited = 0;
  while (visited < count) {
    int n = range(page.data(), next, QCNF_PP_CMD_PAGE);
    // Both limits are needed: n ends a short page, and `count` stops in the middle of a page if
    // records were added after the count was taken.
    for (int i = 0; i < n && visited < count; ++i, ++visited) print(page[i]);
    // A page that is not full is the last one. This also catches an empty page, for which page[n -
    // 1] below would lie before the buffer.
    if (n < QCNF_PP_CMD_PAGE) break;
    // Continues after the last identifier seen and not after a number of records, so gaps are
    // skipped and records removed between two pages do not shift the walk. After a last identifier
    // of 0x40 the next page starts at 0x41. This relies on pages in ascending order.
    next = id(page[n - 1]) + 1;
  }
}

template <class Rec>
void print_row(void (*row)(const Rec&, Row&), const Rec& rec) {
  // A fresh row for each record; the finished line goes out in a single call, so its cells cannot
  // be split over several log lines.
  Row r;
  row(rec, r);
  con("%s", r.str().c_str());
}

void cmd_pp_dev(const Listing& l, int count) {
  con(" ");
  print_header(l);
  walk(
      qcnf_get_pp_dev_range, [](const QcnfPpDev_t& d) { return d.ppn; }, count,
      [&](const QcnfPpDev_t& d) { print_row(l.dev_row, d); });
}

// `count` limits the users visited, not the rows printed: with 10 users of whom 2 have a forward,
// "cf" visits all 10 and prints 2 rows.
void cmd_pp_usr(const Listing& l, int count) {
  con(" ");
  print_header(l);
  walk(
      qcnf_get_pp_usr_range, [](const QcnfPpUsr_t& u) { return uint32_t{u.uid}; }, count,
      [&](const QcnfPpUsr_t& u) {
        if (l.shown == nullptr || l.shown(u)) print_row(l.usr_row, u);
      });
}

// The IPEI index, copied under the mutex and printed after it.
void print_ipei_index() {
  // Owns its strings, so nothing here points into the tree or a device record once the mutex is
  // released.
  struct Entry {
    std::string key;
    uint32_t ppn;
    std::string ipei;
  };
  std::vector<Entry> entries;
  {
    QcnfLock lock;
    // The callback captures nothing, so that it can be passed as a plain function pointer; the
    // vector reaches it through the context argument. A node without a record is kept and shows
    // PPN 00000 and an empty IPEI.
    pp_avl_walk(
        qcnf_pp_ipei_index,
        [](const char* k, void* value, void* ctx) {
          const auto* dev = static_cast<const QcnfPpDev_t*>(value);
          static_cast<std::vector<Entry>*>(ctx)->push_back(
              {k, dev ? dev->ppn : 0u, dev ? dev->ipei : ""});
        },
        &entries);
  }
  static const char kRule[] = "==================================================";
  con(" ");
  con("IPEI avl tree:");
  con("%s", kRule);
  for (const Entry& e : entries)
    con("id [%s]  PPN(%05X)  .%s.", e.key.c_str(), e.ppn, e.ipei.c_str());
  con("%s", kRule);
  con(" ");
}

void help() {
  static const char* const kHelp[] = {
      "pp sub commands",
      "   d        : device data",
      "   dr       : device roaming data",
      "   dt       : device time stamps",
      "   u        : user data",
      "   kl       : key lock",
      "   s        : sip user data",
      "   n        : user numbers for voice mail, SOS and mandown",
      "   cf       : call forwards",
      "   i        : user service settings",
      "   p        : private user data",
      "   ut       : user time stamps",
      "   delall   : delete all pp user and devices in database (restart required)",
  };
  for (const char* line : kHelp) con("%s", line);
}

}  // namespace

int qcnf_pp_cmd(int argc, char** argv) {
  // The four counts are read under one lock and so belong to the same state of the store. The lock
  // ends before the first line is printed and before a listing starts, whose range queries take
  // the mutex themselves.
  int users, permanent, devices, linked;
  {
    QcnfLock lock;
    users = qcnf_pp_usr_count();
    permanent = qcnf_pp_permanent_count();
    devices = qcnf_pp_dev_count();
    linked = qcnf_get_num_pp_linked();
  }
  con("PP user/device info");
  con(" ");
  con("summary:");
  con("----------------------------");
  con("user                  : %4d", users);
  con("user permanent        : %4d", permanent);
  con("devices               : %4d", devices);
  con("linked user/devices   : %4d", linked);
  con(" ");
  // The summary above is printed for every call; without a sub command the help text follows it.
  if (argc < 2) {
    help();
    return 0;
  }
  // A word that matches neither a listing nor one of the commands below prints nothing more, and
  // the result is 0 all the same.
  const char* word = argv[1];
  for (const Listing& l : kListings) {
    if (strcmp(word, l.word) != 0) continue;
    if (l.devices)
      cmd_pp_dev(l, devices);
    else
      cmd_pp_usr(l, users);
    return 0;
  }
  if (strcmp(word, "delall") == 0) {
    // The switch has to be cleared before the flush; in the opposite order the flush would still
    // write the PP records to the file.
    SPY_LOG(qcnf_get_log_module(), SPY_MINOR, "delete all pp user and devices");
    // For the rest of the process the file is written without the PP database; the
    // records in memory stay until the next start, and the sites are not told.
    qcnf_set_write_pp_settings(0);
    (void)qcnf_mark_changed_and_flush();
  } else if (strcmp(word, "davl") == 0) {
    int on;
    {
      QcnfLock lock;
      // Toggles the trace switch and keeps its new value in a local variable, so the message can
      // be printed after the mutex is released and still name the state set here.
      on = qcnf_pp_ipei_trace = !qcnf_pp_ipei_trace;
    }
    con("ipei avl tree debug %s", on ? "enabled" : "disabled");
  } else if (strcmp(word, "ipei") == 0) {
    print_ipei_index();
  }
  return 0;
}
