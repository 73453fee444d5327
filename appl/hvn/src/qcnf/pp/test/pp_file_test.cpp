// The PP lines of the configuration file: PPD, PPU, PPUA, CF and PPCO written and read
// back byte for byte, their column layout, the number- and IPEI-keyed texts as another
// implementation reads them, the PP write switch, and damaged lines.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "pp_set_util.h"
#include "qcnf_bf.h"
#include "qcnf_file.h"
#include "qcnf_pp_secret.h"
#include "qcnf_sf.h"

// Only the block function, for a writer of other fill bytes.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>

namespace {

class PpFileTest : public PpSetFixture {};

// The lines of the file that start with the tag.
std::vector<std::string> lines_of(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.compare(0, tag.size(), tag) == 0) out.push_back(line);
  }
  return out;
}

// The columns of a record line (split at "|" without "^" in front).
std::vector<std::string> columns(const std::string& line) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] == '^' && i + 1 < line.size()) {
      out.back() += line.substr(i, 2);
      ++i;
    } else if (line[i] == '|') {
      out.emplace_back();
    } else {
      out.back() += line[i];
    }
  }
  return out;
}

// The record line with the column at `index` replaced by `value`.
std::string with_column(const std::string& line, size_t index, const std::string& value) {
  std::vector<std::string> c = columns(line);
  c.at(index) = value;
  std::string out = c[0];
  for (size_t i = 1; i < c.size(); ++i) out += "|" + c[i];
  return out;
}

// The line of the file that follows the given one.
std::string line_after(const std::string& text, const std::string& line) {
  size_t at = text.find(line + "\r\n");
  if (at == std::string::npos) return "";
  size_t start = at + line.size() + 2;
  return text.substr(start, text.find("\r\n", start) - start);
}

std::string blanks(size_t n) { return std::string(n, ' '); }

// A device with every column filled in and a user with every setting the lines carry.
QcnfPp_t full_pair() {
  QcnfPp_t pp = pp_new_pair(7);
  QcnfPpDev_t& d = pp.dev;
  d.ppn_sec = 321;
  d.modic_type = 0x5A;
  d.flags |= PP_ENCRYPTION | PP_CAP_MESSAGING | PP_CAP_ZCM_PROFILE;
  d.hw_type = 0x1C;
  const uint8_t loc[6] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB};
  memcpy(d.location_data, loc, sizeof loc);
  const uint8_t pari[4] = {0xDE, 0xAD, 0xBE, 0xEF};
  memcpy(d.cvn_id, pari, 4);
  memcpy(d.cvn_id_ack, pari, 4);
  d.roaming_state = CNF_PP_DEV_ROAMING_ACK;
  for (int i = 0; i < 8; ++i) {
    d.fixed_id[i] = static_cast<uint8_t>(0xF0 + i);
    d.subscr_id[i] = static_cast<uint8_t>(0x10 * i);
  }
  QcnfPpUsr_t& u = pp.usr;
  snprintf(u.name, sizeof u.name, "%s", "Jörg|A^B");
  snprintf(u.hierarchy1, sizeof u.hierarchy1, "%s", "Ward 3");
  snprintf(u.hierarchy2, sizeof u.hierarchy2, "%s", "Night");
  snprintf(u.sip_user, sizeof u.sip_user, "%s", "sip-user-7");
  snprintf(u.sos_number, sizeof u.sos_number, "%s", "112");
  snprintf(u.man_down_number, sizeof u.man_down_number, "%s", "113");
  snprintf(u.voice_mail_number, sizeof u.voice_mail_number, "%s", "99");
  snprintf(u.credential_password, sizeof u.credential_password, "%s", "https-secret");
  snprintf(u.service_user_name, sizeof u.service_user_name, "%s", "svc-user");
  snprintf(u.service_auth_name, sizeof u.service_auth_name, "%s", "svc-auth");
  snprintf(u.pin, sizeof u.pin, "%s", "86420");
  snprintf(u.key_lock_pin, sizeof u.key_lock_pin, "%s", "2468");
  u.key_lock_enable = 0;
  u.key_lock_time = 30;
  u.uid_sec = 44;
  u.monitoring_mode = 49;
  u.flags |= PP_USR_VIP | PP_USR_LOCATABLE | PP_USR_ALLOW_LOCALIZATION;
  u.zcm_profile_id = 5;
  u.fixed_sip_port = 5062;
  u.icom_auto_answer = 2;
  u.icom_mic_mute = 1;
  u.icom_barge_in = 2;
  u.use_sip_user_name = 1;
  u.use_sip_auth = 2;
  u.language = 7;
  u.call_waiting_off = 1;
  u.cf_mode = 1;
  u.cf_time = 15;
  snprintf(u.cf_dest, sizeof u.cf_dest, "%s", "55|66");
  u.conf_server_mode = 53;
  snprintf(u.conf_server_uri, sizeof u.conf_server_uri, "%s", "sips:conf^1@example.org");
  return pp;
}

// Every device and user as the getters hand them out, keyed by id.
using Records = PpRecords;
Records records() {
  Records r;
  for (uint32_t id = 1; id <= QCNF_PP_MAX_PPN; ++id) {
    QcnfPpDev_t d{};
    if (qcnf_get_pp_dev(&d, id) == RV_OK) r.devs[id] = d;
  }
  for (uint32_t id = 1; id <= QCNF_PP_MAX_UID; ++id) {
    QcnfPpUsr_t u{};
    if (qcnf_get_pp_usr(&u, id) == RV_OK) r.usrs[id] = u;
  }
  return r;
}

