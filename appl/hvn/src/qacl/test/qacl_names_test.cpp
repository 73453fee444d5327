// The QACL message-code table, the event-type names and the enumerated types.
#include "qacl_names.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "qacl_enums.h"

namespace {

// Numbers run from 1536 to 1717, and the rows straddle both ends: 1535 and 1718 must give null
// rather than a neighbour's name. Where a marker shares a number with a message, the message's
// name has to win, as with 1598, which reads as QACL_OPEN_RES and not as QACL_SIGNAL_REQ_LAST.
TEST(QaclNames, SignalNumberToName) {
  struct {
    uint32_t signo;
    const char* name;
  } rows[] = {
      {1536, "QACL_START_CMD"},
      {1538, "QACL_STATUS_CMD"},
      {1539, "QACL_OPEN_REQ"},  // not the markers that share the number
      {1597, "QACL_SETSYSTEMUPDATETRIGGER_REQ"},
      {1598, "QACL_OPEN_RES"},
      {1603, "QACL_PING_RES"},
      {1614, "QACL_SETDECTSUBSCRIPTIONMODE_RES"},
      {1656, "QACL_SETSYSTEMUPDATETRIGGER_RES"},
      {1657, "QACL_CLOSE_EVT"},
      {1696, "QACL_PPSTATE_EVT"},
      {1716, "QACL_SYSTEMUPDATETRIGGERCNF_EVT"},
      {1717, "QACL_SIGNAL_EVT_LAST"},
      {1718, nullptr},
      {1535, nullptr},
      {0xFFFFFFFF, nullptr},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.signo);
    const char* n = Qacl::signo_to_string(r.signo);
    if (r.name) {
      ASSERT_NE(n, nullptr);
      EXPECT_STREQ(n, r.name);
    } else {
      EXPECT_EQ(n, nullptr);
    }
  }
}

TEST(QaclNames, NameToSignalNumber) {
  uint32_t s = 0;
  EXPECT_TRUE(Qacl::string_to_signo("QACL_PING_RES", s));
  EXPECT_EQ(s, 1603u);
  // Markers can be looked up by name even though the reverse lookup prefers the message: 1598
  // comes back here but reads as QACL_OPEN_RES.
  EXPECT_TRUE(Qacl::string_to_signo("QACL_SIGNAL_REQ_LAST", s));
  EXPECT_EQ(s, 1598u);
  // A value no lookup has produced, so the last check shows that a failed lookup leaves the output
  // untouched.
  s = 42;
  EXPECT_FALSE(Qacl::string_to_signo("qacl_ping_res", s));
  EXPECT_FALSE(Qacl::string_to_signo(nullptr, s));
  EXPECT_EQ(s, 42u);
}

TEST(QaclNames, EveryNumberHasOneNameAndResponsesFollowRequests) {
  size_t rows = 0;
  // The table ends at a row with a null name. Its 191 rows exceed the 182 numbers from 1536 to
  // 1717 because markers have rows of their own.
  for (const QaclEnumEntry_t* e = kQaclMessageCodes; e->name; ++e) ++rows;
  EXPECT_EQ(rows, 191u);
  std::set<std::string> names;
  for (uint32_t s = QACL_SIGNAL_FIRST; s < QACL_SIGNAL_LAST; ++s) {
    const char* n = Qacl::signo_to_string(s);
    // Must stop the test on null, since a std::string is built from the pointer next, and again in
    // the request loop below.
    ASSERT_NE(n, nullptr) << s;
    EXPECT_TRUE(names.insert(n).second) << n;
    uint32_t back = 0;
    EXPECT_TRUE(Qacl::string_to_signo(n, back));
    EXPECT_EQ(back, s);
  }
  // Requests and responses keep the same order at a fixed distance, so adding a request means
  // adding its response at the matching place. QACL_OPEN_REQ is 1539 and QACL_OPEN_RES 1598, a
  // distance of 59.
  for (uint32_t r = QACL_SIGNAL_REQ_FIRST; r < QACL_SIGNAL_REQ_LAST; ++r) {
    std::string req = Qacl::signo_to_string(r);
    std::string res = Qacl::signo_to_string(r + QACL_REQ_TO_RES);
    // Dropping four characters removes "_REQ": "QACL_OPEN_REQ" becomes "QACL_OPEN", then
    // "QACL_OPEN_RES".
    EXPECT_EQ(req.substr(0, req.size() - 4) + "_RES", res);
  }
  EXPECT_TRUE(qacl_is_event(QACL_CLOSE_EVT));
  // The end marker has a name but is no event; the range stops before it, at 1716.
  EXPECT_FALSE(qacl_is_event(QACL_SIGNAL_EVT_LAST));
  EXPECT_FALSE(qacl_is_event(-1));
}

