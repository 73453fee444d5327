// PP records: counters, link counts, user flag rules and the enciphered side tables.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "pp_fixture.h"
#include "qcnf_bf.h"
#include "qcnf_pp.h"

namespace {

class PpRecordsTest : public PpFixture {};

TEST_F(PpRecordsTest, FreshStoreHasEmptyCounters) {
  EXPECT_EQ(qcnf_pp_usr_count(), 0);
  EXPECT_EQ(qcnf_pp_dev_count(), 0);
  EXPECT_EQ(qcnf_get_num_pp_linked(), 0);
  EXPECT_EQ(qcnf_pp_permanent_count(), 0);
  EXPECT_EQ(qcnf_last_uid, 1u);
  EXPECT_EQ(qcnf_last_ppn, 0u);
  EXPECT_EQ(qcnf_pp_usr_if_used(1), nullptr);
  EXPECT_EQ(qcnf_pp_dev_if_used(QCNF_PP_MAX_PPN), nullptr);
  EXPECT_EQ(qcnf_pp_dev_slot(0), nullptr);
  EXPECT_EQ(qcnf_pp_usr_slot(QCNF_PP_MAX_UID + 1), nullptr);
  ASSERT_NE(qcnf_pp_usr_slot(QCNF_PP_MAX_UID), nullptr);
  EXPECT_EQ(qcnf_pp_usr_slot(QCNF_PP_MAX_UID)->flags, 0u);
}

TEST_F(PpRecordsTest, LinkCountFollowsRelationTypeChanges) {
  struct Step {
    uint32_t ppn;
    int32_t rel;
    int linked;
  };
  ASSERT_EQ(insert_device(1, pp_ipei(1), PP_REL_DYNAMIC), PpSlotResult::kOk);
  ASSERT_EQ(insert_device(2, pp_ipei(2)), PpSlotResult::kOk);
  ASSERT_EQ(insert_device(3, pp_ipei(3), PP_REL_FIXED), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_get_num_pp_linked(), 2);
  const Step steps[] = {
      {1, PP_REL_FIXED, 2},    // dynamic -> fixed: still linked
      {3, PP_REL_UNBOUND, 1},  // fixed -> unbound
      {2, PP_REL_DYNAMIC, 2},  // unbound -> dynamic
      {2, PP_REL_DYNAMIC, 2},  // same again
      {3, PP_REL_UNBOUND, 2},  // unbound stays unbound
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "PPN " << s.ppn << " rel " << s.rel);
    ASSERT_EQ(qcnf_pp_dev_set_rel_type(s.ppn, s.rel), PpSlotResult::kOk);
    EXPECT_EQ(qcnf_get_num_pp_linked(), s.linked);
  }
  ASSERT_EQ(qcnf_pp_dev_erase(1), PpSlotResult::kOk);  // a linked device goes
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
  ASSERT_EQ(qcnf_pp_dev_erase(3), PpSlotResult::kOk);  // an unlinked one
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
  EXPECT_EQ(qcnf_pp_dev_count(), 1);
}

TEST_F(PpRecordsTest, LinkCounterRepairsItselfByRecounting) {
  // Below zero: recounted, never wraps.
  dec_num_pp_linked();
  EXPECT_EQ(qcnf_get_num_pp_linked(), 0);
  ASSERT_EQ(insert_device(5, pp_ipei(5), PP_REL_DYNAMIC), PpSlotResult::kOk);
  ASSERT_EQ(insert_device(9, pp_ipei(9)), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
  // Above the device count: recounted from the table.
  inc_num_pp_linked();
  EXPECT_EQ(qcnf_get_num_pp_linked(), 2);
  inc_num_pp_linked();
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
  recalc_num_pp_linked();
  EXPECT_EQ(qcnf_get_num_pp_linked(), 1);
}

TEST_F(PpRecordsTest, UserCountersAndPermanentLimit) {
  for (uint32_t uid = 1; uid <= QCNF_PP_MAX_PERMANENT + 1; ++uid) {
    ASSERT_EQ(insert_user(uid, pp_number(uid)), PpSlotResult::kOk);
    ASSERT_EQ(qcnf_pp_usr_set_permanent(uid, true), PpSlotResult::kOk);
  }
  // The 513th permanent user leaves the counter at its maximum.
  EXPECT_EQ(qcnf_pp_permanent_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT));
  EXPECT_EQ(qcnf_pp_usr_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT + 1));
  ASSERT_EQ(qcnf_pp_usr_set_permanent(1, false), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_permanent_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT - 1));
  ASSERT_EQ(qcnf_pp_usr_erase(2), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_permanent_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT - 2));
  EXPECT_EQ(qcnf_pp_usr_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT));
  EXPECT_EQ(qcnf_pp_usr_erase(2), PpSlotResult::kNotInUse);
  EXPECT_EQ(qcnf_pp_usr_count(), static_cast<int>(QCNF_PP_MAX_PERMANENT));
}