void expect_same(const Records& a, const Records& b) {
  ASSERT_EQ(a.devs.size(), b.devs.size());
  ASSERT_EQ(a.usrs.size(), b.usrs.size());
  for (auto [id, d] : a.devs) {
    SCOPED_TRACE(testing::Message() << "PPN " << id);
    ASSERT_EQ(b.devs.count(id), 1u);
    // An unsubscribed device is written without its UAK and read back with a zero one.
    if (d.subscr_state == 0) memset(d.uak, 0, sizeof d.uak);
    EXPECT_EQ(memcmp(&d, &b.devs.at(id), sizeof d), 0);
  }
  for (const auto& [id, u] : a.usrs) {
    SCOPED_TRACE(testing::Message() << "UID " << id);
    ASSERT_EQ(b.usrs.count(id), 1u);
    const QcnfPpUsr_t& v = b.usrs.at(id);
    EXPECT_STREQ(u.pin, v.pin);
    EXPECT_STREQ(u.key_lock_pin, v.key_lock_pin);
    EXPECT_EQ(u.key_lock_enable, v.key_lock_enable);
    EXPECT_EQ(u.key_lock_time, v.key_lock_time);
    EXPECT_STREQ(u.sip_password, v.sip_password);
    EXPECT_STREQ(u.service_password, v.service_password);
    EXPECT_STREQ(u.credential_password, v.credential_password);
    size_t at = 0;
    while (at < sizeof u &&
           reinterpret_cast<const char*>(&u)[at] == reinterpret_cast<const char*>(&v)[at])
      ++at;
    EXPECT_EQ(at, sizeof u) << "the records differ from byte " << at;
  }
}

TEST_F(PpFileTest, LinesRoundTripByteForByte) {
  QcnfPp_t full = full_pair();
  ASSERT_EQ(set(full), RV_OK);
  // An added user starts with hold ring back 3 and call waiting on; a change sets them.
  full.usr.hold_ring_back = 2;
  full.usr.call_waiting_off = 1;
  ASSERT_EQ(set(full), RV_OK);
  // A user without SIP password and without device, and an unsubscribed device.
  QcnfPp_t no_sip = pp_new_user(8);
  no_sip.usr.sip_password[0] = '\0';
  ASSERT_EQ(set(no_sip), RV_OK);
  QcnfPp_t unsubscribed = pp_new_device(9);
  unsubscribed.dev.subscr_state = 0;
  ASSERT_EQ(set(unsubscribed), RV_OK);
  // A subscribed device without IPEI whose request left bytes behind the IPEI's NUL: the
  // UAK text's key is the whole 16-byte field.
  QcnfPp_t prepared = pp_new_device(10);
  memcpy(prepared.dev.ipei, "\0left-over-byte", 16);
  prepared.dev.subscr_state = 1;
  ASSERT_EQ(set(prepared), RV_OK);
  take_notes();
  const Records before = records();

  save_and_reload();
  const std::string first = file_text();
  expect_same(before, records());
  {
    QcnfLock lock;
    EXPECT_TRUE(qcnf_pp_indexes_consistent());
  }
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0) << "the same records gave another file";
  EXPECT_EQ(file_text(), first);

  // The columns as the format gives them.
  const std::vector<std::string> ppd = lines_of(first, "PPD|");
  ASSERT_EQ(ppd.size(), 3u);
  const std::vector<std::string> d = columns(ppd[0]);
  ASSERT_EQ(d.size(), 24u);
  char ppn[8];
  snprintf(ppn, sizeof ppn, "%5u", full.dev.ppn);
  EXPECT_EQ(d[1], ppn);
  EXPECT_EQ(d[2], "  321");
  EXPECT_EQ(d[4], std::string(full.dev.ipei));
  EXPECT_EQ(d[7], "F");
  EXPECT_EQ(d[8], "C");
  EXPECT_EQ(d[10], "0123456789AB");
  EXPECT_EQ(d[11], "5A");
  EXPECT_EQ(d[13], "1C");
  EXPECT_EQ(d[14], "DEADBEEF");
  EXPECT_EQ(d[16], "A ");
  EXPECT_EQ(d[17], "F0F1F2F3F4F5F6F7");
  EXPECT_EQ(d[19], blanks(12));
  // The UAK column deciphers under the device's 16-byte IPEI field as key.
  uint8_t ipei_key[16] = {};
  memcpy(ipei_key, full.dev.ipei, 15);
  uint8_t uak[16];
  qcnf_util_decrypt_hex16(ipei_key, d[9].c_str(), uak);
  EXPECT_EQ(memcmp(uak, full.dev.uak, 16), 0);
  const std::vector<std::string> unsub = columns(ppd[1]);
  EXPECT_EQ(unsub[8], "0");
  EXPECT_EQ(unsub[9], blanks(32));

  const std::vector<std::string> ppu = lines_of(first, "PPU|");
  ASSERT_EQ(ppu.size(), 2u);
  const std::vector<std::string> u = columns(ppu[0]);
  ASSERT_EQ(u.size(), 35u);
  EXPECT_EQ(u[5], "Jörg^|A^^B" + blanks(10));  // 20 characters, "ö" counting as one
  EXPECT_EQ(u[12], "a");
  EXPECT_EQ(u[13], " ");
  EXPECT_EQ(u[16] + u[17] + u[18] + u[19], " 2 1 0 2");
  // The SIP and service passwords decipher under the number key: the number and its NUL
  // in 63 blanks; the https password under the store's field key.
  uint8_t number_key[63];
  memset(number_key, ' ', sizeof number_key);
  memcpy(number_key, full.usr.number, strlen(full.usr.number) + 1);
  char out[129];
  ASSERT_EQ(u[26].size(), 256u);
  EXPECT_EQ(u[26].substr(128), blanks(128));
  qcnf_util_decrypt_field(number_key, sizeof number_key, u[26].c_str(), out, 65);
  EXPECT_STREQ(out, full.usr.sip_password);
  qcnf_util_decrypt_field(number_key, sizeof number_key, u[33].c_str(), out, 65);
  EXPECT_STREQ(out, full.usr.service_password);
  qcnf_util_decrypt_field(nullptr, 0, u[27].c_str(), out, 129);
  EXPECT_STREQ(out, "https-secret");
  // The user without SIP password: 128 blanks, and no https password: 256 blanks.
  const std::vector<std::string> n = columns(ppu[1]);
  EXPECT_EQ(n[26], blanks(128));
  EXPECT_EQ(n[27], blanks(256));

  const std::vector<std::string> ppua = lines_of(first, "PPUA|");
  ASSERT_EQ(ppua.size(), 2u);
  const std::vector<std::string> a = columns(ppua[0]);
  ASSERT_EQ(a.size(), 9u);
  qcnf_util_decrypt_field(number_key, sizeof number_key, a[2].c_str(), out, 129);
  EXPECT_STREQ(out, "86420");
  EXPECT_EQ(a[3] + "|" + a[4] + "|" + a[5] + "|" + a[6] + "|" + a[7], " 7|  2|  X|   |    30");
  qcnf_util_decrypt_field(number_key, sizeof number_key, a[8].c_str(), out, 9);
  EXPECT_STREQ(out, "2468");

  const std::vector<std::string> cf = lines_of(first, "CF|");
  ASSERT_EQ(cf.size(), 1u);
  EXPECT_EQ(cf[0].substr(cf[0].find('|', 3)), "| 0|1|15|55^|66" + blanks(25));
  const std::vector<std::string> co = lines_of(first, "PPCO|");
  ASSERT_EQ(co.size(), 1u);
  EXPECT_EQ(co[0].substr(co[0].find('|', 5)), "|e|sips:conf^^1@example.org");
}

