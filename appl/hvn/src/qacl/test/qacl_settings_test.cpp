// The site settings, configuration and SIP messages: the documents a site exchanges for
// them (golden files in test/data), the wire names of every message and record, the url
// record's certificates, key and passwords, and what the readers make of bad or unusual
// values from a site.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "qacl_cipher.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"
#include "qacl_sample.h"
#include "qacl_test_env.h"
#include "spy.h"

namespace {

using qacl_test::data_path;
using qacl_test::read_file;
using qacl_test::take_logs;
using qacl_test::wire_text;

std::string q(const std::string& text) { return "QACL:                          " + text; }

// Structures of these messages reach 90 KB: always on the heap, zero bytes throughout
// (padding included), so that whole structures compare with memcmp.
template <class T>
std::unique_ptr<T> zeroed() {
  return std::unique_ptr<T>(new T());
}

// A message for site 7 with its signal number, as its sender or the session fills it.
template <class T>
std::unique_ptr<T> message() {
  using I = Qacl::MessageInfo<T>;
  auto m = zeroed<T>();
  if constexpr (I::kind == Qacl::HeadKind::Request) {
    m->common.header.signo = I::signo;
    m->common.header.cvn_id = 7;
  } else {
    m->common.signo = I::signo;
    m->common.cvn_id = 7;
  }
  return m;
}

const Qacl::XMLProxyBase& proxy_of(SIGSELECT signo) {
  if (signo < QACL_SIGNAL_RES_FIRST) return *Qacl::get_signo_to_proxy().at(signo);
  return *Qacl::get_tag_to_proxy().at(Qacl::catalogue_row(signo)->tag);
}

// The text the proxy writes for a message; seq >= 0 is added as the request path does.
template <class T>
std::string written(const T& m, bool expect_ok = true, int seq = -1) {
  pugi::xml_document doc;
  EXPECT_EQ(proxy_of(Qacl::MessageInfo<T>::signo).to_xml(doc, &m), expect_ok);
  return wire_text(doc.first_child(), seq);
}

struct SignalFree {
  void operator()(void* s) const { dossFreeSignal(s); }
};

// What the QACL task makes of a site's document: a response in a new signal, an event in
// an event buffer whose old content is garbage, a request (the mirror) in a new signal.
// The result is a copy of the message's own bytes.
template <class T>
std::unique_ptr<T> read_back(const std::string& text, bool expect_ok = true) {
  using I = Qacl::MessageInfo<T>;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  auto out = zeroed<T>();
  const Qacl::XMLProxyBase& p = proxy_of(I::signo);
  if constexpr (I::kind == Qacl::HeadKind::Event) {
    auto buf = std::make_unique<QaclEventSig_t>();
    memset(buf.get(), 0xA5, sizeof *buf);
    buf->common.cvn_id = 7;
    EXPECT_EQ(p.from_xml(*buf, doc.first_child()), expect_ok);
    // The array entries beyond the counts are left as the buffer held them.
    Qacl::clear_unread(Qacl::Described<T>::desc, buf.get());
    memcpy(out.get(), buf.get(), sizeof(T));
  } else {
    void* sig = nullptr;
    EXPECT_EQ(p.from_xml(sig, doc.first_child()), expect_ok);
    std::unique_ptr<void, SignalFree> owned(sig);
    memcpy(out.get(), sig, sizeof(T));
  }
  return out;
}

// The fields that never travel, as the sender or the session sets them.
template <class T>
void restore_head(T& got, const T& sent) {
  if constexpr (Qacl::MessageInfo<T>::kind == Qacl::HeadKind::Request)
    got.common.header = sent.common.header;
  else
    got.common.cvn_id = sent.common.cvn_id;
}

// The message is written as the golden file holds it and the file reads back into it.
template <class T>
void expect_golden(const T& m, const char* file, int seq = -1) {
  SCOPED_TRACE(file);
  const std::string golden = read_file(data_path(file));
  take_logs();
  EXPECT_EQ(written(m, true, seq), golden);
  std::unique_ptr<T> got = read_back<T>(golden);
  restore_head(*got, m);
  EXPECT_EQ(memcmp(got.get(), &m, sizeof m), 0)
      << Qacl::first_difference(Qacl::Described<T>::desc, got.get(), &m);
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{});
}

template <class S>
void set_bits(S& s, std::initializer_list<int> bits) {
  for (int b : bits) Qacl::set_present(s.present, b);
}

const char kCert[] =
    "-----BEGIN CERTIFICATE-----\n"
    "MIIBkTCB+wIJAKHBfpegPjMCMA0GCSqGSIb3DQEBBQUAMBExDzANBgNVBAMMBnRl\n"
    "c3RjYTAeFw0yNjAxMDEwMDAwMDBaFw0zNjAxMDEwMDAwMDBa\n"
    "-----END CERTIFICATE-----";
const char kKey[] =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAu3J7\n"
    "-----END PRIVATE KEY-----";

// ---- the documents of the golden files ----

TEST(QaclSettingsGolden, SetConfigURLWithACertificateAndAKey) {
  using U = QaclURLType_t;
  auto m = message<QaclSetConfigURLRequest_t>();
  U& u = m->url;
  u.trustedCertificates_count = 1;
  strcpy(u.trustedCertificates[0].key, kCert);
  set_bits(u.trustedCertificates[0], {QaclCertificateType_t::BIT_key});
  strcpy(u.privateKey.key, kKey);
  set_bits(u.privateKey, {QaclPrivateKeyType_t::BIT_key});
  u.enable = 1;
  u.protocol = QaclTransferProtocolType_t::HTTPS;
  strcpy(u.host, "prov.example.net");
  u.port = 443;
  strcpy(u.path, "/cvn7/config.xml");
  u.sslMethod = QaclSSLMethodType_t::TLS1_2;
  u.validateCerts = 1;
  set_bits(u, {U::BIT_privateKey, U::BIT_enable, U::BIT_protocol, U::BIT_host, U::BIT_port,
               U::BIT_path, U::BIT_sslMethod, U::BIT_validateCerts});
  set_bits(*m, {QaclSetConfigURLRequest_t::BIT_url});
  expect_golden(*m, "set_config_url.xml", 4);
}

TEST(QaclSettingsGolden, GetSARIResp) {
  auto m = message<QaclGetSARIResponse_t>();
  m->common.errCode = QaclErrCodeType_t::ENone;
  Qacl::set_present(&m->common.present, QaclResponseCommon_t::BIT_errCode);
  strcpy(m->sari, "1F10A2B3C4");
  set_bits(*m, {QaclGetSARIResponse_t::BIT_sari});
  expect_golden(*m, "get_sari_resp.xml");

  // As a site sends it, with its "seq".
  auto got = read_back<QaclGetSARIResponse_t>(
      "<GetSARIResp seq=\"12\" errCode=\"ENone\" sari=\"1F10A2B3C4\"/>");
  EXPECT_STREQ(got->sari, "1F10A2B3C4");
  EXPECT_TRUE(Qacl::is_present(got->present, QaclGetSARIResponse_t::BIT_sari));
  EXPECT_EQ(got->common.signo, static_cast<SIGSELECT>(QACL_GETSARI_RES));
}

