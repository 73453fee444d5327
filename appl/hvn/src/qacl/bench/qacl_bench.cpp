// Converters against bare pugixml on the same documents: reading a site's OpenResp
// (parse and read into a new signal, as the answer path does) against parsing it alone,
// and writing the 14-row Subscribe (its text and "seq", as the request path does)
// against printing the same document from a tree already in memory.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "../test/qacl_samples.h"
#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"

namespace {

// The OpenResp of a site with two accounts and the usual permissions.
const char kOpenResp[] =
    R"(<OpenResp cvnId="7" seq="1" errCode="ENone" protocolVersion="53" cvnVersion="8.3SP1-FA12" )"
    R"(cvnAxiSpecVersion="3.2" axiClients="5" minPPSwVersion1="7.1.3" minPPSwVersion2="5.4.0" )"
    R"(minPPSwVersion3="" cloudId="A1B2C3D4E5F6" sari="0123456789" cvnStbState="OK" )"
    R"(cvnStbAddr="cvn2.example.net" cvnStream="stable" cvnPlatform="test-pc" uptime="86400" )"
    R"(GDPRComplianceText="Data &amp; privacy: &lt;see site>" EULAConfirm="1" GDPREnabled="1" )"
    R"(haveDECTPpSettings="1" haveEnrolmentPP="0" haveLocating="1" haveCvnLogForward="0" )"
    R"(havePagingAreas="1" haveRFPCVN="1" haveZMO="0">
	<accountState id="1" username="admin" state="notChanged" />
	<accountState id="2" username="omm" state="expired" />
	<permission>AllCnfWrite</permission>
	<permission>InfoMessaging</permission>
	<permission>Messaging</permission>
	<publicKey modulus="C0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEC0FFEEAB" exponent="010001" />
</OpenResp>
)";

struct StringWriter final : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

void BM_ReadOpenResp(benchmark::State& state) {
  const Qacl::XMLProxyBase* proxy = Qacl::get_tag_to_proxy().at("OpenResp");
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_string(kOpenResp)) state.SkipWithError("parse");
    void* sig = nullptr;
    if (!proxy->from_xml(sig, doc.first_child())) state.SkipWithError("read");
    benchmark::DoNotOptimize(sig);
    dossFreeSignal(sig);
  }
}
BENCHMARK(BM_ReadOpenResp);

void BM_PugixmlOpenResp(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document doc;
    if (!doc.load_string(kOpenResp)) state.SkipWithError("parse");
    benchmark::DoNotOptimize(doc.first_child());
  }
}
BENCHMARK(BM_PugixmlOpenResp);

QaclSubscribeRequest_t subscribe_request() {
  QaclSubscribeRequest_t req;
  qacl_test::fill_subscribe_request(req);
  return req;
}

// What the request path does: the proxy writes the text, "seq" goes in last.
void BM_WriteSubscribe(benchmark::State& state) {
  const QaclSubscribeRequest_t req = subscribe_request();
  const Qacl::XMLProxyBase* proxy = Qacl::get_signo_to_proxy().at(QACL_SUBSCRIBE_REQ);
  for (auto _ : state) {
    std::string text;
    size_t seq_at = 0;
    if (!proxy->to_text(text, &seq_at, &req)) state.SkipWithError("write");
    Qacl::stamp_seq(text, seq_at, 3);
    benchmark::DoNotOptimize(text.data());
  }
}
BENCHMARK(BM_WriteSubscribe);

std::string subscribe_text() {
  const QaclSubscribeRequest_t req = subscribe_request();
  std::string text;
  size_t seq_at = 0;
  (void)Qacl::convert_to_text(text, req, &seq_at);
  Qacl::stamp_seq(text, seq_at, 3);
  return text;
}

// Printing the same document, already in memory.
void BM_PugixmlSubscribe(benchmark::State& state) {
  pugi::xml_document doc;
  if (!doc.load_string(subscribe_text().c_str())) state.SkipWithError("parse");
  for (auto _ : state) {
    StringWriter w;
    doc.print(w, "\t", pugi::format_indent, pugi::encoding_auto, 0);
    benchmark::DoNotOptimize(w.out.data());
  }
}
BENCHMARK(BM_PugixmlSubscribe);

// For comparison: the same document built by hand with pugixml calls, then printed.
void BM_PugixmlBuildSubscribe(benchmark::State& state) {
  const QaclSubscribeRequest_t req = subscribe_request();
  for (auto _ : state) {
    pugi::xml_document doc;
    pugi::xml_node s = doc.append_child("Subscribe");
    s.append_attribute("cvnId").set_value(req.common.header.cvn_id);
    for (uint32_t i = 0; i < req.e_count; ++i) {
      const QaclSubscriptionType_t& e = req.e[i];
      pugi::xml_node c = s.append_child("e");
      c.append_attribute("cmd").set_value(Qacl::to_string(e.cmd));
      c.append_attribute("eventType").set_value(Qacl::to_string(e.eventType));
      if (e.ppn) c.append_attribute("ppn").set_value(e.ppn);
      if (e.uid) c.append_attribute("uid").set_value(e.uid);
    }
    s.append_attribute("seq").set_value(3);
    StringWriter w;
    doc.print(w, "\t", pugi::format_indent, pugi::encoding_auto, 0);
    benchmark::DoNotOptimize(w.out.data());
  }
}
BENCHMARK(BM_PugixmlBuildSubscribe);

}  // namespace

int main(int argc, char** argv) {
  // Log levels live under a private folder, never the installation's.
  const char* tmp = getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/qacl_bench.XXXXXX";
  if (!mkdtemp(root.data())) return 1;
  setenv("HVN_ROOT", root.c_str(), 1);
  hvn::settings::reload();
  (void)Qacl::init_proxies();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  common_remove_tree(root.c_str());
  return 0;
}