// A load deciphers nothing; the values come from the file's texts when first needed, also
// when a change gives the texts a new key (another number, another IPEI).
TEST_F(PpFileTest, LoadedSecretsSurviveAChangeOfTheirKey) {
  QcnfPp_t pp = full_pair();
  ASSERT_EQ(set(pp), RV_OK);
  const Records before = records();
  save_and_reload();
  EXPECT_EQ(qcnf_pp_pending_count(), 0) << "nothing is to be enciphered after a load";
  // Changed without a getter first: the request names the record by its ids only in
  // what it keeps; the stored values are deciphered before the new keys apply.
  {
    QcnfLock lock;
    ASSERT_EQ(qcnf_pp_usr_set_number(pp.usr.uid, "4455"), PpSlotResult::kOk);
    char ipei[16];
    snprintf(ipei, sizeof ipei, "%s", pp_ipei(99).c_str());
    ASSERT_EQ(qcnf_pp_dev_set_ipei(pp.dev.ppn, ipei), PpSlotResult::kOk);
  }
  save_and_reload();
  Records after = records();
  ASSERT_EQ(after.usrs.count(pp.usr.uid), 1u);
  const QcnfPpUsr_t& u = after.usrs[pp.usr.uid];
  const QcnfPpUsr_t& v = before.usrs.at(pp.usr.uid);
  EXPECT_STREQ(u.number, "4455");
  EXPECT_STREQ(u.pin, v.pin);
  EXPECT_STREQ(u.sip_password, v.sip_password);
  EXPECT_STREQ(u.service_password, v.service_password);
  EXPECT_STREQ(u.key_lock_pin, v.key_lock_pin);
  EXPECT_EQ(memcmp(after.devs[pp.dev.ppn].uak, before.devs.at(pp.dev.ppn).uak, 16), 0);
}

TEST_F(PpFileTest, BlocksHaveTheirHeadersAndAreLeftOutWhenEmpty) {
  // Only a user: no PPD block at all, no CF or PPCO lines, but the PPCO block's closing
  // line.
  QcnfPp_t user = pp_new_user(1);
  ASSERT_EQ(set(user), RV_OK);
  save_and_reload();
  std::string text = file_text();
  EXPECT_EQ(text.find("|ppn  |ppn2 |"), std::string::npos);
  EXPECT_TRUE(lines_of(text, "PPD").empty());
  const std::string ppu_head =
      "   |uid  |uid2 |ts        |flags   |name" + blanks(16) + "|number" + blanks(25) +
      "|ppn  |r|add id" + blanks(58) + "|h0" + blanks(14) + "|h1" + blanks(14) +
      "|m| |zcmid|portf|ia|im|iw|ib|portc|ppnol|voice mail number" + blanks(14) + "|sos number" +
      blanks(21) + "|man down number" + blanks(16) + "|sip user" + blanks(55) + "|sip passwd" +
      blanks(118) + "|https password" + blanks(242) + "|tsroaming |su|sa" + "|service user name" +
      blanks(46) + "|service authentication name" + blanks(36) + "|service password" + blanks(112) +
      "|tsadmin   ";
  EXPECT_EQ(line_after(text, ppu_head), std::string(ppu_head.size(), '-'));
  const std::string ppua_head =
      "    |uid  |pin" + blanks(253) + "|lg|hrb|cwo|kle|kltime|keylockpin" + blanks(6);
  EXPECT_EQ(line_after(text, ppua_head), std::string(ppua_head.size(), '-'));
  EXPECT_EQ(text.find("|li|m|ri|"), std::string::npos);
  EXPECT_EQ(text.find("|m|url"), std::string::npos);
  // PPUA's line, PPUA's closing line, then PPCO's closing line.
  const std::string ppua_line = lines_of(text, "PPUA|").at(0);
  EXPECT_NE(text.find(ppua_line + "\r\n\r\n\r\n"), std::string::npos);

  QcnfPp_t dev = pp_new_device(2);
  ASSERT_EQ(set(dev), RV_OK);
  save_and_reload();
  text = file_text();
  const std::string ppd_head = "   |ppn  |ppn2 |ts        |ipei           |ac      |uid  |r|s|uak" +
                               blanks(29) +
                               "|locd        |tp|fl  |hw|cvnid   |cvnidack|rs|fixedid         "
                               "|subscrppid      |" +
                               blanks(12) + "|tsroaming |tssubscr  |tsadmin   |tsrelation";
  EXPECT_EQ(line_after(text, ppd_head), std::string(ppd_head.size(), '-'));
  EXPECT_EQ(lines_of(text, "PPD|").size(), 1u);
}

