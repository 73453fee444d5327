// Reading site events into the event buffer, which is sized for the largest event (an
// XML application entry with its url record, about 90 KB). Three ways to provide the
// buffer for each incoming event, on small and on url-carrying events:
//   ZeroFilledBuffer  the whole buffer allocated and zero-filled per event (reference);
//   ProxyClears       the whole buffer allocated without fill; the event's proxy clears
//                     only its own structure before reading;
//   OwnSizeBuffer     only the event's own size allocated, without fill.
// Every variant parses the site's text first, as the receive path does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "doss.h"
#include "hvn_settings.h"
#include "libvane.h"
#include "qacl_catalogue.h"
#include "qacl_conversion.h"
#include "qacl_proxy.h"

namespace {

// A certificate or key of n base64 lines, as a site sends it.
std::string pem(const char* label, int lines) {
  std::string s = std::string("-----BEGIN ") + label + "-----&#10;";
  for (int i = 0; i < lines; ++i) s += std::string(64, static_cast<char>('A' + i % 26)) + "&#10;";
  return s + "-----END " + label + "-----";
}

struct Doc {
  const char* name;
  std::string text;
};

std::vector<Doc> documents() {
  const std::string url_attrs =
      "enable=\"1\" protocol=\"HTTPS\" host=\"prov.example.net\" port=\"443\" "
      "path=\"/cvn/config\" username=\"cvn\" sslMethod=\"TLS1.2\" validateCerts=\"1\"";
  const std::string url = "<url " + url_attrs + "><trustedCertificates key=\"" +
                          pem("CERTIFICATE", 20) + "\"/><privateKey key=\"" +
                          pem("PRIVATE KEY", 26) + "\"/></url>";
  return {
      {"EventSARICnf", "<EventSARICnf cvnId=\"7\" sari=\"1F10A2B3C4\"/>"},
      {"EventRTPCnf",
       "<EventRTPCnf cvnId=\"7\" portBase=\"16384\" packetTime=\"20\" silenceSupp=\"0\">"
       "<type>G.711-A-law</type><type>G.722</type></EventRTPCnf>"},
      {"EventConfigURLCnf", "<EventConfigURLCnf cvnId=\"7\">" + url + "</EventConfigURLCnf>"},
      {"EventXMLApplicationCnf",
       "<EventXMLApplicationCnf cvnId=\"7\" id=\"3\" name=\"Phonebook\">"
       "<xmlAppl enable=\"1\" id=\"3\" name=\"Phonebook\" "
       "type=\"CorpDir\" corpDirOrder=\"1\">" +
           url + "</xmlAppl></EventXMLApplicationCnf>"},
  };
}

enum class Buffer { ZeroFilled, ProxyClears, OwnSize };

void run(benchmark::State& st, const std::string& text, Buffer how) {
  pugi::xml_document probe;
  if (!probe.load_string(text.c_str())) {
    st.SkipWithError("document does not parse");
    return;
  }
  const Qacl::XMLProxyBase* proxy = Qacl::get_tag_to_proxy().at(probe.first_child().name());
  const size_t own = Qacl::catalogue_row(proxy->get_signo())->desc->size;
  for (auto _ : st) {
    pugi::xml_document doc;
    doc.load_string(text.c_str());
    void* sig = how == Buffer::ZeroFilled    ? dossAllocSignalInit(sizeof(QaclEventSig_t), 0, 0)
                : how == Buffer::ProxyClears ? dossAllocSignal(sizeof(QaclEventSig_t), 0)
                                             : dossAllocSignal(own, 0);
    auto* ev = static_cast<QaclEventSig_t*>(sig);
    ev->common.cvn_id = 7;
    bool ok = proxy->from_xml(*ev, doc.first_child());
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(ev);
    dossFreeSignal(sig);
  }
  st.counters["event_bytes"] = static_cast<double>(own);
}

void register_all() {
  static const std::vector<Doc> docs = documents();
  static const struct {
    const char* name;
    Buffer how;
  } kinds[] = {{"BM_EventZeroFilledBuffer", Buffer::ZeroFilled},
               {"BM_EventProxyClears", Buffer::ProxyClears},
               {"BM_EventOwnSizeBuffer", Buffer::OwnSize}};
  for (const Doc& d : docs)
    for (const auto& k : kinds)
      benchmark::RegisterBenchmark(
          (std::string(k.name) + "/" + d.name).c_str(),
          [&d, how = k.how](benchmark::State& st) { run(st, d.text, how); });
}

void drop(int, const char*) {}

}  // namespace

int main(int argc, char** argv) {
  char dir[] = "/tmp/qacl_settings_bench_XXXXXX";
  if (!mkdtemp(dir)) return 1;
  setenv("HVN_ROOT", dir, 1);
  setenv("HVN_RT", "0", 1);
  hvn::settings::reload();
  libvane_init("hvn", drop, 1, 0, 0);
  (void)Qacl::init_proxies();
  register_all();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  common_remove_tree(dir);
  return 0;
}