TEST(QaclSettingsGolden, SystemNameAndSARIEvents) {
  auto name = message<QaclSystemNameCnfEvent_t>();
  strcpy(name->name, "Site 7 & Annex");
  set_bits(*name, {QaclSystemNameCnfEvent_t::BIT_name});
  expect_golden(*name, "event_system_name_cnf.xml");

  auto sari = message<QaclSARICnfEvent_t>();
  strcpy(sari->sari, "1F10A2B3C4");
  set_bits(*sari, {QaclSARICnfEvent_t::BIT_sari});
  expect_golden(*sari, "event_sari_cnf.xml");
}

TEST(QaclSettingsGolden, DeletedFeatureAccessCode) {
  auto m = message<QaclFACCnfEvent_t>();
  m->fac.feature = QaclFACFeatureType_t::UserLogin;
  m->fac.enable = 1;
  strcpy(m->fac.fac, "*45");
  set_bits(m->fac, {QaclFACType_t::BIT_feature, QaclFACType_t::BIT_enable, QaclFACType_t::BIT_fac});
  m->deleted = 1;
  set_bits(*m, {QaclFACCnfEvent_t::BIT_fac, QaclFACCnfEvent_t::BIT_deleted});
  expect_golden(*m, "event_fac_cnf.xml");
}

TEST(QaclSettingsGolden, RTPWithTwoCodecs) {
  using R = QaclRTPCnfEvent_t;
  auto m = message<R>();
  m->type = 1 | 8;  // G.711-u-law, G.722
  m->portBase = 16384;
  m->packetTime = 20;
  m->receiverPrecedence = m->singleCodecReplyInSDP = 1;
  set_bits(*m, {R::BIT_type, R::BIT_portBase, R::BIT_packetTime, R::BIT_silenceSupp,
                R::BIT_receiverPrecedence, R::BIT_comfortNoisePktElim, R::BIT_singleCodecReplyInSDP,
                R::BIT_sourcePortFilter});
  expect_golden(*m, "event_rtp_cnf.xml");
}

TEST(QaclSettingsGolden, NetParams) {
  using N = QaclNetParamsType_t;
  auto m = message<QaclNetParamsCnfEvent_t>();
  m->net.voiceToS = 184;
  m->net.sigToS = 104;
  m->net.ttl = 64;
  m->net.voiceEthPrio = 6;
  m->net.sigEthPrio = 5;
  set_bits(m->net,
           {N::BIT_voiceToS, N::BIT_sigToS, N::BIT_ttl, N::BIT_voiceEthPrio, N::BIT_sigEthPrio});
  set_bits(*m, {QaclNetParamsCnfEvent_t::BIT_net});
  expect_golden(*m, "event_net_params_cnf.xml");
}

TEST(QaclSettingsGolden, XMLApplicationWithItsUrl) {
  using X = QaclXMLApplicationType_t;
  using U = QaclURLType_t;
  using E = QaclXMLApplicationCnfEvent_t;
  auto m = message<E>();
  X& x = m->xmlAppl;
  x.url.enable = 1;
  x.url.protocol = QaclTransferProtocolType_t::HTTP;
  strcpy(x.url.host, "apps.example.net");
  x.url.port = 8080;
  strcpy(x.url.path, "/phonebook/menu.xml");
  set_bits(x.url, {U::BIT_enable, U::BIT_protocol, U::BIT_host, U::BIT_port, U::BIT_path});
  x.enable = 1;
  x.id = 3;
  strcpy(x.name, "Phonebook");
  x.type = QaclXMLApplicationKindType_t::CorpDir;
  x.corpDirOrder = 1;
  set_bits(x,
           {X::BIT_url, X::BIT_enable, X::BIT_id, X::BIT_name, X::BIT_type, X::BIT_corpDirOrder});
  m->id = 3;
  strcpy(m->name, "Phonebook");
  set_bits(*m, {E::BIT_xmlAppl, E::BIT_id, E::BIT_name, E::BIT_deleted});
  expect_golden(*m, "event_xml_application_cnf.xml");
}

TEST(QaclSettingsGolden, VersionQueryAndSubscriptionMode) {
  using V = QaclGetVersionsRequest_t;
  auto v = message<V>();
  v->common.header.cvn_id = 4;
  v->Open = v->Ping = 1;
  set_bits(*v, {V::BIT_Open, V::BIT_Ping});
  expect_golden(*v, "get_versions.xml", 9);

  using M = QaclSetDECTSubscriptionModeRequest_t;
  auto mode = message<M>();
  mode->mode = QaclDECTSubscriptionModeType_t::Wildcard;
  mode->timeout = 60;
  set_bits(*mode, {M::BIT_mode, M::BIT_timeout});
  expect_golden(*mode, "set_dect_subscription_mode.xml", 5);
}

// ---- wire names ----

// The names of the attributes and then of the child elements (each once) that the writer
// gives an element, head attributes left out: "a b c | x y".
std::string names_of(const pugi::xml_node& e, size_t skip) {
  std::string out;
  for (pugi::xml_attribute a = e.first_attribute(); a; a = a.next_attribute())
    if (skip)
      --skip;
    else
      out += std::string(out.empty() ? "" : " ") + a.name();
  std::string last;
  for (pugi::xml_node c = e.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element || last == c.name()) continue;
    last = c.name();
    out += (out.find('|') == std::string::npos ? " | " : " ") + last;
  }
  return out;
}

// Every field present, passwords enciphered with the test key.
std::string full_names(const Qacl::StructDesc& d) {
  std::vector<unsigned char> s(d.size);
  Qacl::fill_sample(d, s.data(), 1, true);
  pugi::xml_document doc;
  pugi::xml_node e = doc;
  if (!d.tag) e = doc.append_child("record");
  EXPECT_TRUE(Qacl::write_struct(e, d, s.data()));
  if (d.tag) e = doc.first_child();
  size_t head = d.head == &Qacl::Described<QaclRequestCommon_t>::desc    ? 2
                : d.head == &Qacl::Described<QaclResponseCommon_t>::desc ? 7
                : d.head                                                 ? 1
                                                                         : 0;
  return names_of(e, head);
}

