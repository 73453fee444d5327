/*
 * Builds zero-filled requests and messages for the messaging tests and turns XML text back into
 * structures. Values and present bits are set separately, so a value alone does not count as
 * given. read_doc picks the proxy by element name and hands back the structure, with its
 * ownership, in a Read.
 */
#include "qacl_messaging_support.h"

namespace qacl_test {

void set_bits(uint8_t* present, std::initializer_list<int> bits) {
  for (int b : bits) Qacl::set_present(present, b);
}

void request_head(QaclRequestCommon_t& h, SIGSELECT signo, int32_t cvn_id, const char* cloud_id) {
  h.header.signo = signo;
  h.header.cvn_id = cvn_id;
  // A null cloud_id leaves both the text and its present bit clear.
  if (cloud_id) {
    strcpy(h.cloudId, cloud_id);
    Qacl::set_present(&h.present, QaclRequestCommon_t::BIT_cloudId);
  }
}

Read read_doc(const std::string& text) {
  Read r;
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  pugi::xml_node e = doc.first_child();
  const std::string tag = e.name();
  const Qacl::XMLProxyBase* proxy = nullptr;
  for (const auto& [signo, p] : Qacl::get_signo_to_proxy())
    if (tag == p->get_tag()) proxy = p;
  // A tag that no signal number leads to is looked up by name; at() throws if it is unknown there
  // too.
  if (!proxy) proxy = Qacl::get_tag_to_proxy().at(tag);
  if (tag.rfind("Event", 0) == 0) {
    r.ev = std::make_unique<QaclEventSig_t>();
    memset(r.ev.get(), 0, sizeof *r.ev);
    r.ok = proxy->from_xml(*r.ev, e);
  } else {
    void* sig = nullptr;
    r.ok = proxy->from_xml(sig, e);
    // From here Read owns the signal and frees it through dossFreeSignal.
    r.sig.reset(sig);
  }
  return r;
}

extern const char kContent[] =
    "Bed 4 <urgent> & \"now\" 'soon' ]]> =/;\tcol\nline 2\r\nline 3 \xC3\xA9\xE2\x82\xAC";

QaclMessageType_t full_message() {
  auto m = zeroed<QaclMessageType_t>();
  m.sendTime = 1700000000;
  m.id = 4711;
  m.ppn = 23;
  strcpy(m.fromAddr, "100");
  strcpy(m.fromName, "Ward 3 & Co");
  strcpy(m.toAddr, "sip:200@site.example");
  strcpy(m.toName, "Night nurse");
  strcpy(m.callbackAddr, "100");
  strcpy(m.callbackName, "Ward 3 <desk>");
  m.autoCallback = 1;
  m.priority = QaclMessagePriorityType_t::High;
  m.folder = QaclMessageFolderType_t::Inbox;
  m.noReply = 0;
  m.autoDelete = 1;
  m.popUp = 1;
  m.encoding = QaclMessageEncodingType_t::Utf8;
  m.contentType = QaclMessageContentType_t::TextPlain;
  m.confirm = 1 | 4 | 32;  // ReadYes, OrderOk, CompleteDone
  strcpy(m.content, kContent);
  m.melody = QaclMessageMelodyType_t::MsgMelody3;
  strcpy(m.explicitToneSelection, "tone-7");
  m.signallingVolume = -5;
  m.increasingVolume = 1;
  m.vibraCall = 1;
  m.ringerTone = 1;
  m.textColourR = 255;
  m.textColourB = -1;
  m.bgColourG = 32767;
  m.bgColourB = -32768;
  // Marks zero values such as noReply as given too; this relies on BIT_bgColourB being the last
  // bit.
  for (int b = 0; b <= QaclMessageType_t::BIT_bgColourB; ++b) Qacl::set_present(m.present, b);
  return m;
}

}  // namespace qacl_test