TEST_F(PpFileTest, WithThePpWriteSwitchOffNoPpBlockIsWrittenAndNoneLoaded) {
  (void)add_pair(1);
  qcnf_file_set_pp_write(0);
  save_and_reload();
  qcnf_file_set_pp_write(1);
  std::string text = file_text();
  for (const char* tag : {"PPD|", "PPU|", "PPUA|", "CF|", "PPCO|"})
    EXPECT_TRUE(lines_of(text, tag).empty()) << tag;
  EXPECT_EQ(qcnf_pp_usr_count(), 0);
  EXPECT_EQ(qcnf_pp_dev_count(), 0);
}

// A field as another writer may encipher it: the given plain bytes (the value, its NUL
// and that writer's fill) under the user's number key, block by block in the fields' word
// order, by OpenSSL's Blowfish directly.
std::string foreign_field(const char* number, const std::string& plain) {
  uint8_t key[63];
  memset(key, ' ', sizeof key);
  memcpy(key, number, strlen(number) + 1);
  BF_KEY ks;
  BF_set_key(&ks, sizeof key, key);
  std::string out;
  for (size_t i = 0; i + 8 <= plain.size(); i += 8) {
    const auto* p = reinterpret_cast<const uint8_t*>(plain.data() + i);
    BF_LONG d[2];
    for (int w = 0; w < 2; ++w)
      d[w] = static_cast<BF_LONG>(p[4 * w] | p[4 * w + 1] << 8 | p[4 * w + 2] << 16 |
                                  static_cast<uint32_t>(p[4 * w + 3]) << 24);
    BF_encrypt(d, &ks);
    std::string block(8, '\0');
    for (int b = 0; b < 8; ++b) block[b] = static_cast<char>(d[b / 4] >> (8 * (b % 4)));
    out += qcnf_test::hex_upper(block);
  }
  return out;
}

// The value and its NUL, then `fill` up to `size` bytes (the field without its last byte).
std::string filled(const char* value, char fill, size_t size) {
  std::string plain(value, strlen(value) + 1);
  plain.resize(size, fill);
  return plain;
}

// A file HVN did not write itself holds the texts of the same values enciphered with other
// fill bytes, a key-lock PIN of more than the four characters kept and a UAK in lower
// case. A save writes every text as it was read, also for a record read (and so
// deciphered) since the load, without enciphering anything: each deciphers to the value
// the record holds. A value that changes gets the text HVN enciphers for it.
TEST_F(PpFileTest, SecretTextsAreKeptAsReadUntilTheirValuesChange) {
  QcnfPp_t pairs[4];
  for (uint32_t n = 0; n < 4; ++n) pairs[n] = add_pair(n + 1);
  save_and_reload();
  const std::string hvn_file = file_text();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0) << "a file HVN wrote changed on its way through";
  ASSERT_EQ(file_text(), hvn_file);

  struct Case {
    const char* what;
    const char* tag;
    size_t line;    // of the tag's lines
    size_t column;  // the column replaced
    std::string text;
  };
  const QcnfPpUsr_t& u1 = pairs[0].usr;
  const QcnfPpUsr_t& u2 = pairs[1].usr;
  const QcnfPpUsr_t& u3 = pairs[2].usr;
  // HVN's encipherment of a key-lock PIN of six characters, of which HVN keeps four.
  char key_lock[16], key_lock_text[16];
  snprintf(key_lock, sizeof key_lock, "%s56", u1.key_lock_pin);
  qcnf_pp_encrypt_secret(u1.number, key_lock, 9, key_lock_text, sizeof key_lock_text);
  std::string uak4 = columns(lines_of(hvn_file, "PPD|").at(3)).at(9);
  for (char& c : uak4) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  const Case cases[] = {
      {"key-lock PIN of six characters", "PPUA|", 0, 8,
       std::string(key_lock_text, sizeof key_lock_text)},
      {"PIN filled with zero bytes", "PPUA|", 1, 2,
       foreign_field(u2.number, filled(u2.pin, 0, 128))},
      {"SIP password filled with 0xFF", "PPU|", 2, 26,
       foreign_field(u3.number, filled(u3.sip_password, '\xFF', 64)) + blanks(128)},
      {"service password filled with blanks", "PPU|", 2, 33,
       foreign_field(u3.number, filled(u3.service_password, ' ', 64))},
  };
  std::string foreign = hvn_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = lines_of(foreign, c.tag).at(c.line);
    ASSERT_NE(columns(line).at(c.column), c.text) << "the case changes nothing";
    foreign.replace(foreign.find(line), line.size(), with_column(line, c.column, c.text));
  }
  // The UAK is kept in upper case, the form HVN writes (it needs no key to be read so).
  const std::string dev4 = lines_of(foreign, "PPD|").at(3);
  std::string lower = foreign;
  lower.replace(lower.find(dev4), dev4.size(), with_column(dev4, 9, uak4));
  qcnf_test::write_file(path_, qcnf_test::resigned(lower));
  {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
  }
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  QcnfPpUsr_t read{};
  ASSERT_EQ(qcnf_get_pp_usr(&read, u1.uid), RV_OK);  // deciphered before the save
  EXPECT_STREQ(read.key_lock_pin, u1.key_lock_pin);
  ASSERT_EQ(qcnf_get_pp_usr(&read, u2.uid), RV_OK);
  EXPECT_STREQ(read.pin, u2.pin);
  qcnf_test::clear_logs();
  spy_set_level(qcnf_get_log_module(), SPY_INFO);
  qcnf_mark_changed();
  EXPECT_EQ(qcnf_flush_config_file(), 1);
  spy_set_level(qcnf_get_log_module(), SPY_MINOR);
  EXPECT_FALSE(qcnf_test::log_contains("records enciphered"));
  const std::string kept = qcnf_test::resigned(foreign);
  EXPECT_EQ(file_text(), kept);

  // New values: the key-lock PIN and the PIN (and nothing else) get HVN's texts.
  QcnfPp_t change{};
  ASSERT_EQ(qcnf_get_pp(&change, 0, u1.uid), RV_OK);
  snprintf(change.usr.key_lock_pin, sizeof change.usr.key_lock_pin, "%s", "7531");
  ASSERT_EQ(set(change), RV_OK);
  ASSERT_EQ(qcnf_get_pp(&change, 0, u2.uid), RV_OK);
  snprintf(change.usr.pin, sizeof change.usr.pin, "%s", "97531");
  ASSERT_EQ(set(change), RV_OK);
  take_notes();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 1);
  const std::string changed = file_text();
  char text[256];
  qcnf_pp_encrypt_secret(u1.number, "7531", 9, text, 16);
  EXPECT_EQ(columns(lines_of(changed, "PPUA|").at(0)).at(8), std::string(text, 16));
  qcnf_pp_encrypt_secret(u2.number, "97531", sizeof u2.pin, text, sizeof text);
  EXPECT_EQ(columns(lines_of(changed, "PPUA|").at(1)).at(2), std::string(text, sizeof text));
  // The records not changed (the changed ones carry new time stamps) keep their lines.
  for (const char* tag : {"PPU|", "PPD|", "PPUA|"})
    for (size_t i : {2, 3}) EXPECT_EQ(lines_of(changed, tag).at(i), lines_of(kept, tag).at(i));
}