TEST(QaclSettingsWire, EveryRecordAndMessageWritesItsNamesInOrder) {
  qacl_test::install_test_key();
  const std::string update =
      "updateCfgFirst onRestart timedUpdate hour minute hourCalculated minuteCalculated "
      "maxDelay swActTrigger swActHour swActMinute swActHourCalculated swActMinuteCalculated "
      "swActAllAtOnce swActTimeout swActTimeoutHour swActTimeoutMinute "
      "swActTimeoutHourCalculated swActTimeoutMinuteCalculated";
  const std::string trigger =
      "triggerType cfgUpdate swUpdate errWaitTime retryDelay retryCount | files";
  const struct {
    const Qacl::StructDesc* desc;
    std::string names;
  } rows[] = {
      {&Qacl::Described<QaclURLType_t>::desc,
       "enable protocol host port path username password sslMethod useCommonCerts "
       "privateKeyPassword validateCerts validateExpires validateHostName allowNonConfTrustCerts "
       "importCerts nTrustedCertificates nLocalCertificates nPrivateKeys | trustedCertificates "
       "localCertificates privateKey"},
      {&Qacl::Described<QaclCertificateType_t>::desc, "key"},
      {&Qacl::Described<QaclPrivateKeyType_t>::desc, "key"},
      {&Qacl::Described<QaclHealthStateType_t>::desc, "component severity reason reasonCode"},
      {&Qacl::Described<QaclSystemUpdateFilesType_t>::desc,
       "cvnCfg jmaCfg branding userCommonCfg rfpSW sipCerts provCerts webAxiCerts wpaCerts"},
      {&Qacl::Described<QaclPPFirmwareStatusType_t>::desc, "ppn state cause bytes version"},
      {&Qacl::Described<QaclNetParamsType_t>::desc, "voiceToS sigToS ttl voiceEthPrio sigEthPrio"},
      {&Qacl::Described<QaclFACType_t>::desc, "feature enable fac"},
      {&Qacl::Described<QaclLDAPType_t>::desc,
       "id name active order server port searchBase username password searchType displayType "
       "timeout"},
      {&Qacl::Described<QaclXMLApplicationType_t>::desc, "enable id name type corpDirOrder | url"},
      {&Qacl::Described<QaclGDPRComplianceCnfEvent_t>::desc, "enable GDPRComplianceText"},
      // requests
      {&Qacl::Described<QaclSetSystemCredentialsRequest_t>::desc, "username password"},
      {&Qacl::Described<QaclSetConfigURLRequest_t>::desc, " | url"},
      {&Qacl::Described<QaclSetSARIRequest_t>::desc, "sari"},
      {&Qacl::Described<QaclSetDECTSubscriptionModeRequest_t>::desc, "mode timeout"},
      {&Qacl::Described<QaclDECTLocateRejectRequest_t>::desc, "ipei"},
      {&Qacl::Described<QaclDECTSubscribeRejectRequest_t>::desc, "ipei addId"},
      {&Qacl::Described<QaclSetDevAutoCreateRequest_t>::desc, "enable"},
      {&Qacl::Described<QaclSetFACPrefixRequest_t>::desc, "prefix"},
      {&Qacl::Described<QaclCreateOneTimeCVPAccessRequest_t>::desc, "username password readOnly"},
      {&Qacl::Described<QaclTriggerSystemUpdateActionRequest_t>::desc, "action"},
      {&Qacl::Described<QaclSetSystemUpdateRequest_t>::desc,
       "updateCfgFirst onRestart timedUpdate hour minute maxDelay swActTrigger swActHour "
       "swActMinute swActAllAtOnce swActTimeout swActTimeoutHour swActTimeoutMinute"},
      {&Qacl::Described<QaclGetSystemUpdateTriggerRequest_t>::desc, "triggerType"},
      {&Qacl::Described<QaclSetSystemUpdateTriggerRequest_t>::desc, trigger},
      // responses
      {&Qacl::Described<QaclGetSystemNameResponse_t>::desc, "name"},
      {&Qacl::Described<QaclGetHealthStateResponse_t>::desc, " | health"},
      {&Qacl::Described<QaclGetSystemCredentialsResponse_t>::desc, "username password"},
      {&Qacl::Described<QaclSetSystemCredentialsResponse_t>::desc, "username password"},
      {&Qacl::Described<QaclGetConfigURLResponse_t>::desc, " | url"},
      {&Qacl::Described<QaclSetConfigURLResponse_t>::desc, " | url"},
      {&Qacl::Described<QaclGetPARKResponse_t>::desc, "park initialPARK cloudId"},
      {&Qacl::Described<QaclGetSARIResponse_t>::desc, "sari"},
      {&Qacl::Described<QaclSetSARIResponse_t>::desc, "sari"},
      {&Qacl::Described<QaclGetDECTSubscriptionModeResponse_t>::desc, "mode"},
      {&Qacl::Described<QaclSetDECTSubscriptionModeResponse_t>::desc, "mode"},
      {&Qacl::Described<QaclGetDevAutoCreateResponse_t>::desc, "enable"},
      {&Qacl::Described<QaclSetDevAutoCreateResponse_t>::desc, "enable"},
      {&Qacl::Described<QaclGetFACPrefixResponse_t>::desc, "prefix"},
      {&Qacl::Described<QaclSetFACPrefixResponse_t>::desc, "prefix"},
      {&Qacl::Described<QaclTriggerSystemUpdateActionResponse_t>::desc, "action"},
      {&Qacl::Described<QaclGetSystemUpdateResponse_t>::desc, update},
      {&Qacl::Described<QaclSetSystemUpdateResponse_t>::desc, update},
      {&Qacl::Described<QaclGetSystemUpdateTriggerResponse_t>::desc, trigger},
      {&Qacl::Described<QaclSetSystemUpdateTriggerResponse_t>::desc, trigger},
      // configuration events
      {&Qacl::Described<QaclPPFirmwareUpdateCnfEvent_t>::desc, "enable name"},
      {&Qacl::Described<QaclPPFirmwareUpdateOverviewEvent_t>::desc,
       "state known ready pending active barred errored notReachable detached version"},
      {&Qacl::Described<QaclPPFirmwareUpdateStatusEvent_t>::desc, " | ppFwSt"},
      {&Qacl::Described<QaclPPFirmwareURLCnfEvent_t>::desc, " | url"},
      {&Qacl::Described<QaclSystemNameCnfEvent_t>::desc, "name"},
      {&Qacl::Described<QaclSysVoiceboxNumCnfEvent_t>::desc, "voiceboxNum"},
      {&Qacl::Described<QaclHealthStateEvent_t>::desc, " | health"},
      {&Qacl::Described<QaclSystemCredentialsCnfEvent_t>::desc, "username password"},
      {&Qacl::Described<QaclConfigURLCnfEvent_t>::desc, " | url"},
      {&Qacl::Described<QaclNetParamsCnfEvent_t>::desc, " | net"},
      {&Qacl::Described<QaclPARKCnfEvent_t>::desc, "park initialPARK cloudId"},
      {&Qacl::Described<QaclSARICnfEvent_t>::desc, "sari"},
      {&Qacl::Described<QaclDECTRegDomainCnfEvent_t>::desc, "regDomain"},
      {&Qacl::Described<QaclDECTSubscriptionModeEvent_t>::desc, "mode"},
      {&Qacl::Described<QaclDevAutoCreateCnfEvent_t>::desc, "enable"},
      {&Qacl::Described<QaclFACCnfEvent_t>::desc, "deleted | fac"},
      {&Qacl::Described<QaclFACPrefixCnfEvent_t>::desc, "prefix"},
      {&Qacl::Described<QaclLDAPCnfEvent_t>::desc, "deleted | ldap"},
      {&Qacl::Described<QaclJMACnfEvent_t>::desc, "enable | url"},
      {&Qacl::Described<QaclXMLApplicationCnfEvent_t>::desc, "id name deleted | xmlAppl"},
      {&Qacl::Described<QaclAdditionalSettingsCnfEvent_t>::desc,
       "truncatePpUserName useSIPUserName useSIPUserAuthentication revXsiDirLookup "
       "ppUIAdministration revXsiDirLookupMatchingDigits"},
      {&Qacl::Described<QaclSystemUpdateCnfEvent_t>::desc, update},
      {&Qacl::Described<QaclSystemUpdateTriggerCnfEvent_t>::desc, trigger},
      // SIP and voice events
      {&Qacl::Described<QaclBasicSIPCnfEvent_t>::desc,
       "transportProt proxyServer proxyPort outboundProxyServer outboundProxyPort regServer "
       "regPort regPeriod gruu sipRegisterCheckNum"},
      {&Qacl::Described<QaclAdvancedSIPCnfEvent_t>::desc,
       "mwiSubscription userAgentCompatibility userAgentInfo dialTerminator regFailedRetryTimer "
       "regTimeoutRetryTimer transactionTimer sessionTimer blacklistTimeout incomingCallTimeout "
       "callerDetermination multipleRing semiAttendedTransferMode referToWithReplaces xBrelkoId "
       "callRejectStateCodeUsr callRejectStateCodeDev contactMatching"},
      {&Qacl::Described<QaclBackupSIPCnfEvent_t>::desc,
       "failoverActive autoSwitchBackToPrimary failoverTime secondaryProxyServer "
       "secondaryProxyPort secondaryRegServer secondaryRegPort secondaryOutboundProxyServer "
       "secondaryOutboundProxyPort tertiaryProxyServer tertiaryProxyPort tertiaryRegServer "
       "tertiaryRegPort tertiaryOutboundProxyServer tertiaryOutboundProxyPort"},
      {&Qacl::Described<QaclRTPCnfEvent_t>::desc,
       "portBase packetTime silenceSupp receiverPrecedence comfortNoisePktElim "
       "singleCodecReplyInSDP sourcePortFilter | type"},
      {&Qacl::Described<QaclDTMFCnfEvent_t>::desc, "outOfBand payloadType method"},
      {&Qacl::Described<QaclRegistrationTrafficShapingCnfEvent_t>::desc,
       "maxRegistrations timeout spreadRegRenew renewalTimer"},
      {&Qacl::Described<QaclSuplServCnfEvent_t>::desc,
       "callForwDiv locLineHndlg callTransferByHook uriSeparator reRegisterAfterFailOver "
       "ringingOnHold transferByHook6xxd releaseInfoTimerActiveCall releaseInfoTimerHoldCall "
       "releaseInfoTimerFailedCall"},
      {&Qacl::Described<QaclConferenceServerSIPCnfEvent_t>::desc,
       "conferenceServerType conferenceServerURI conferenceServerSuppressAudioOnHold"},
      {&Qacl::Described<QaclPPLoginVariantCnfEvent_t>::desc, "login"},
      {&Qacl::Described<QaclRestrictedSubscriptionDurationCnfEvent_t>::desc, "restrictedSubscrDur"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.desc->type_name);
    EXPECT_EQ(full_names(*r.desc), r.names);
  }
  // Head-only messages of this group write their head alone.
  for (SIGSELECT s : {QACL_GETSYSTEMNAME_REQ, QACL_GETHEALTHSTATE_REQ, QACL_GETCONFIGURL_REQ,
                      QACL_GETPARK_REQ, QACL_GETSARI_REQ, QACL_GETSYSTEMUPDATE_REQ,
                      QACL_DECTLOCATEREJECT_RES, QACL_CREATEONETIMECVPACCESS_RES}) {
    SCOPED_TRACE(Qacl::signo_to_string(s));
    EXPECT_EQ(full_names(*Qacl::catalogue_row(s)->desc), "");
  }
  qacl_test::remove_test_key();
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{});
}

