// The enciphered side texts: made when read or when the file is written, one key setup
// per record over helper threads, and equal to what enciphering each field gives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pp_set_util.h"
#include "qcnf_bf.h"

namespace {

class PpEncipherTest : public PpSetFixture {};

// A field enciphered on its own, as the file holds it: key = the number with its NUL in
// 63 blanks.
std::string field_text(const char* number, const char* field, size_t size) {
  uint8_t key[63];
  memset(key, ' ', sizeof key);
  memcpy(key, number, strlen(number) + 1);
  std::vector<char> out(2 * size - 2);
  qcnf_util_encrypt_field_n(key, sizeof key, field, size, out.data(), out.size());
  return std::string(out.data(), out.size());
}

// What the texts of a stored user must hold.
void expect_user_texts(uint32_t uid) {
  SCOPED_TRACE(testing::Message() << "UID " << uid);
  const QcnfPpUsr_t* u = qcnf_pp_usr_if_used(uid);
  ASSERT_NE(u, nullptr);
  const QcnfPpSecretCache_t* c = qcnf_pp_secret_cache(uid);
  char pin9[9] = {};
  memcpy(pin9, u->key_lock_pin, strnlen(u->key_lock_pin, 4));
  EXPECT_EQ(std::string(c->pin_text, 256), field_text(u->number, u->pin, sizeof u->pin));
  if (u->sip_password[0] != '\0')
    EXPECT_EQ(std::string(c->sip_password_text, 128),
              field_text(u->number, u->sip_password, sizeof u->sip_password));
  else
    EXPECT_EQ(c->sip_password_text[0], '\0');
  EXPECT_EQ(std::string(c->service_password_text, 128),
            field_text(u->number, u->service_password, sizeof u->service_password));
  EXPECT_EQ(std::string(c->key_lock_pin_text, 16), field_text(u->number, pin9, sizeof pin9));
}

void expect_uak_text(uint32_t ppn) {
  const QcnfPpDev_t* d = qcnf_pp_dev_if_used(ppn);
  ASSERT_NE(d, nullptr);
  char want[33] = "";
  uint8_t key[16];
  memcpy(key, d->ipei, sizeof key);  // the IPEI field with its NUL
  if (d->subscr_state != 0) qcnf_util_encrypt_hex16(key, d->uak, want);
  EXPECT_STREQ(qcnf_pp_uak_text(ppn), want) << "PPN " << ppn;
}

TEST_F(PpEncipherTest, ChangesLeaveTextsStaleUntilTheyAreRead) {
  QcnfPp_t pp = add_pair(1);
  QcnfLock lock;
  EXPECT_EQ(qcnf_pp_pending_count(), 2);  // the new user and the new device
  expect_user_texts(1);
  expect_uak_text(1);
  EXPECT_EQ(qcnf_pp_pending_count(), 0);

  // A new number makes every text of the user stale; a new IPEI the device's UAK text.
  snprintf(pp.usr.number, sizeof pp.usr.number, "4712");
  snprintf(pp.dev.ipei, sizeof pp.dev.ipei, "%s", pp_ipei(8).c_str());
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_pp_pending_count(), 2);
  expect_user_texts(1);
  expect_uak_text(1);

  // An emptied SIP password and an unsubscribed device lose their texts at once.
  pp = {};
  ASSERT_EQ(qcnf_get_pp(&pp, 1, 0), RV_OK);
  pp.usr.sip_password[0] = '\0';
  pp.dev.subscr_state = 0;
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  EXPECT_EQ(qcnf_pp_secret_cache(1)->sip_password_text[0], '\0');
  EXPECT_STREQ(qcnf_pp_uak_text(1), "");
  // A name does not touch the texts.
  pp.dev.subscr_state = 3;
  ASSERT_EQ(set(pp), RV_OK);
  snprintf(pp.usr.name, sizeof pp.usr.name, "other");
  ASSERT_EQ(set(pp), RV_OK);
  EXPECT_EQ(qcnf_pp_pending_count(), 1);  // the device's UAK only
  expect_uak_text(1);
}

TEST_F(PpEncipherTest, ManyRecordsAreEncipheredOnHelperThreads) {
  constexpr uint32_t kPairs = 3000;
  for (uint32_t n = 1; n <= kPairs; ++n) {
    QcnfPp_t pp = pp_new_pair(n);
    if (n % 5 == 0) pp.usr.sip_password[0] = '\0';
    if (n % 7 == 0) pp.dev.subscr_state = 0;
    ASSERT_EQ(set(pp), RV_OK);
  }
  take_notes();
  QcnfLock lock;
  const int due = qcnf_pp_pending_count();
  EXPECT_EQ(due, static_cast<int>(kPairs + kPairs - kPairs / 7));
  EXPECT_EQ(qcnf_pp_encipher_pending(), due);
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  EXPECT_EQ(qcnf_pp_encipher_pending(), 0);
  for (uint32_t id = 1; id <= kPairs; ++id) {
    expect_user_texts(id);
    expect_uak_text(id);
  }
  EXPECT_EQ(qcnf_pp_pending_count(), 0);  // the reads found finished texts
}

TEST_F(PpEncipherTest, WritingTheFileEnciphersStaleTexts) {
  for (uint32_t n = 1; n <= 50; ++n) add_pair(n);
  {
    QcnfLock lock;
    ASSERT_EQ(qcnf_pp_pending_count(), 100);
  }
  const std::string before = file_text();
  // With the PP write switch off the PP part of the writer does not run.
  qcnf_file_set_pp_write(0);
  qcnf_mark_changed();
  (void)qcnf_flush_config_file();
  qcnf_file_set_pp_write(1);
  {
    QcnfLock lock;
    EXPECT_EQ(qcnf_pp_pending_count(), 100);
  }
  qcnf_mark_changed();
  (void)qcnf_flush_config_file();
  QcnfLock lock;
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  for (uint32_t id = 1; id <= 50; ++id) {
    expect_user_texts(id);
    expect_uak_text(id);
  }
  EXPECT_NE(file_text().find("configuration file"), std::string::npos);
}

TEST_F(PpEncipherTest, ErasedRecordsLeaveNoStaleEntries) {
  QcnfPp_t pp = add_pair(1);
  ASSERT_EQ(set(pp, 1, 1), RV_OK);
  QcnfLock lock;
  EXPECT_EQ(qcnf_pp_pending_count(), 0);
  EXPECT_EQ(qcnf_pp_encipher_pending(), 0);
  EXPECT_EQ(qcnf_pp_secret_cache(1)->pin_text[0], '\0');
  EXPECT_STREQ(qcnf_pp_uak_text(1), "");
}

}  // namespace