TEST(QaclNames, EventTypes) {
  size_t rows = 0;
  for (const QaclEnumEntry_t* e = kQaclEventTypeNames; e->name; ++e) ++rows;
  EXPECT_EQ(rows, 88u);
  // The numbering has gaps, so a value between named ones can still give null.
  EXPECT_EQ(Qacl::to_string(static_cast<QaclEventType_t>(54)), nullptr);
  EXPECT_STREQ(Qacl::to_string(QACL_EVENTTYPE_SYSTEMCNF), "SystemCnf");
  EXPECT_STREQ(Qacl::to_string(QACL_EVENTTYPE_NONE), "None");
  QaclEventType_t t = QACL_EVENTTYPE_NONE;
  EXPECT_TRUE(Qacl::from_string("SIPCiphers", t));
  EXPECT_EQ(t, 90);
  EXPECT_FALSE(Qacl::from_string("sipciphers", t));
  EXPECT_EQ(t, 90);
  // This lookup gives the enumerator's identifier, while to_string gives the short text, such as
  // "SystemCnf".
  EXPECT_STREQ(Qacl::event_type_enum_name(82), "QACL_EVENTTYPE_ROAMING");
  EXPECT_STREQ(Qacl::event_type_enum_name(41), "QACL_EVENTTYPE_PPCALLSTATERINGING");
  EXPECT_EQ(QACL_EVENTTYPE_PPTRANSACTIONDETACH, 70);
  EXPECT_EQ(QACL_EVENTTYPE_RFPCNF, 73);
}

}  // namespace

// ---- the enumerated types and their name tables ----