TEST(QaclSettingsWire, VersionNames) {
  std::istringstream ask(full_names(Qacl::Described<QaclGetVersionsRequest_t>::desc));
  std::istringstream told(full_names(Qacl::Described<QaclGetVersionsResponse_t>::desc));
  std::vector<std::string> a, t;
  for (std::string w; ask >> w;) a.push_back(w);
  for (std::string w; told >> w;) t.push_back(w);
  ASSERT_EQ(a.size(), 202u);
  ASSERT_EQ(t.size(), 204u);
  EXPECT_EQ(a.front(), "ApplicationDataChannel");
  EXPECT_EQ(a.back(), "TriggerSystemUpdateAction");
  // The response holds the request's names in the same order, and two more.
  std::vector<std::string> extra;
  size_t i = 0;
  for (const std::string& w : t)
    if (i < a.size() && w == a[i])
      ++i;
    else
      extra.push_back(w);
  EXPECT_EQ(i, a.size());
  EXPECT_EQ(extra, (std::vector<std::string>{"GetSystemUpdateTrigger", "SetSystemUpdateTrigger"}));
  auto at = [&](const char* n) { return std::find(t.begin(), t.end(), n) - t.begin(); };
  EXPECT_EQ(at("GetSystemUpdateTrigger"), at("GetSystemUpdate") + 1);
  EXPECT_EQ(at("SetSystemUpdateTrigger"), at("SetSystemUpdate") + 1);
}

TEST(QaclSettingsWire, VersionQueryValues) {
  using V = QaclGetVersionsRequest_t;
  auto v = message<V>();
  EXPECT_EQ(written(*v), "<GetVersions cvnId=\"7\" />\n");
  v->Ping = 2;  // any stored value above 1 travels as 1
  set_bits(*v, {V::BIT_Open, V::BIT_Ping});
  take_logs();
  EXPECT_EQ(written(*v), "<GetVersions cvnId=\"7\" Open=\"0\" Ping=\"1\" />\n");
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{q(
                                   "WRITE_BOOL_ATTRIBUTE GetVersions::Ping set to 2 using 1 (TRUE) "
                                   "instead")});

  // Texts up to 14 bytes are versions; a longer one fails for its name alone.
  auto r = read_back<QaclGetVersionsResponse_t>(
      "<GetVersionsResp errCode=\"ENone\" Open=\"12345678901234\" Ping=\"123456789012345\" "
      "Limits=\"\" GetSystemUpdateTrigger=\"1.0\"/>",
      false);
  using R = QaclGetVersionsResponse_t;
  EXPECT_STREQ(r->Open, "12345678901234");
  EXPECT_TRUE(Qacl::is_present(r->present, R::BIT_Open));
  EXPECT_FALSE(Qacl::is_present(r->present, R::BIT_Ping));
  EXPECT_TRUE(Qacl::is_present(r->present, R::BIT_Limits));
  EXPECT_STREQ(r->Limits, "");
  EXPECT_STREQ(r->GetSystemUpdateTrigger, "1.0");
  EXPECT_FALSE(Qacl::is_present(r->present, R::BIT_GetVersions));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_STRING Ping failed: string is too large 15 >= 15 "
                  "'123456789012345'")});
}

// ---- the url record ----

class QaclUrl : public ::testing::Test {
 protected:
  void SetUp() override {
    qacl_test::install_test_key();
    take_logs();
  }
  void TearDown() override { qacl_test::remove_test_key(); }

  static std::unique_ptr<QaclURLType_t> read(const std::string& text, bool expect_ok) {
    pugi::xml_document doc;
    EXPECT_TRUE(doc.load_string(text.c_str()));
    auto u = zeroed<QaclURLType_t>();
    EXPECT_EQ(Qacl::convert_from_xml(*u, doc.first_child()), expect_ok);
    return u;
  }
  static std::string write(const QaclURLType_t& u, bool expect_ok) {
    pugi::xml_document doc;
    pugi::xml_node e = doc.append_child("url");
    EXPECT_EQ(Qacl::convert_to_xml(e, u), expect_ok);
    return wire_text(e);
  }
};

TEST_F(QaclUrl, EmptyPrivateKeyPasswordIsTakenAndNeverWritten) {
  using U = QaclURLType_t;
  qacl_test::QaclLevel level(SPY_INFO);
  auto u = read("<url privateKeyPassword=\"\" host=\"h\"/>", true);
  EXPECT_STREQ(u->privateKeyPassword, "");
  EXPECT_TRUE(Qacl::is_present(u->present, U::BIT_privateKeyPassword));
  EXPECT_TRUE(Qacl::is_present(u->present, U::BIT_host));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_PRIVATEKEYPASSWORD gracefully "
                                       "accepting empty privateKeyPassword")});

  // Written, the empty text leaves no attribute, so it reads back absent.
  EXPECT_EQ(write(*u, true), "<url host=\"h\" />\n");
  EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{q("WRITE_PRIVATEKEYPASSWORD_ATTRIBUTE "
                                                          "ignoring empty privateKeyPassword")});
  auto back = read("<url host=\"h\" />", true);
  EXPECT_FALSE(Qacl::is_present(back->present, U::BIT_privateKeyPassword));
}