TEST_F(PpRecordsTest, AddedUsersGetMigrationAndVipFlags) {
  QcnfPpUsr_t u{};
  u.uid = 10;
  strcpy(u.number, "10");
  u.monitoring_mode = 49;
  ASSERT_EQ(qcnf_pp_usr_insert(u, false), PpSlotResult::kOk);
  const QcnfPpUsr_t* s = qcnf_pp_usr_if_used(10);
  EXPECT_EQ(s->flags, QCNF_PP_IN_USE | PP_USR_VIP | PP_USR_AUTH_LOGOUT_MIGRATED);

  // While the file is read the migration flag is left to the file reader.
  u.uid = 11;
  strcpy(u.number, "11");
  u.monitoring_mode = 0;
  ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_usr_if_used(11)->flags, QCNF_PP_IN_USE);
  EXPECT_EQ(insert_user(12, ""), PpSlotResult::kNumberEmpty);
}

// Deciphers a side-table text the way the file reader will: key = the blank-filled number.
std::string decipher(const char* number, const char* hex, size_t digits, size_t field_size) {
  uint8_t key[63];
  memset(key, ' ', sizeof key);
  memcpy(key, number, strlen(number) + 1);
  std::string text(hex, digits);
  std::vector<char> out(field_size, '\0');
  qcnf_util_decrypt_field(key, sizeof key, text.c_str(), out.data(), field_size);
  return out.data();
}

TEST_F(PpRecordsTest, UakTextFollowsSubscriptionAndIpei) {
  ASSERT_EQ(insert_device(4, pp_ipei(4), PP_REL_UNBOUND, 0), PpSlotResult::kOk);
  EXPECT_STREQ(qcnf_pp_uak_text(4), "");
  ASSERT_EQ(insert_device(5, pp_ipei(5), PP_REL_UNBOUND, 1), PpSlotResult::kOk);
  const QcnfPpDev_t* d = qcnf_pp_dev_if_used(5);
  auto deciphers_to_uak = [&](const char* text) {
    uint8_t key[16];
    memcpy(key, d->ipei, sizeof key);
    uint8_t uak[16];
    qcnf_util_decrypt_hex16(key, text, uak);
    return memcmp(uak, d->uak, 16) == 0;
  };
  std::string first = qcnf_pp_uak_text(5);
  ASSERT_EQ(first.size(), 32u);
  EXPECT_TRUE(deciphers_to_uak(first.c_str()));
  // A new IPEI is the text's new key.
  ASSERT_EQ(qcnf_pp_dev_set_ipei(5, pp_ipei(55).c_str()), PpSlotResult::kOk);
  EXPECT_NE(first, qcnf_pp_uak_text(5));
  EXPECT_TRUE(deciphers_to_uak(qcnf_pp_uak_text(5)));
  // Back to unsubscribed: the text goes, the plain UAK stays as requested.
  uint8_t uak[16];
  memset(uak, 0x5A, sizeof uak);
  ASSERT_EQ(qcnf_pp_dev_set_subscr(5, 0, uak), PpSlotResult::kOk);
  EXPECT_STREQ(qcnf_pp_uak_text(5), "");
  EXPECT_EQ(memcmp(d->uak, uak, 16), 0);
  ASSERT_EQ(qcnf_pp_dev_set_subscr(5, 3, uak), PpSlotResult::kOk);
  EXPECT_TRUE(deciphers_to_uak(qcnf_pp_uak_text(5)));
  ASSERT_EQ(qcnf_pp_dev_erase(5), PpSlotResult::kOk);
  EXPECT_STREQ(qcnf_pp_uak_text(5), "");
}