namespace {

// E appears in no parameter, so callers must name it. The checks inside are EXPECT because gtest's
// ASSERT macros need a function returning void.
template <class E>
size_t rows_of() {
  size_t n = 0;
  for (const QaclEnumEntry_t* r = QaclEnumTable<E>::rows; r->name; ++r) {
    EXPECT_GE(r->value, 0) << r->name;  // -1 means "no row"
    EXPECT_NE(r->name[0], '\0');
    ++n;
  }
  return n;
}

TEST(QaclEnums, TablesHaveTheirRows) {
  EXPECT_EQ(rows_of<QaclErrCodeType_t>(), 32u);
  EXPECT_EQ(rows_of<QaclHealthComponentType_t>(), 20u);
  EXPECT_EQ(rows_of<QaclHwType_t>(), 18u);
  EXPECT_EQ(rows_of<QaclLanguageType_t>(), 18u);
  EXPECT_EQ(rows_of<QaclPPTransactionType_t>(), 19u);
  EXPECT_EQ(rows_of<QaclPermissionType_t>(), 10u);
  EXPECT_EQ(rows_of<QaclMessageConfirmationType_t>(), 9u);
  EXPECT_EQ(rows_of<QaclMessageMelodyType_t>(), 11u);
  EXPECT_EQ(rows_of<QaclMessageEncodingType_t>(), 1u);
  EXPECT_EQ(rows_of<QaclEncapsulatedEventKindType_t>(), 5u);
  EXPECT_EQ(rows_of<QaclEncapsulatedResponseKindType_t>(), 4u);
}

TEST(QaclEnums, Lookups) {
  EXPECT_STREQ(Qacl::to_string(static_cast<QaclHwType_t>(10)), "GAP");
  EXPECT_EQ(Qacl::to_string(static_cast<QaclHwType_t>(18)), nullptr);

  QaclPPSubscribedType_t sub = QaclPPSubscribedType_t::No;
  EXPECT_TRUE(Qacl::from_string("Yes", sub));
  EXPECT_EQ(static_cast<int>(sub), 3);
  // Yes is 3 and 2 has no name, so these values can't be treated as a dense index.
  EXPECT_EQ(Qacl::to_string(static_cast<QaclPPSubscribedType_t>(2)), nullptr);

  QaclForwardStateType_t fwd = QaclForwardStateType_t::Busy;
  EXPECT_FALSE(Qacl::from_string("off", fwd));
  EXPECT_EQ(fwd, QaclForwardStateType_t::Busy);
  EXPECT_FALSE(Qacl::from_string(nullptr, fwd));

  EXPECT_STREQ(Qacl::to_string(QaclKeyLockTimeType_t::Sec60), "60");
  // An unlisted number gives null; it is not formatted as "45".
  EXPECT_EQ(Qacl::to_string(static_cast<QaclKeyLockTimeType_t>(45)), nullptr);

  EXPECT_STREQ(Qacl::to_string(QaclErrCodeType_t::XmlConversionFailed), "XML conversion failed");
  // Even a declared enumerator may lack a row, so callers must be ready for null.
  EXPECT_EQ(Qacl::to_string(QaclErrCodeType_t::CvnIdOutOfRange), nullptr);
  EXPECT_EQ(static_cast<int>(QACL_ERRCODETYPE_NETWORK_FAILURE), 35);
  EXPECT_STREQ(Qacl::to_string(QACL_ERRCODETYPE_NETWORK_FAILURE), "generic network failure");

  EXPECT_STREQ(Qacl::to_string(QaclHVNControlStateType_t::Connected), "Connected");
  EXPECT_STREQ(Qacl::to_string(QaclCodecType_t::G711ALaw), "G.711-A-law");
  EXPECT_STREQ(Qacl::to_string(QaclSSLMethodType_t::TLS1_2), "TLS1.2");

  // Reading accepts both words and digits, but writing yields only "1" or "0". Each successful
  // read here flips b, so neither can pass by leaving it unchanged.
  bool b = false;
  EXPECT_TRUE(Qacl::from_string("true", b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(Qacl::from_string("0", b));
  EXPECT_FALSE(b);
  EXPECT_FALSE(Qacl::from_string("True", b));
  EXPECT_STREQ(Qacl::to_string(true), "1");
  EXPECT_STREQ(Qacl::to_string(false), "0");
}

// Two values may share one text, and then a round trip loses the difference: SsReleaseAgain writes
// "SsRelease", which reads back as 2. Row order decides the result, so reordering the table would
// change what is read.
TEST(QaclEnums, SharedNamesReadAsTheFirstRow) {
  QaclPPTransactionType_t t = QaclPPTransactionType_t::None;
  EXPECT_TRUE(Qacl::from_string("SsRelease", t));
  EXPECT_EQ(static_cast<int>(t), 2);
  EXPECT_TRUE(Qacl::from_string("SsEstablish", t));
  EXPECT_EQ(static_cast<int>(t), 3);
  EXPECT_STREQ(Qacl::to_string(QaclPPTransactionType_t::SsReleaseAgain), "SsRelease");
  EXPECT_EQ(static_cast<int>(QaclPPTransactionType_t::SsEstablishAgain), 12);
  EXPECT_EQ(Qacl::value_from_string("1", kQaclBoolNames), 1);
  EXPECT_EQ(Qacl::value_from_string("false", kQaclBoolNames), 0);
}

}  // namespace