TEST_F(QaclUrl, PasswordsTravelEnciphered) {
  using U = QaclURLType_t;
  auto u = zeroed<U>();
  strcpy(u->password, "pa\"ss&w<rd");
  strcpy(u->privateKeyPassword, std::string(128, 'k').c_str());
  set_bits(*u, {U::BIT_password, U::BIT_privateKeyPassword});
  pugi::xml_document doc;
  pugi::xml_node e = doc.append_child("url");
  ASSERT_TRUE(Qacl::convert_to_xml(e, *u));
  EXPECT_STRNE(e.attribute("password").value(), "");
  EXPECT_STRNE(e.attribute("password").value(), u->password);
  EXPECT_EQ(strlen(e.attribute("privateKeyPassword").value()) % 4, 0u);  // Base64 of blocks
  EXPECT_STRNE(e.attribute("privateKeyPassword").value(), u->privateKeyPassword);
  auto back = zeroed<U>();
  EXPECT_TRUE(Qacl::convert_from_xml(*back, e));
  EXPECT_EQ(memcmp(back.get(), u.get(), sizeof *u), 0)
      << Qacl::first_difference(Qacl::Described<U>::desc, back.get(), u.get());
}

TEST_F(QaclUrl, CertificateArraysHaveCountsInsteadOfPresenceBits) {
  using U = QaclURLType_t;
  // Reading clips twelve certificates to ten without failing; no array leaves a bit.
  std::string text = "<url>";
  for (int i = 0; i < 12; ++i)
    text += "<trustedCertificates key=\"cert" + std::to_string(i) + "\"/>";
  text += "</url>";
  auto u = read(text, true);
  EXPECT_EQ(u->trustedCertificates_count, 10u);
  EXPECT_STREQ(u->trustedCertificates[9].key, "cert9");
  EXPECT_EQ(u->localCertificates_count, 0u);
  EXPECT_EQ(u->present[0] | u->present[1] | u->present[2], 0);
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENTS Parent node url has too many children trustedCertificates - "
                  "12 > 10")});

  // An entry in use is written even when its key is absent; entries past the count are not.
  auto w = zeroed<U>();
  w->trustedCertificates_count = 2;
  strcpy(w->trustedCertificates[0].key, "A");
  set_bits(w->trustedCertificates[0], {QaclCertificateType_t::BIT_key});
  strcpy(w->trustedCertificates[2].key, "beyond the count");
  set_bits(w->trustedCertificates[2], {QaclCertificateType_t::BIT_key});
  EXPECT_EQ(write(*w, true),
            "<url>\n\t<trustedCertificates key=\"A\" />\n\t<trustedCertificates />\n</url>\n");

  // Eleven local certificates in use: none of them is written, all else is, and the
  // message carrying the record fails, so it never leaves for the site.
  auto m = message<QaclSetConfigURLRequest_t>();
  m->url = *w;
  m->url.localCertificates_count = 11;
  strcpy(m->url.privateKey.key, "K");
  set_bits(m->url.privateKey, {QaclPrivateKeyType_t::BIT_key});
  m->url.port = 443;
  set_bits(m->url, {U::BIT_privateKey, U::BIT_port});
  set_bits(*m, {QaclSetConfigURLRequest_t::BIT_url});
  EXPECT_EQ(written(*m, false),
            "<SetConfigURL cvnId=\"7\">\n"
            "\t<url port=\"443\">\n"
            "\t\t<trustedCertificates key=\"A\" />\n"
            "\t\t<trustedCertificates />\n"
            "\t\t<privateKey key=\"K\" />\n"
            "\t</url>\n"
            "</SetConfigURL>\n");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("WRITE_ELEMENTS localCertificates failed: size is bigger than capacity 11 > 10"),
                q("WRITE_ELEMENT url failed ")}));
}

TEST_F(QaclUrl, KeyChildrenAndTextLimits) {
  using U = QaclURLType_t;
  // A key child without its key still counts as present; a second one is ignored.
  auto u = read("<url><privateKey/><privateKey key=\"second\"/></url>", true);
  EXPECT_TRUE(Qacl::is_present(u->present, U::BIT_privateKey));
  EXPECT_FALSE(Qacl::is_present(u->privateKey.present, QaclPrivateKeyType_t::BIT_key));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENT Parent node url has too many children privateKey - 2 > 1")});

  // A certificate of 4096 bytes is taken, one of 4097 refused; a bad host or port does
  // not stop the attributes after it.
  const std::string c4096(4096, 'c'), c4097(4097, 'c'), h121(121, 'h');
  u = read("<url host=\"" + h121 + "\" port=\"443x\" path=\"/p\" nPrivateKeys=\"-1\">" +
               "<localCertificates key=\"" + c4096 + "\"/><localCertificates key=\"" + c4097 +
               "\"/></url>",
           false);
  EXPECT_EQ(u->localCertificates_count, 2u);
  EXPECT_TRUE(Qacl::is_present(u->localCertificates[0].present, QaclCertificateType_t::BIT_key));
  EXPECT_EQ(strlen(u->localCertificates[0].key), 4096u);
  EXPECT_FALSE(Qacl::is_present(u->localCertificates[1].present, QaclCertificateType_t::BIT_key));
  EXPECT_FALSE(Qacl::is_present(u->present, U::BIT_host));
  EXPECT_FALSE(Qacl::is_present(u->present, U::BIT_port));
  EXPECT_TRUE(Qacl::is_present(u->present, U::BIT_path));
  EXPECT_EQ(u->nPrivateKeys, -1);
  // The logger cuts the certificate's line; its beginning names the limit.
  std::vector<std::string> logs = take_logs("QACL");
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].rfind(q("PARSE_ATTRIBUTE_AS_STRING key failed: string is too large 4097 >= "
                            "4097 'cccc"),
                          0),
            0u);
  EXPECT_EQ(logs[1], q("PARSE_ATTRIBUTE_AS_STRING host failed: string is too large 121 >= 121 '" +
                       h121 + "'"));
  EXPECT_EQ(logs[2], q("PARSE_ATTRIBUTE_AS_NUMBER port failed to convert '443x'"));
}

// ---- system settings responses and requests ----