// Written forms of a text HVN does not write itself.
std::string lower_case(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string mixed_case(std::string s) {  // letters in turn lower and upper case
  bool upper = false;
  for (char& c : s)
    if (isalpha(static_cast<unsigned char>(c))) {
      c = static_cast<char>(upper ? toupper(c) : tolower(c));
      upper = !upper;
    }
  return s;
}

// Texts in lower or mixed case, or of fewer digits than HVN writes (an odd number too, where
// the reader takes one), are saved exactly as read: by the save after the load, once the records
// were read (and so deciphered), and beside a text that a change of its value makes anew.
TEST_F(PpFileTest, SecretTextsOfEveryWrittenFormAreSavedAsRead) {
  QcnfPp_t pairs[3];
  for (uint32_t n = 0; n < 3; ++n) pairs[n] = add_pair(n + 1);
  save_and_reload();
  const std::string hvn_file = file_text();
  struct Case {
    const char* what;
    const char* tag;
    size_t line;    // of the tag's lines
    size_t column;  // the column rewritten
    std::string (*form)(const std::string&);
  };
  const Case cases[] = {
      {"PIN in lower case", "PPUA|", 0, 2, [](const std::string& t) { return lower_case(t); }},
      {"key-lock PIN in mixed case", "PPUA|", 0, 8,
       [](const std::string& t) { return mixed_case(t); }},
      {"SIP password of 37 digits", "PPU|", 1, 26,
       [](const std::string& t) { return t.substr(0, 37) + blanks(128); }},
      {"service password in mixed case", "PPU|", 1, 33,
       [](const std::string& t) { return mixed_case(t); }},
      {"PIN of 100 digits in mixed case", "PPUA|", 2, 2,
       [](const std::string& t) { return mixed_case(t.substr(0, 100)); }},
      {"key-lock PIN in lower case", "PPUA|", 2, 8,
       [](const std::string& t) { return lower_case(t); }},
  };
  std::string foreign = hvn_file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string line = lines_of(foreign, c.tag).at(c.line);
    const std::string text = c.form(columns(line).at(c.column));
    ASSERT_NE(columns(line).at(c.column), text) << "the case changes nothing";
    foreign.replace(foreign.find(line), line.size(), with_column(line, c.column, text));
  }
  qcnf_test::write_file(path_, qcnf_test::resigned(foreign));
  {
    QcnfLock lock;
    ASSERT_TRUE(qcnf_core_load(path_.c_str()));
  }
  const std::string kept = qcnf_test::resigned(foreign);
  (void)qcnf_mark_changed_and_flush();  // another file than the store last saved itself
  EXPECT_EQ(file_text(), kept);
  for (const QcnfPp_t& pp : pairs) {
    QcnfPpUsr_t read{};
    ASSERT_EQ(qcnf_get_pp_usr(&read, pp.usr.uid), RV_OK);  // deciphered
  }
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 0) << "reading the records changed a text";
  EXPECT_EQ(file_text(), kept);

  // A new PIN for the first user: its PIN gets HVN's text, its key-lock PIN stays as read.
  QcnfPp_t change{};
  ASSERT_EQ(qcnf_get_pp(&change, 0, pairs[0].usr.uid), RV_OK);
  snprintf(change.usr.pin, sizeof change.usr.pin, "%s", "24680");
  ASSERT_EQ(set(change), RV_OK);
  take_notes();
  EXPECT_EQ(qcnf_mark_changed_and_flush(), 1);
  const std::string changed = file_text();
  char text[256];
  qcnf_pp_encrypt_secret(pairs[0].usr.number, "24680", sizeof pairs[0].usr.pin, text, sizeof text);
  const std::vector<std::string> additions = columns(lines_of(changed, "PPUA|").at(0));
  EXPECT_EQ(additions.at(2), std::string(text, sizeof text));
  EXPECT_EQ(additions.at(8), columns(lines_of(kept, "PPUA|").at(0)).at(8));
  for (const char* tag : {"PPU|", "PPUA|"})
    for (size_t i : {1, 2}) EXPECT_EQ(lines_of(changed, tag).at(i), lines_of(kept, tag).at(i));
}

