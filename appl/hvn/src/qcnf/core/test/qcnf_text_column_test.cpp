// Text columns of the configuration file give their text back as it was set: every
// setter refuses a text that ends with a blank (the reader strips it) or holds a control
// character (it would split the record's line), each with its field's own code.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>

#include "pp_fixture.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_pp_set.h"
#include "qcnf_sys.h"

namespace {

// Sends texts through the setters of accounts, sites, rooms, users, system settings and stored
// files, and then checks the saved file. The add_ helpers build a record that is acceptable apart
// from the text under test, so the returned code can be put down to that text. The table reduces
// the setters to one signature, string in and code out, and a single loop tries two spoiled forms
// and then the good one. The rows share one store that is not reset between them, so the accepted
// texts pile up and are saved and reloaded together at the end.
class QcnfTextColumn : public StoreFileFixture {};

XqId_t origin() { return reinterpret_cast<XqId_t>(0x7e57); }

// N is deduced from the array, so the limit follows the field: a text of N characters or more is
// cut to N - 1 without notice. Test texts must therefore fit their field, or the spoiled end would
// be cut off before the setter sees it.
template <size_t N>
void put(char (&field)[N], const std::string& value) {
  snprintf(field, N, "%s", value.c_str());
}

CnfRetValue add_account(const std::string& name) {
  QcnfHvnAccount_t a{};
  a.id = -1;
  a.flags = QCNF_HVN_ACCOUNT_ENABLED;
  a.permissions = QCNF_HVN_PERMISSION_READ;
  put(a.name, name);
  put(a.password, "Qw7!rT9#zX2$kP");
  return qcnf_add_hvn_account(&a, origin());
}

// fill runs after the defaults and may overwrite them: the row for the site name replaces "site",
// while the other site rows rely on it.
CnfRetValue add_site(const std::function<void(QcnfCvnConnect_t&)>& fill) {
  QcnfCvnConnect_t c{};
  put(c.name, "site");
  put(c.user, "admin");
  fill(c);
  return qcnf_add_cvn_connect(&c, origin());
}

// The counter gives each call a number of its own, 7001, 7002 and so on, and also moves on when
// the room is refused. Two rooms thus never meet on a default number, which could bring a refusal
// that has nothing to do with the text. The row for the room number overwrites it.
CnfRetValue add_room(const std::function<void(QcnfConfRoom_t&)>& fill) {
  static int next = 0;
  QcnfConfRoom_t r{};
  r.id = -1;
  put(r.number, std::to_string(7000 + ++next));
  fill(r);
  return qcnf_add_conf_room(&r, origin());
}

// Numbers count up from 5001 for the same reason as in add_room(). The table has 13 user rows with
// three calls each, so they end at 5039, well below the rooms at 7001.
CnfRetValue add_user(const std::function<void(QcnfPpUsr_t&)>& fill) {
  static int next = 0;
  QcnfPp_t pp{};
  pp.usr.flags = QCNF_PP_IN_USE;
  put(pp.usr.number, std::to_string(5000 + ++next));
  fill(pp.usr);
  return qcnf_set_pp(&pp, 0, 0, 0, origin());
}

CnfRetValue set_file_name(const std::string& name) {
  // Static, so the pointer handed to the setter stays valid after this function returns; not
  // const, because the content field takes a pointer to writable bytes.
  static char content[] = "# profile";
  QcnfFileContent_t f{};
  f.id = 3;
  put(f.name, name);
  // The closing NUL is not part of the content: "# profile" gives a length of 9.
  f.length = static_cast<int32_t>(sizeof content - 1);
  f.content = reinterpret_cast<uint8_t*>(content);
  return qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, origin());
}