TEST(QaclSettingsAnswers, HealthEntries) {
  using H = QaclGetHealthStateResponse_t;
  std::string text = "<GetHealthStateResp errCode=\"ENone\">";
  for (int i = 0; i < 30; ++i)
    text += "<health component=\"sync\" severity=\"Warning\" reasonCode=\"" + std::to_string(i) +
            "\"/>";
  text += "</GetHealthStateResp>";
  take_logs();
  auto h = read_back<H>(text);
  EXPECT_EQ(h->health_count, 25u);
  EXPECT_EQ(h->health[24].reasonCode, 24);
  EXPECT_EQ(h->health[0].severity, QaclHealthSeverityType_t::Warning);
  EXPECT_EQ(h->health[0].present[0], 0b1011);
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("PARSE_ELEMENTS Parent node GetHealthStateResp has too "
                                       "many children health - 30 > 25")});
  EXPECT_EQ(read_back<H>("<GetHealthStateResp/>")->health_count, 0u);

  // More entries than the array holds: the head alone is written, and the write fails.
  auto w = message<H>();
  w->health_count = 26;
  EXPECT_EQ(written(*w, false), "<GetHealthStateResp cvnId=\"7\" />\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("WRITE_ELEMENTS health failed: size is bigger than capacity 26 > 25")});

  // The event carries one entry.
  auto e = read_back<QaclHealthStateEvent_t>(
      "<EventHealthState><health reason=\"first\"/><health reason=\"second\"/></EventHealthState>");
  EXPECT_STREQ(e->health.reason, "first");
  EXPECT_EQ(
      take_logs("QACL"),
      std::vector<std::string>{
          q("PARSE_ELEMENT Parent node EventHealthState has too many children health - 2 > 1")});
}

TEST(QaclSettingsAnswers, CredentialsWithABadCipherText) {
  using C = QaclGetSystemCredentialsResponse_t;
  qacl_test::install_test_key();
  take_logs();
  auto c = read_back<C>(
      "<GetSystemCredentialsResp username=\"admin\" password=\"bm90IGNpcGhlcg==\"/>", false);
  EXPECT_STREQ(c->username, "admin");
  EXPECT_TRUE(Qacl::is_present(c->present, C::BIT_username));
  EXPECT_FALSE(Qacl::is_present(c->present, C::BIT_password));
  EXPECT_THAT(take_logs("QACL"),
              ::testing::Contains(
                  q("PARSE_ATTRIBUTE_AS_PASSWORD password failed to decrypt 'bm90IGNpcGhlcg=='")));

  // The request sends the user name as it is and the password enciphered.
  using S = QaclSetSystemCredentialsRequest_t;
  auto s = message<S>();
  strcpy(s->username, "admin");
  strcpy(s->password, "Secr3t!");
  set_bits(*s, {S::BIT_username, S::BIT_password});
  pugi::xml_document doc;
  ASSERT_TRUE(proxy_of(QACL_SETSYSTEMCREDENTIALS_REQ).to_xml(doc, s.get()));
  pugi::xml_node e = doc.first_child();
  EXPECT_STREQ(e.attribute("username").value(), "admin");
  EXPECT_EQ(std::string(e.attribute("password").value()).find("Secr3t"), std::string::npos);
  auto back = read_back<S>(wire_text(e));
  EXPECT_STREQ(back->password, "Secr3t!");
  qacl_test::remove_test_key();
}

TEST(QaclSettingsAnswers, ParkAndSariTexts) {
  using P = QaclPARKCnfEvent_t;
  const struct {
    const char* attrs;
    int bit;
    bool stored;
    const char* log;  // nullptr: none
  } rows[] = {
      {"park=\"1F10A2B3C4\"", P::BIT_park, true, nullptr},
      {"park=\"ABCDEFGHIJK\"", P::BIT_park, false,
       "PARSE_ATTRIBUTE_AS_HEXSTRING park failed: data too large 11 >= 11 'ABCDEFGHIJK'"},
      {"park=\"1F-10\"", P::BIT_park, false,
       "PARSE_ATTRIBUTE_AS_HEXSTRING park failed: '1F-10' not a hexstring"},
      {"initialPARK=\"31 0F-23 456 789 01\"", P::BIT_initialPARK, true, nullptr},
      {"cloudId=\"1234567890123\"", P::BIT_cloudId, false,
       "PARSE_ATTRIBUTE_AS_HEXSTRING cloudId failed: data too large 13 >= 13 '1234567890123'"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.attrs);
    take_logs();
    auto p = read_back<P>(std::string("<EventPARKCnf ") + r.attrs + "/>", r.stored);
    EXPECT_EQ(Qacl::is_present(p->present, r.bit), r.stored);
    std::vector<std::string> logs = take_logs("QACL");
    EXPECT_EQ(logs, r.log ? std::vector<std::string>{q(r.log)} : std::vector<std::string>{});
  }
  // An empty SARI is a SARI.
  auto s = read_back<QaclSARICnfEvent_t>("<EventSARICnf sari=\"\"/>");
  EXPECT_TRUE(Qacl::is_present(s->present, QaclSARICnfEvent_t::BIT_sari));
}

TEST(QaclSettingsAnswers, SystemUpdateCalculatedTimesHaveTheirOwnBits) {
  using R = QaclGetSystemUpdateResponse_t;
  auto r = read_back<R>(
      "<GetSystemUpdateResp hourCalculated=\"3\" swActTimeoutMinuteCalculated=\"59\"/>");
  EXPECT_EQ(r->hourCalculated, 3);
  EXPECT_TRUE(Qacl::is_present(r->present, R::BIT_hourCalculated));
  EXPECT_EQ(R::BIT_hourCalculated, 5);
  EXPECT_FALSE(Qacl::is_present(r->present, R::BIT_hour));
  EXPECT_EQ(r->swActTimeoutMinuteCalculated, 59);
  EXPECT_EQ(R::BIT_swActTimeoutMinuteCalculated, 18);

  // The Get and the Set response and the event of one shape write the same attributes.
  auto get = message<R>();
  Qacl::fill_sample(Qacl::Described<R>::desc, get.get(), 3, true);
  auto set = message<QaclSetSystemUpdateResponse_t>();
  auto evt = message<QaclSystemUpdateCnfEvent_t>();
  const size_t body = sizeof(R) - offsetof(R, updateCfgFirst);
  ASSERT_EQ(body, sizeof(QaclSystemUpdateCnfEvent_t) -
                      offsetof(QaclSystemUpdateCnfEvent_t, updateCfgFirst));
  memcpy(&set->updateCfgFirst, &get->updateCfgFirst, body);
  memcpy(&evt->updateCfgFirst, &get->updateCfgFirst, body);
  std::string g = written(*get), s = written(*set), e = written(*evt);
  auto attrs = [](const std::string& t) { return t.substr(t.find(" updateCfgFirst=")); };
  EXPECT_EQ(attrs(s), attrs(g));
  EXPECT_EQ(attrs(e), attrs(g));
  EXPECT_EQ(s.rfind("<SetSystemUpdateResp ", 0), 0u);

  // A bad trigger name in the request fails that attribute only.
  using Q = QaclSetSystemUpdateRequest_t;
  take_logs();
  auto q13 = read_back<Q>(
      "<SetSystemUpdate updateCfgFirst=\"1\" onRestart=\"0\" timedUpdate=\"1\" hour=\"25\" "
      "minute=\"0\" maxDelay=\"30\" swActTrigger=\"Sometimes\" swActHour=\"2\" swActMinute=\"30\" "
      "swActAllAtOnce=\"true\" swActTimeout=\"false\" swActTimeoutHour=\"4\" "
      "swActTimeoutMinute=\"5\"/>",
      false);
  EXPECT_EQ(q13->hour, 25);
  EXPECT_EQ(q13->present[0], 0xBF);  // every bit of the first byte but swActTrigger's
  EXPECT_EQ(q13->present[1], 0x1F);
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_ENUM swActTrigger failed to convert "
                                       "'Sometimes'")});
}