TEST_F(PpRecordsTest, SecretTextsAreKeyedByTheNumber) {
  QcnfPpUsr_t u{};
  u.uid = 7;
  strcpy(u.number, "4711");
  strcpy(u.pin, "9876");
  strcpy(u.sip_password, "sip-secret");
  strcpy(u.key_lock_pin, "1357");
  ASSERT_EQ(qcnf_pp_usr_insert(u, false), PpSlotResult::kOk);
  const QcnfPpSecretCache_t* c = qcnf_pp_secret_cache(7);
  EXPECT_EQ(decipher("4711", c->pin_text, sizeof c->pin_text, sizeof u.pin), "9876");
  EXPECT_EQ(decipher("4711", c->sip_password_text, sizeof c->sip_password_text, 65), "sip-secret");
  EXPECT_EQ(decipher("4711", c->key_lock_pin_text, sizeof c->key_lock_pin_text, 9), "1357");
  EXPECT_EQ(c->service_password_text[0], '\0');  // empty password: no text

  // A new number re-enciphers every text under the new key (when they are read).
  ASSERT_EQ(qcnf_pp_usr_set_number(7, "4712"), PpSlotResult::kOk);
  c = qcnf_pp_secret_cache(7);
  EXPECT_EQ(decipher("4712", c->pin_text, sizeof c->pin_text, sizeof u.pin), "9876");
  EXPECT_EQ(decipher("4712", c->sip_password_text, sizeof c->sip_password_text, 65), "sip-secret");

  // Which texts a change makes stale.
  QcnfPpUsr_t a = *qcnf_pp_usr_if_used(7);
  QcnfPpUsr_t b = a;
  strcpy(b.pin, "1111");
  EXPECT_EQ(qcnf_pp_secrets_changed(a, b), static_cast<unsigned>(PP_SECRET_PIN));
  b = a;
  strcpy(b.service_password, "svc");
  EXPECT_EQ(qcnf_pp_secrets_changed(a, b), static_cast<unsigned>(PP_SECRET_SERVICE));
  b = a;
  strcpy(b.number, "1");
  EXPECT_EQ(qcnf_pp_secrets_changed(a, b), static_cast<unsigned>(PP_SECRET_ALL));
  EXPECT_EQ(qcnf_pp_secrets_changed(a, a), 0u);

  // Loading leaves the PIN texts to the file's own lines; erasing clears them all.
  u.uid = 8;
  strcpy(u.number, "4713");
  ASSERT_EQ(qcnf_pp_usr_insert(u, true), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_secret_cache(8)->pin_text[0], '\0');
  EXPECT_NE(qcnf_pp_secret_cache(8)->sip_password_text[0], '\0');
  ASSERT_EQ(qcnf_pp_usr_erase(7), PpSlotResult::kOk);
  EXPECT_EQ(qcnf_pp_secret_cache(7)->pin_text[0], '\0');
}

// Texts as a file may give them come back from the side table exactly as given, whatever
// their case and number of digits (at most their field's).
TEST_F(PpRecordsTest, LoadedTextsOfEveryWrittenFormReadBackExactly) {
  auto digits = [](size_t n, const char* from) {
    std::string s;
    while (s.size() < n) s += from;
    return s.substr(0, n);
  };
  struct Case {
    const char* what;
    unsigned which;
    std::string text;
    std::string back;  // as read back
  };
  const std::string full_pin = digits(256, "0123456789ABCDEF");
  const Case cases[] = {
      {"PIN as HVN writes it", PP_SECRET_PIN, full_pin, full_pin},
      {"PIN in lower case", PP_SECRET_PIN, digits(256, "fedcba9876543210"),
       digits(256, "fedcba9876543210")},
      {"PIN in mixed case", PP_SECRET_PIN, digits(256, "aB3"), digits(256, "aB3")},
      {"PIN of an odd number of digits", PP_SECRET_PIN, digits(37, "9F"), digits(37, "9F")},
      {"PIN longer than its field", PP_SECRET_PIN, full_pin + "ABCD", full_pin},
      {"SIP password of digits only", PP_SECRET_SIP, digits(128, "42"), digits(128, "42")},
      {"SIP password of one digit", PP_SECRET_SIP, "7", "7"},
      {"service password in lower case", PP_SECRET_SERVICE, digits(64, "0a"), digits(64, "0a")},
      {"service password in mixed case", PP_SECRET_SERVICE, digits(128, "Ee0"), digits(128, "Ee0")},
      {"key-lock PIN in mixed case", PP_SECRET_KEY_LOCK, "0123abcdABCD0123", "0123abcdABCD0123"},
      {"key-lock PIN of 15 digits", PP_SECRET_KEY_LOCK, digits(15, "C1"), digits(15, "C1")},
  };
  ASSERT_EQ(insert_user(3, "300", "", true), PpSlotResult::kOk);
  // Another user's texts are loaded between: each user keeps its own.
  ASSERT_EQ(insert_user(4, "400", "", true), PpSlotResult::kOk);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    qcnf_pp_load_secret_text(3, c.which, c.text.data(), c.text.size());
    qcnf_pp_load_secret_text(4, c.which, full_pin.data(), full_pin.size());
    const QcnfPpSecretCache_t* t = qcnf_pp_secret_cache(3);
    const char* text = c.which == PP_SECRET_PIN       ? t->pin_text
                       : c.which == PP_SECRET_SIP     ? t->sip_password_text
                       : c.which == PP_SECRET_SERVICE ? t->service_password_text
                                                      : t->key_lock_pin_text;
    const size_t size = c.which == PP_SECRET_PIN ? 256 : c.which == PP_SECRET_KEY_LOCK ? 16 : 128;
    EXPECT_EQ(std::string(text, strnlen(text, size)), c.back);
  }
  // Each text was replaced by the next of its kind; the others stayed.
  const QcnfPpSecretCache_t* t = qcnf_pp_secret_cache(3);
  EXPECT_EQ(std::string(t->pin_text, 256), full_pin);
  EXPECT_EQ(std::string(t->key_lock_pin_text), digits(15, "C1"));
}

}  // namespace