// Damaged or out-of-range lines add nothing and say so; lines for a user that has no PPU
// line change nothing.
TEST_F(PpFileTest, IpeisInAnotherWrittenFormAreStoredCanonicalWithTheirUaks) {
  QcnfPp_t one = pp_new_device(1), two = pp_new_device(2), three = pp_new_device(3);
  for (QcnfPp_t* pp : {&one, &two, &three}) ASSERT_EQ(set(*pp), RV_OK);
  save_and_reload();
  const Records before = records();
  const std::string good = file_text();
  // Another writer's lines: devices 1 and 2 without blanks, their UAKs enciphered under
  // the IPEI as written; device 3 as this store writes it.
  std::string text = good;
  for (const QcnfPp_t* pp : {&one, &two}) {
    const QcnfPpDev_t& d = before.devs.at(pp->dev.ppn);
    char bare[16] = {};
    size_t n = 0;
    for (const char* c = d.ipei; *c; ++c)
      if (*c != ' ') bare[n++] = *c;
    char uak[33];
    qcnf_pp_encrypt_uak(bare, d.uak, uak);
    std::string line;
    for (const std::string& l : lines_of(good, "PPD|"))
      if (columns(l).at(1) == (std::ostringstream() << std::setw(5) << d.ppn).str()) line = l;
    ASSERT_FALSE(line.empty());
    std::string bad = with_column(with_column(line, 4, bare + std::string(15 - n, ' ')), 9, uak);
    text.replace(text.find(line), line.size(), bad);
  }
  qcnf_test::clear_logs();
  {
    QcnfLock lock;
    qcnf_pp_clear_all();
    QcnfFileData data(text);
    qcnf_parse_config_data(data);
    qcnf_pp_after_load();
  }
  // The same records as before, IPEIs and UAKs included, each found by either form.
  expect_same(before, records());
  for (const QcnfPp_t* pp : {&one, &two, &three}) {
    const std::string canonical = before.devs.at(pp->dev.ppn).ipei;
    std::string bare;
    for (char c : canonical)
      if (c != ' ') bare += c;
    for (const std::string& form : {canonical, bare}) {
      SCOPED_TRACE(form);
      QcnfPp_t found{};
      ASSERT_EQ(qcnf_get_pp_by_ipei(&found, form.c_str()), RV_OK);
      EXPECT_EQ(found.dev.ppn, pp->dev.ppn);
    }
  }
  int lines = 0;
  for (const std::string& l : qcnf_test::captured_logs())
    if (l.find("in another written form") != std::string::npos) {
      ++lines;
      EXPECT_NE(l.find(": 2 device IPEI(s)"), std::string::npos) << l;
    }
  EXPECT_EQ(lines, 1);
  // Saved again in the store's form: the file this store wrote in the first place.
  EXPECT_TRUE(qcnf_is_changed());
  save_and_reload();
  EXPECT_EQ(lines_of(file_text(), "PPD|"), lines_of(good, "PPD|"));
  // A file in the store's form gives no such line.
  qcnf_test::clear_logs();
  save_and_reload();
  EXPECT_FALSE(qcnf_test::log_contains("in another written form"));
}