TEST(QaclSettingsAnswers, UpdateTriggerWithAnEmptyFilesRecord) {
  using T = QaclSetSystemUpdateTriggerRequest_t;
  auto t = message<T>();
  t->triggerType = QaclSystemUpdateTriggerType_t::ScheduledUpdate;
  set_bits(*t, {T::BIT_triggerType, T::BIT_files});
  EXPECT_EQ(written(*t),
            "<SetSystemUpdateTrigger cvnId=\"7\" triggerType=\"ScheduledUpdate\">\n"
            "\t<files />\n"
            "</SetSystemUpdateTrigger>\n");

  // "files" with one unknown mode: the others are still read.
  take_logs();
  using F = QaclSystemUpdateFilesType_t;
  auto r = read_back<QaclSetSystemUpdateTriggerResponse_t>(
      "<SetSystemUpdateTriggerResp cfgUpdate=\"1\"><files rfpSW=\"Mandatory\" sipCerts=\"Always\" "
      "wpaCerts=\"Optional\"/><files cvnCfg=\"Optional\"/></SetSystemUpdateTriggerResp>",
      false);
  EXPECT_EQ(r->files.rfpSW, QaclUpdateFileModeType_t::Mandatory);
  EXPECT_EQ(r->files.wpaCerts, QaclUpdateFileModeType_t::Optional);
  EXPECT_TRUE(Qacl::is_present(r->files.present, F::BIT_rfpSW));
  EXPECT_FALSE(Qacl::is_present(r->files.present, F::BIT_sipCerts));
  EXPECT_FALSE(Qacl::is_present(r->files.present, F::BIT_cvnCfg));
  EXPECT_TRUE(Qacl::is_present(r->present, QaclSetSystemUpdateTriggerResponse_t::BIT_files));
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("PARSE_ATTRIBUTE_AS_ENUM sipCerts failed to convert 'Always'"),
                q("PARSE_ELEMENT Parent node SetSystemUpdateTriggerResp has too many children "
                  "files - 2 > 1")}));
}

// ---- configuration and SIP events ----

TEST(QaclSettingsEvents, CodecList) {
  using R = QaclRTPCnfEvent_t;
  const struct {
    const char* children;
    uint32_t mask;
    bool present, ok;
  } rows[] = {
      {"<type>G.729-A</type><type>G.711-A-law</type>", 6, true, true},
      {"<type>G.726</type>", 0, false, false},
      {"<type>G.722</type><type>G.726</type>", 8, true, false},
      {"<type>G.722</type><type>G.722</type>", 8, true, true},
      {"<type>None</type>", 0, true, true},
      {"", 0, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.children);
    take_logs();
    auto e = read_back<R>(
        std::string("<EventRTPCnf portBase=\"5004\">") + r.children + "</EventRTPCnf>", r.ok);
    EXPECT_EQ(e->type, r.mask);
    EXPECT_EQ(Qacl::is_present(e->present, R::BIT_type), r.present);
    EXPECT_EQ(e->portBase, 5004);
    EXPECT_EQ(take_logs("QACL"), std::vector<std::string>{});  // unknown codecs go silently
  }
  // Written back in the table's order, not the order read.
  auto e = message<R>();
  e->type = 6;
  set_bits(*e, {R::BIT_type});
  EXPECT_EQ(written(*e),
            "<EventRTPCnf cvnId=\"7\">\n\t<type>G.711-A-law</type>\n\t<type>G.729-A</type>\n"
            "</EventRTPCnf>\n");
}

TEST(QaclSettingsEvents, FeatureAccessCodeDeletedFlag) {
  using E = QaclFACCnfEvent_t;
  auto t = read_back<E>("<EventFACCnf deleted=\"true\"><fac fac=\"*1\"/></EventFACCnf>");
  EXPECT_EQ(t->deleted, 1);
  take_logs();
  auto y = read_back<E>("<EventFACCnf deleted=\"yes\"><fac fac=\"*1\"/></EventFACCnf>", false);
  EXPECT_EQ(y->deleted, 0);
  EXPECT_FALSE(Qacl::is_present(y->present, E::BIT_deleted));
  EXPECT_STREQ(y->fac.fac, "*1");
  EXPECT_TRUE(Qacl::is_present(y->present, E::BIT_fac));
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_BOOL deleted failed to convert 'yes'")});

  // A bool above 1 is written as 1, naming the record's own element.
  auto w = message<E>();
  w->fac.enable = 2;
  set_bits(w->fac, {QaclFACType_t::BIT_enable});
  set_bits(*w, {E::BIT_fac});
  EXPECT_EQ(written(*w), "<EventFACCnf cvnId=\"7\">\n\t<fac enable=\"1\" />\n</EventFACCnf>\n");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("WRITE_BOOL_ATTRIBUTE fac::enable set to 2 using 1 (TRUE) instead")});
}

TEST(QaclSettingsEvents, XMLApplicationUrlIsAChildOfItsOwn) {
  using X = QaclXMLApplicationType_t;
  using E = QaclXMLApplicationCnfEvent_t;
  // Without a url: the event has its entry, the entry has no url.
  auto a = read_back<E>("<EventXMLApplicationCnf><xmlAppl id=\"3\"/></EventXMLApplicationCnf>");
  EXPECT_TRUE(Qacl::is_present(a->present, E::BIT_xmlAppl));
  EXPECT_FALSE(Qacl::is_present(a->xmlAppl.present, X::BIT_url));
  EXPECT_EQ(a->xmlAppl.id, 3);

  // Two urls: the first is read, and the entry's own attributes too.
  take_logs();
  auto b = read_back<E>(
      "<EventXMLApplicationCnf><xmlAppl name=\"Dir\"><url host=\"one\"/><url host=\"two\"/>"
      "</xmlAppl></EventXMLApplicationCnf>");
  EXPECT_STREQ(b->xmlAppl.url.host, "one");
  EXPECT_STREQ(b->xmlAppl.name, "Dir");
  EXPECT_EQ(take_logs("QACL"),
            std::vector<std::string>{
                q("PARSE_ELEMENT Parent node xmlAppl has too many children url - 2 > 1")});

  // A url that cannot be written fails the entry and the event; the rest is still written.
  auto w = message<E>();
  w->xmlAppl.url.trustedCertificates_count = 11;
  w->xmlAppl.enable = 1;
  set_bits(w->xmlAppl, {X::BIT_url, X::BIT_enable});
  w->id = 3;
  w->deleted = 1;
  strcpy(w->name, "Dir");
  set_bits(*w, {E::BIT_xmlAppl, E::BIT_id, E::BIT_name, E::BIT_deleted});
  EXPECT_EQ(written(*w, false),
            "<EventXMLApplicationCnf cvnId=\"7\" id=\"3\" name=\"Dir\" deleted=\"1\">\n"
            "\t<xmlAppl enable=\"1\">\n\t\t<url />\n\t</xmlAppl>\n"
            "</EventXMLApplicationCnf>\n");
  EXPECT_EQ(take_logs("QACL"),
            (std::vector<std::string>{
                q("WRITE_ELEMENTS trustedCertificates failed: size is bigger than capacity 11 > "
                  "10"),
                q("WRITE_ELEMENT url failed "), q("WRITE_ELEMENT xmlAppl failed ")}));
}