TEST_F(QcnfTextColumn, SettersRefuseTextsTheFileWouldNotGiveBack) {
  using Set = std::function<CnfRetValue(const std::string&)>;
  // Each good text has a blank in the middle, so its acceptance shows that only a blank at the end
  // is refused.
  struct Case {
    const char* what;
    std::string good;  // accepted; with a blank behind it or a line end in it, refused
    CnfRetValue refused;
    Set set;
  };
  const Case cases[] = {
      {"account name", "ops team", RV_HVN_ACCOUNT_NAME_NOT_ASCII, add_account},
      {"site name", "hall a", RV_CVN_CONNECT_NAME_TOO_LONG,
       [](const std::string& v) { return add_site([&](auto& c) { put(c.name, v); }); }},
      {"site description", "north wing", RV_CVN_CONNECT_DESCRIPTION_TOO_LONG,
       [](const std::string& v) { return add_site([&](auto& c) { put(c.description, v); }); }},
      {"site user", "site admin", RV_CVN_CONNECT_USER_NOT_ASCII,
       [](const std::string& v) { return add_site([&](auto& c) { put(c.user, v); }); }},
      {"system name", "main site", RV_SYS_NAME_TOO_LONG,
       [](const std::string& v) { return qcnf_set_hvn_sys_name(v.c_str(), origin()); }},
      {"feature access number", "*5 5", RV_NUMBER_INVALID,
       [](const std::string& v) { return qcnf_set_fac_number(v.c_str(), origin()); }},
      {"room name", "room one", RV_CONF_ROOM_NAME_TOO_LONG,
       [](const std::string& v) { return add_room([&](auto& r) { put(r.name, v); }); }},
      {"room sip user", "room sip", RV_CONF_ROOM_SIP_NAME_INVALID,
       [](const std::string& v) { return add_room([&](auto& r) { put(r.sipuser, v); }); }},
      {"room number", "80 1", RV_CONF_ROOM_NUMBER_INVALID,
       [](const std::string& v) { return add_room([&](auto& r) { put(r.number, v); }); }},
      {"user name", "Ann Lee", RV_PP_USR_NAME_TOO_LONG,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.name, v); }); }},
      {"user number", "61 1", RV_NUMBER_INVALID,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.number, v); }); }},
      {"additional id", "badge 1", RV_PP_USR_ADD_ID_TOO_LONG,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.add_id, v); }); }},
      {"first hierarchy", "ward 1", RV_PP_USR_HIERARCHY_TOO_LONG,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.hierarchy1, v); }); }},
      {"second hierarchy", "bed 2", RV_PP_USR_HIERARCHY2_TOO_LONG,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.hierarchy2, v); }); }},
      {"sos number", "11 2", RV_PP_USR_SOS_NUMBER_INVALID,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.sos_number, v); }); }},
      {"man down number", "11 3", RV_PP_USR_MAN_DOWN_NUMBER_INVALID,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.man_down_number, v); }); }},
      {"voice mail number", "9 9", RV_PP_USR_VOICEBOX_NUMBER_INVALID,
       [](const std::string& v) {
         return add_user([&](auto& u) { put(u.voice_mail_number, v); });
       }},
      {"sip user", "sip ann", RV_PP_USR_SIP_NAME_INVALID,
       [](const std::string& v) { return add_user([&](auto& u) { put(u.sip_user, v); }); }},
      {"service user name", "svc ann", RV_PP_USR_SERVICE_USER_NAME_TOO_LONG,
       [](const std::string& v) {
         return add_user([&](auto& u) { put(u.service_user_name, v); });
       }},
      {"service authentication name", "auth ann", RV_PP_USR_SERVICE_AUTH_NAME_TOO_LONG,
       [](const std::string& v) {
         return add_user([&](auto& u) { put(u.service_auth_name, v); });
       }},
      {"conference server uri", "sip:conf@a b", RV_PP_USR_CONF_SERVER_URI_TOO_LONG,
       [](const std::string& v) {
         // This row fills two fields of the same record, the mode and the URI, so the lambda has a
         // body of its own.
         return add_user([&](auto& u) {
           u.conf_server_mode = 53;
           put(u.conf_server_uri, v);
         });
       }},
      {"call forwarding destination", "33 4", RV_NUMBER_INVALID,
       [](const std::string& v) {
         return add_user([&](auto& u) {
           u.cf_mode = 1;
           put(u.cf_dest, v);
         });
       }},
      {"stored file name", "profile a.cfg", RV_FILE_NAME_INVALID, set_file_name},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // "ops team" becomes "ops team " here.
    EXPECT_EQ(c.set(c.good + " "), c.refused);
    std::string split = c.good;
    // The line end goes in behind the first character, "o\r\nps team", so the text still ends with
    // a letter or digit and the check for a trailing blank cannot be what refuses it.
    split.insert(1, "\r\n");
    EXPECT_EQ(c.set(split), c.refused);
    // The same record with the unspoiled text has to pass; this shows that the two refusals came
    // from the added characters and not from another field.
    EXPECT_EQ(c.set(c.good), RV_OK);  // a blank inside the text is kept
  }
  take_notes();
  // What was accepted comes back from the file as it was: saved again, the file is the
  // same.
  save_and_reload();
  const std::string first = file_text();
  // The mark forces a save although no record differs. The result 0 means that the text made from
  // the reloaded records matched the file, so it was not written.
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0);
  EXPECT_EQ(file_text(), first);
  // The blank after the name is padding of the column. In the file "Ann Lee " would look the same
  // as "Ann Lee", which is why a text ending with a blank cannot be given back.
  EXPECT_NE(first.find("|Ann Lee "), std::string::npos);
}

}  // namespace