TEST_F(PpFileTest, DamagedLinesAreDroppedWithALogLine) {
  QcnfPp_t pp = full_pair();
  ASSERT_EQ(set(pp), RV_OK);
  save_and_reload();
  const std::string good = file_text();
  const std::string dev_line = lines_of(good, "PPD|").at(0);
  const std::string usr_line = lines_of(good, "PPU|").at(0);
  struct Case {
    const char* what;
    std::string line;
    int devices, users;
  } cases[] = {
      {"ppn not a number", with_column(dev_line, 1, "  1x3"), 0, 1},
      {"ppn above 50000", with_column(dev_line, 1, "50001"), 0, 1},
      {"relation unknown", with_column(dev_line, 7, "X"), 0, 1},
      {"uak damaged", with_column(dev_line, 9, std::string(31, 'A') + "G"), 0, 1},
      {"device line cut short", dev_line.substr(0, 60), 0, 1},
      {"uid above 50000", with_column(usr_line, 1, "50001"), 1, 0},
      {"zcm profile out of range", with_column(usr_line, 14, "   22"), 1, 0},
      {"monitoring unknown", with_column(usr_line, 12, "x"), 1, 0},
      {"user line cut short", usr_line.substr(0, 200), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text = good;
    const std::string& original = c.devices == 0 ? dev_line : usr_line;
    text.replace(text.find(original), original.size(), c.line);
    qcnf_test::clear_logs();
    {
      QcnfLock lock;
      qcnf_pp_clear_all();
      QcnfFileData data(text);
      qcnf_parse_config_data(data);
    }
    EXPECT_EQ(qcnf_pp_dev_count(), c.devices);
    EXPECT_EQ(qcnf_pp_usr_count(), c.users);
    EXPECT_TRUE(qcnf_test::log_contains("dropped")) << "no log line";
  }
  // A CF line for a UID without PPU line changes nothing.
  std::string text = "CF|  777| 0|1|20|999\r\n";
  qcnf_test::clear_logs();
  {
    QcnfLock lock;
    qcnf_pp_clear_all();
    QcnfFileData data(text);
    qcnf_parse_config_data(data);
  }
  EXPECT_EQ(qcnf_pp_usr_count(), 0);
  EXPECT_TRUE(qcnf_test::log_contains("CF line"));
}

// What a load left: the log lines in order, every PP record in its file form (an erase
// line for an id not in use), and the stored files.
struct LoadResult {
  std::vector<std::string> logs;
  std::string records;
  size_t files = 0;
};

// Reads a file into emptied PP tables and stored files, its PP lines staged ahead on the
// loader's helper threads in pieces of `piece` bytes (SIZE_MAX: none staged).
LoadResult load_file(const std::string& path, size_t piece) {
  qcnf_file_set_stage_piece(piece);
  LoadResult out;
  {
    QcnfLock lock;
    qcnf_pp_clear_all();
  }
  qcnf_sf_clear();
  qcnf_test::clear_logs();
  {
    QcnfLock lock;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return out;
    EXPECT_TRUE(qcnf_parse_config_file(f));
    fclose(f);
    out.logs = qcnf_test::captured_logs();
    std::vector<uint32_t> ids;
    for (uint32_t id = 1; id <= 40; ++id) ids.push_back(id);
    QcnfFileWriter w;
    qcnf_pp_write_records(w, ids, ids);
    for (const std::string& c : w.chunks()) out.records += c;
  }
  out.files = qcnf_sf_count();
  qcnf_file_set_stage_piece(0);
  return out;
}

// The loader's helpers read the PP lines' columns ahead of it, each piece of the file on
// its own; the lines are then taken in file order as if the loader had read them. Damaged,
// duplicate and cut lines, lines in a stored file's content, an over-long line and a file
// that ends without a line end load to the same records with the same log lines in the
// same order, whatever the pieces.
TEST_F(PpFileTest, LinesStagedAheadLoadAsTheLoaderReadsThem) {
  for (uint32_t n = 1; n <= 12; ++n) {
    if (n == 7) continue;
    (void)add_pair(n);
  }
  QcnfPp_t full = full_pair();
  ASSERT_EQ(set(full), RV_OK);
  save_and_reload();
  const std::string good = file_text();
  const std::vector<std::string> devs = lines_of(good, "PPD|"), usrs = lines_of(good, "PPU|"),
                                 adds = lines_of(good, "PPUA|");
  ASSERT_EQ(devs.size(), 12u);
  ASSERT_EQ(usrs.size(), 12u);
  ASSERT_EQ(adds.size(), 12u);
  auto replaced = [](std::string text, const std::string& line, const std::string& by) {
    const size_t at = text.find(line + "\r\n");
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, line.size() + 2, by);
    return text;
  };
  // A user and a device of their own (id, number, additional id, IPEI).
  auto new_user = [&](int uid) {
    char column[6];
    snprintf(column, sizeof column, "%5d", uid);
    return with_column(with_column(with_column(usrs[5], 1, column), 6, "50" + std::to_string(uid)),
                       9, "");
  };
  // A stored file whose content holds record lines: read as bytes, never as records.
  const std::string content =
      new_user(30) + "\r\n" + with_column(with_column(devs[5], 1, "   30"), 4, "") + "\r\nmore\r\n";
  const std::string file_entry = "FILE|     65539|1700000001|" + std::to_string(content.size()) +
                                 "|x.coa\r\n------\r\n" + content + "------\r\n\r\n";
  struct Case {
    const char* what;
    std::string text;
  } cases[] = {
      {"as written", good},
      {"damaged columns",
       replaced(replaced(replaced(good, devs[2], with_column(devs[2], 1, "  1x3") + "\r\n"),
                         devs[4], with_column(devs[4], 9, std::string(31, 'A') + "G") + "\r\n"),
                usrs[3], with_column(usrs[3], 14, "   22") + "\r\n")},
      {"damaged additions",
       replaced(replaced(replaced(good, adds[2], with_column(adds[2], 3, "999") + "\r\n"),
                         adds[5], with_column(adds[5], 8, "12") + "\r\n"),
                adds[3], with_column(adds[3], 1, "  444") + "\r\n")},
      {"cut lines", replaced(replaced(good, devs[8], devs[8].substr(0, 60) + "\r\n"), usrs[8],
                             usrs[8].substr(0, 200) + "\r\n")},
      {"later lines of a loaded id",
       replaced(
           replaced(good, usrs[10], usrs[10] + "\r\n" + with_column(usrs[1], 5, "second") + "\r\n"),
           devs[10], devs[10] + "\r\n" + with_column(devs[1], 3, "1700000099") + "\r\n") +
           adds[1] + "\r\n"},
      {"record lines in a stored file", good + file_entry},
      {"an over-long line", replaced(good, usrs[6], "PPU|" + std::string(9700, '1') + "\r\n")},
      {"bare line ends",
       replaced(replaced(good, devs[3], devs[3] + "\n"), usrs[3], usrs[3] + "\n")},
      {"no line end at the end", good + new_user(33)},
  };
  const std::string path = dir_ + "/staged.txt";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << c.text;
    }
    const LoadResult alone = load_file(path, SIZE_MAX);
    EXPECT_FALSE(alone.records.empty());
    for (size_t piece : {61, 700, 1500, 4096}) {
      SCOPED_TRACE(testing::Message() << "pieces of " << piece << " bytes");
      const LoadResult staged = load_file(path, piece);
      EXPECT_EQ(staged.logs, alone.logs);
      EXPECT_EQ(staged.records, alone.records);
      EXPECT_EQ(staged.files, alone.files);
    }
  }
  // The cases did what they meant to: a damaged line is dropped with its line, a stored
  // file's record lines stay content, the last line is read without a line end.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cases[1].text;
  const LoadResult damaged = load_file(path, 61);
  int dropped = 0;
  for (const std::string& l : damaged.logs)
    dropped += l.find("QCNF: PPD line") != std::string::npos ||
               l.find("QCNF: PPU line") != std::string::npos;
  EXPECT_EQ(dropped, 3);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cases[5].text;
  EXPECT_EQ(load_file(path, 61).records.find("PPU|   30|"), std::string::npos);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << cases[8].text;
  EXPECT_NE(load_file(path, 61).records.find("PPU|   33|"), std::string::npos);
}