TEST(QaclSettingsEvents, LdapPasswordLimit) {
  using E = QaclLDAPCnfEvent_t;
  using L = QaclLDAPType_t;
  qacl_test::install_test_key();
  for (size_t len : {128u, 129u}) {
    SCOPED_TRACE(len);
    std::string plain(len, 'p');
    char* enc = axiUtilEncryptAttr(plain.c_str());
    ASSERT_NE(enc, nullptr);
    std::string cipher = enc;
    dossFreeMem(enc);
    take_logs();
    auto e = read_back<E>(
        "<EventLDAPCnf><ldap id=\"1\" password=\"" + cipher + "\" timeout=\"30\"/></EventLDAPCnf>",
        len == 128);
    EXPECT_EQ(Qacl::is_present(e->ldap.present, L::BIT_password), len == 128);
    EXPECT_EQ(e->ldap.timeout, 30);
    std::vector<std::string> logs = take_logs("QACL");
    if (len == 128) {
      EXPECT_EQ(std::string(e->ldap.password), plain);
      EXPECT_EQ(logs, std::vector<std::string>{});
    } else {
      EXPECT_EQ(logs, std::vector<std::string>{
                          q("PARSE_ATTRIBUTE_AS_PASSWORD password failed: plaintext too large "
                            "129 >= 129 '" +
                            cipher + "'")});
    }
  }
  // Without the cipher's key the password is left out and the rest is written.
  qacl_test::remove_test_key();
  auto w = message<E>();
  Qacl::fill_sample(Qacl::Described<L>::desc, &w->ldap, 5, true);
  set_bits(*w, {E::BIT_ldap});
  pugi::xml_document doc;
  take_logs();
  ASSERT_TRUE(proxy_of(QACL_LDAPCNF_EVT).to_xml(doc, w.get()));
  pugi::xml_node ldap = doc.first_child().child("ldap");
  EXPECT_FALSE(ldap.attribute("password"));
  EXPECT_TRUE(ldap.attribute("searchType"));
  EXPECT_EQ(std::distance(ldap.attributes_begin(), ldap.attributes_end()), 11);
  take_logs();
}

TEST(QaclSettingsEvents, NumbersAreTakenAsTheSiteSendsThem) {
  auto a = read_back<QaclAdditionalSettingsCnfEvent_t>(
      "<EventAdditionalSettingsCnf revXsiDirLookupMatchingDigits=\"-1\" useSIPUserName=\"1\"/>");
  EXPECT_EQ(a->revXsiDirLookupMatchingDigits, 4294967295u);
  EXPECT_EQ(a->present[0], 0b100010);
  auto s = read_back<QaclSystemUpdateCnfEvent_t>("<EventSystemUpdateCnf hour=\"25\"/>");
  EXPECT_EQ(s->hour, 25);
  auto o = read_back<QaclPPFirmwareUpdateOverviewEvent_t>(
      "<EventPPFirmwareUpdateOverview detached=\"4\"/>");
  EXPECT_EQ(o->present[0], 0);
  EXPECT_EQ(o->present[1], 1);  // "detached" is bit 8
  auto l = read_back<QaclPPLoginVariantCnfEvent_t>("<EventPPLoginVariantCnf login=\"ID\"/>");
  EXPECT_EQ(l->login, QaclPPLoginVariantType_t::ID);
}

TEST(QaclSettingsEvents, TextLimitsOfTheEvents) {
  // The longest text each takes, and one byte more.
  const struct {
    SIGSELECT signo;
    const char* attr;
    size_t n;
  } rows[] = {
      {QACL_SYSTEMNAMECNF_EVT, "name", 64},
      {QACL_SYSVOICEBOXNUMCNF_EVT, "voiceboxNum", 62},
      {QACL_FACPREFIXCNF_EVT, "prefix", 254},
      {QACL_ADVANCEDSIPCNF_EVT, "dialTerminator", 2},
      {QACL_CONFERENCESERVERSIPCNF_EVT, "conferenceServerURI", 512},
      {QACL_PPFIRMWAREUPDATECNF_EVT, "name", 64},
      {QACL_PPFIRMWAREUPDATEOVERVIEW_EVT, "version", 254},
  };
  for (const auto& r : rows) {
    const char* tag = Qacl::catalogue_row(r.signo)->tag;
    for (size_t len : {r.n, r.n + 1}) {
      SCOPED_TRACE(std::string(tag) + " " + std::to_string(len));
      std::string text(len, 'x');
      pugi::xml_document doc;
      pugi::xml_node e = doc.append_child(tag);
      e.append_attribute(r.attr).set_value(text.c_str());
      auto buf = std::make_unique<QaclEventSig_t>();
      take_logs();
      EXPECT_EQ(proxy_of(r.signo).from_xml(*buf, e), len == r.n);
      std::vector<std::string> logs = take_logs("QACL");
      if (len == r.n) {
        EXPECT_EQ(logs, std::vector<std::string>{});
      } else {
        std::string n1 = std::to_string(len);
        EXPECT_EQ(logs,
                  std::vector<std::string>{q("PARSE_ATTRIBUTE_AS_STRING " + std::string(r.attr) +
                                             " failed: string is too large " + n1 + " >= " + n1 +
                                             " '" + text + "'")});
      }
    }
  }
}

// ---- the event buffer ----

TEST(QaclSettingsEvents, TheEventBufferIsSizedByTheXMLApplicationEvent) {
  EXPECT_EQ(sizeof(QaclEventSig_t), sizeof(QaclXMLApplicationCnfEvent_t));
  EXPECT_GT(sizeof(QaclURLType_t), 90000u);
  EXPECT_LT(sizeof(QaclURLType_t), 92000u);
}

TEST(QaclSettingsEvents, ProxyClearsOnlyItsOwnEventBeforeReading) {
  // A buffer left over from a url event: the SARI event reads as if the buffer were new,
  // and the bytes past its own structure are left alone.
  auto buf = std::make_unique<QaclEventSig_t>();
  memset(buf.get(), 0x5A, sizeof *buf);
  buf->common.cvn_id = 9;
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<EventSARICnf cvnId=\"3\"/>"));
  EXPECT_TRUE(proxy_of(QACL_SARICNF_EVT).from_xml(*buf, doc.first_child()));
  QaclSARICnfEvent_t expect{};
  expect.common.signo = QACL_SARICNF_EVT;
  expect.common.cvn_id = 9;
  EXPECT_EQ(memcmp(buf.get(), &expect, sizeof expect), 0);
  const auto* bytes = reinterpret_cast<const unsigned char*>(buf.get());
  EXPECT_EQ(bytes[sizeof expect], 0x5A);
  EXPECT_EQ(bytes[sizeof *buf - 1], 0x5A);
}

TEST(QaclSettingsEvents, ComplianceEventHasConvertersButNoProxy) {
  EXPECT_EQ(Qacl::get_tag_to_proxy().count("EventGDPRComplianceCnf"), 0u);
  using G = QaclGDPRComplianceCnfEvent_t;
  auto g = zeroed<G>();
  g->common.cvn_id = 7;
  g->enable = 1;
  strcpy(g->GDPRComplianceText, std::string(7999, 't').c_str());
  set_bits(*g, {G::BIT_enable, G::BIT_GDPRComplianceText});
  pugi::xml_document doc;
  ASSERT_TRUE(Qacl::convert_to_xml(doc, *g));
  EXPECT_STREQ(doc.first_child().name(), "EventGDPRComplianceCnf");
  auto back = zeroed<G>();
  back->common.cvn_id = 7;
  EXPECT_TRUE(Qacl::convert_from_xml(*back, doc.first_child()));
  EXPECT_EQ(memcmp(back.get(), g.get(), sizeof *g), 0);
}

}  // namespace
