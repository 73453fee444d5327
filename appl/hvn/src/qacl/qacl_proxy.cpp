// The catalogue rows, the 178 proxies and their two registries.
#include "qacl_proxy.h"

#include <cstring>

#include "doss.h"
#include "qacl_names.h"
#include "spy.h"

namespace Qacl {

namespace {

// Each message of the list becomes one row, in list order. catalogue_row finds a row by its offset
// from QACL_SIGNAL_REQ_FIRST, so the list must stay in signal-number order without gaps.
#define QACL_EACH(T, id) \
  {MessageInfo<T>::signo, MessageInfo<T>::tag, MessageInfo<T>::signal_name, &Described<T>::desc},
constexpr CatalogueRow kCatalogue[] = {QACL_FOR_EACH_MESSAGE};
#undef QACL_EACH
static_assert(sizeof kCatalogue / sizeof kCatalogue[0] == kCatalogueSize);
// Pins both ends of the table; with the size check above, a message added to or dropped from the
// list without its number fails the build.
static_assert(kCatalogue[0].signo == QACL_SIGNAL_REQ_FIRST &&
              kCatalogue[kCatalogueSize - 1].signo == QACL_SIGNAL_EVT_LAST - 1);

SignoRegistry g_signo_to_proxy;
TagRegistry g_tag_to_proxy;

// The proxies, constructed in signal-number order at the first init_proxies and kept
// until the process ends.
struct Proxies {
#define QACL_EACH(T, id) XMLProxy<T> id;
  QACL_FOR_EACH_MESSAGE
#undef QACL_EACH
};

// Every proxy of the set, in signal-number order.
template <class F>
void for_each_proxy(const Proxies& p, F f) {
#define QACL_EACH(T, id) f(p.id);
  QACL_FOR_EACH_MESSAGE
#undef QACL_EACH
}

}  // namespace

const CatalogueRow* catalogue() { return kCatalogue; }

const CatalogueRow* catalogue_row(SIGSELECT signo) {
  // The end is exclusive: QACL_SIGNAL_EVT_LAST itself has no row, and the row before it is index
  // kCatalogueSize - 1.
  if (signo < QACL_SIGNAL_REQ_FIRST || signo >= QACL_SIGNAL_EVT_LAST) return nullptr;
  return &kCatalogue[signo - QACL_SIGNAL_REQ_FIRST];
}

void* event_copy(const void* event, size_t length) {
  // The signal number may be read only once the common header is known to fit.
  if (length < sizeof(QaclEventCommon_t)) return nullptr;
  const uint32_t signo = static_cast<const QaclEventCommon_t*>(event)->signo;
  const CatalogueRow* row = qacl_is_event(signo) ? catalogue_row(signo) : nullptr;
  // A longer input is accepted but only the structure's own size is copied: with a size of 40, 64
  // bytes give a copy of 40 and 39 bytes give null.
  if (!row || length < row->desc->size) return nullptr;
  void* copy = dossAllocSignal(row->desc->size, signo);
  memcpy(copy, event, row->desc->size);
  return copy;
}

bool check_proxy(const SignoRegistry& registry, SIGSELECT first, SIGSELECT end,
                 const char* range_name) {
  SPY_LOG(log_key(), SPY_FUNC, "                         Qacl::check_proxy(%s)", range_name);
  bool ok = true;
  // Runs on after a gap, so that one start logs every missing number.
  for (SIGSELECT n = first; n < end; ++n) {
    if (registry.count(n)) continue;
    const char* name = signo_to_string(n);
    SPY_LOG(log_key(), SPY_MAJOR, "                         The proxy for %s, %s + %d, is missing",
            name ? name : "(null)", range_name, static_cast<int>(n - first));
    ok = false;
  }
  return ok;
}

bool init_proxies() {
  SPY_LOG(log_key(), SPY_FUNC, "                         Qacl::init_proxies()");
  g_tag_to_proxy.clear();
  g_signo_to_proxy.clear();
  // Static because the registries keep pointers into it; a second call refills them with the same
  // proxies.
  static const Proxies proxies;
  SignoRegistry signo_to_proxy_tmp;
  for_each_proxy(proxies, [&](const XMLProxyBase& p) {
    if (p.get_signo() < QACL_SIGNAL_RES_FIRST) {
      g_signo_to_proxy[p.get_signo()] = &p;
    } else {
      // Tags must differ among responses and events: a repeated tag would replace the earlier
      // proxy, and the checks below, which go by number, would still pass.
      g_tag_to_proxy[p.get_tag()] = &p;
      // Kept only for the range checks, as the tag registry cannot be searched by number.
      signo_to_proxy_tmp[p.get_signo()] = &p;
    }
  });
  DOSS_ASSERT(check_proxy(g_signo_to_proxy, QACL_SIGNAL_REQ_FIRST, QACL_SIGNAL_REQ_LAST,
                          "QACL_SIGNAL_REQ_FIRST"));
  DOSS_ASSERT(check_proxy(signo_to_proxy_tmp, QACL_SIGNAL_RES_FIRST, QACL_SIGNAL_RES_LAST,
                          "QACL_SIGNAL_RES_FIRST"));
  DOSS_ASSERT(check_proxy(signo_to_proxy_tmp, QACL_SIGNAL_EVT_FIRST, QACL_SIGNAL_EVT_LAST,
                          "QACL_SIGNAL_EVT_FIRST"));
  return true;
}

const SignoRegistry& get_signo_to_proxy() { return g_signo_to_proxy; }
const TagRegistry& get_tag_to_proxy() { return g_tag_to_proxy; }

}  // namespace Qacl