// A text field of a record, cut to its size.
template <size_t N>
void fill(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

// Records with every column at its edges: values wider than their columns, negative and
// out-of-table values, texts full, escaped, multi-byte or not UTF-8 at all.
void insert_edge_records() {
  QcnfPpDev_t full = full_pair().dev;
  full.ppn = 3;
  full.subscr_state = 3;
  full.ts = 1700000001;
  full.ts_admin = 1700000002;
  full.ts_subscr = 1700000003;
  full.ts_roaming = 1700000004;
  full.ts_relation = 1700000005;
  fill(full.ipei, pp_ipei(3));
  fill(full.ac, "12345678");
  for (int i = 0; i < 16; ++i) full.uak[i] = static_cast<uint8_t>(0x31 * i);
  QcnfPpDev_t wide{};
  wide.ppn = 49999;
  wide.ppn_sec = 123456;
  wide.ts = INT32_MIN;
  wide.ts_roaming = -1;
  wide.ts_admin = INT32_MAX;
  wide.modic_type = 0xFF;
  wide.flags = 0xFFFFFFFFu;
  wide.hw_type = -1;
  wide.rel_type = 77;
  wide.subscr_state = 2;  // not subscribed: no UAK text
  wide.roaming_state = 9;
  wide.uid = 65535;
  memset(wide.location_data, 0xFF, sizeof wide.location_data);
  QcnfPpDev_t zero{};
  zero.ppn = 50000;
  zero.subscr_state = 1;  // subscribed without IPEI
  for (const QcnfPpDev_t& d : {full, wide, zero})
    ASSERT_EQ(qcnf_pp_dev_insert(d), PpSlotResult::kOk);

  QcnfPpUsr_t rich = full_pair().usr;
  rich.uid = 3;
  fill(rich.number, "3003");
  fill(rich.sip_password, "sip-3");
  fill(rich.service_password, "svc-3");
  rich.ts = 1700000011;
  rich.ts_admin = 1700000012;
  rich.ts_roaming = 1700000013;
  rich.ppn = 3;
  rich.rel_type = PP_REL_DYNAMIC;
  rich.hold_ring_back = 2;
  QcnfPpUsr_t edge{};
  edge.uid = 49999;
  edge.uid_sec = 65535;
  edge.ts = INT32_MIN;
  edge.ts_admin = INT32_MAX;
  edge.ts_roaming = -1;
  edge.flags = 0xFFFFFFFFu;
  edge.ppn = -7;
  edge.rel_type = 99;
  edge.monitoring_mode = 64;
  edge.zcm_profile_id = -123456;
  edge.fixed_sip_port = 65535;
  edge.icom_auto_answer = -1;
  edge.icom_mic_mute = 12345;
  edge.icom_warning_tone = 0;
  edge.icom_barge_in = 2;
  edge.conf_port = 0;
  edge.ppn_old = -1;
  std::string umlauts;
  for (int i = 0; i < 20; ++i) umlauts += "\xC3\xBC";  // 20 characters in 40 bytes
  fill(edge.name, umlauts);
  fill(edge.number, "49^|999");
  fill(edge.add_id, std::string(64, '|'));
  fill(edge.hierarchy1,
       "a\xFF\xFE"
       "b");
  fill(edge.hierarchy2, std::string(32, 'h'));
  fill(edge.voice_mail_number, std::string(62, '9'));
  fill(edge.sip_user, std::string(126, '^'));
  fill(edge.credential_password, std::string(128, 'p'));
  fill(edge.service_user_name, "\xE2\x82\xAC|");
  fill(edge.pin, std::string(64, '7'));
  fill(edge.key_lock_pin, "0000");
  fill(edge.sip_password, std::string(32, 's'));
  fill(edge.service_password, "x");
  edge.language = 255;
  edge.hold_ring_back = -5;
  edge.call_waiting_off = 1;
  edge.key_lock_enable = 0;
  edge.key_lock_time = -30;
  edge.use_sip_user_name = 2;
  edge.use_sip_auth = -2;
  edge.cf_mode = -2;
  edge.cf_time = 65535;
  fill(edge.cf_dest, std::string(62, '^'));
  edge.conf_server_mode = 57;
  std::string uri;
  while (uri.size() < 512) uri += "sip:|^\xC3\xA9";
  uri.resize(510);
  fill(edge.conf_server_uri, uri);
  QcnfPpUsr_t bare{};
  bare.uid = 50000;
  fill(bare.number, "5");
  fill(bare.pin, "1234");
  bare.conf_server_mode = 50;  // a conference line without a URI
  for (const QcnfPpUsr_t& u : {rich, edge, bare})
    ASSERT_EQ(qcnf_pp_usr_insert(u, false), PpSlotResult::kOk);
}

// The record lines are written piece by piece without formats; these are the bytes the
// formats of the file gave (the golden file was written by them). Set HVN_UPDATE_GOLDEN=1
// to rewrite it after a deliberate change of the format.
TEST_F(PpFileTest, RecordLinesAreByteForByteThoseOfTheFormat) {
  QcnfFileWriter w;
  {
    QcnfLock lock;
    insert_edge_records();
    qcnf_pp_write_records(w, {3, 49999, 50000}, {3, 49999, 50000});
  }
  ASSERT_FALSE(w.failed());
  std::string actual;
  for (const std::string& c : w.chunks()) actual += c;
  const std::string golden = std::string(HVN_TEST_DATA) + "/pp_lines.golden";
  const char* update = getenv("HVN_UPDATE_GOLDEN");
  if (update != nullptr && *update == '1') qcnf_test::write_file(golden, actual);
  EXPECT_EQ(actual, qcnf_test::read_file(golden));
}

}  // namespace
