// The proxy of one QACL message type: binds the generic site link to the type's
// converter pair. One Qacl::XMLProxy<T> per catalogue row, built once by
// Qacl::init_proxies and then only read by the QACL task. Argument faults are
// programming errors of the callers and end the process; no site input reaches them.
#pragma once
#include <cstring>
#include <pugixml.hpp>
#include <string>

#include "doss.h"
#include "qacl_catalogue.h"
#include "qacl_conversion.h"
#include "qacl_desc_index.h"

namespace Qacl {

class XMLProxyBase {
 public:
  XMLProxyBase(const char* tag, SIGSELECT signo, const char* signal_name)
      : tag_(tag), signo_(signo), signal_name_(signal_name) {}
  virtual ~XMLProxyBase() = default;
  XMLProxyBase(const XMLProxyBase&) = delete;
  XMLProxyBase& operator=(const XMLProxyBase&) = delete;

  // Writes the signal as an element under node; the converter's result.
  [[nodiscard]] virtual bool to_xml(pugi::xml_node& node, const void* sig) const = 0;
  // Writes the signal as the text the site receives, appended to out, without a tree;
  // *seq_at as Qacl::write_message gives it. The converter's result.
  [[nodiscard]] virtual bool to_text(std::string& out, size_t* seq_at, const void* sig) const = 0;
  // Allocates a zero-filled signal of the type's size numbered get_signo(), stores it in
  // sig (which must be NULL; the caller owns it whatever the result) and reads it.
  [[nodiscard]] virtual bool from_xml(void*& sig, const pugi::xml_node& node) const = 0;
  // Event proxies only: reads the element into the event buffer in place. The caller sets
  // the head's cvn_id; the rest of the buffer need not be zero-filled.
  [[nodiscard]] virtual bool from_xml(QaclEventSig_t& sig, const pugi::xml_node& node) const {
    return false;
  }

  const char* get_tag() const { return tag_; }
  SIGSELECT get_signo() const { return signo_; }
  const char* get_signal_name() const { return signal_name_; }

 private:
  const char* tag_;
  SIGSELECT signo_;
  const char* signal_name_;
};

template <class T>
class XMLProxy final : public XMLProxyBase {
 public:
  XMLProxy()
      : XMLProxyBase(MessageInfo<T>::tag, MessageInfo<T>::signo, MessageInfo<T>::signal_name) {}

  bool to_xml(pugi::xml_node& node, const void* sig) const override {
    check_signal(sig);
    return convert_to_xml(node, *static_cast<const T*>(sig));
  }

  bool to_text(std::string& out, size_t* seq_at, const void* sig) const override {
    check_signal(sig);
    return convert_to_text(out, *static_cast<const T*>(sig), seq_at);
  }

  bool from_xml(void*& sig, const pugi::xml_node& node) const override {
    DOSS_ASSERT(sig == nullptr);
    check_node(node);
    // Cleared where the reader writes: all but the entries of the arrays, of which the
    // reader clears those it reads (the largest responses are mostly array room), and the
    // room after the NUL of the texts whose receivers stop there (kTextToNul).
    sig = dossAllocSignal(sizeof(T), get_signo());
    clear_for_read(Described<T>::desc, sig, sizeof(SIGSELECT));
    return convert_from_xml(*static_cast<T*>(sig), node);
  }

  bool from_xml(QaclEventSig_t& sig, const pugi::xml_node& node) const override {
    check_node(node);
    DOSS_ASSERT(get_signo() >= QACL_SIGNAL_EVT_FIRST && get_signo() < QACL_SIGNAL_EVT_LAST);
    if constexpr (MessageInfo<T>::kind == HeadKind::Event) {
      // The buffer is sized for the largest event (about 90 KB): only this event's bytes
      // after the head that the reader writes are cleared (its arrays' entries as it reads
      // them), so the caller need not zero-fill it per event.
      clear_for_read(Described<T>::desc, &sig, sizeof(QaclEventCommon_t));
      sig.common.signo = get_signo();
      return convert_from_xml(*reinterpret_cast<T*>(&sig), node);
    } else {
      return false;  // unreachable: the assertion above holds only for events
    }
  }

 private:
  void check_signal(const void* sig) const {
    DOSS_ASSERT(sig != nullptr);
    DOSS_ASSERT(*static_cast<const SIGSELECT*>(sig) == get_signo());
  }
  void check_node(const pugi::xml_node& node) const {
    DOSS_ASSERT(!node.empty());
    DOSS_ASSERT(strcmp(node.name(), get_tag()) == 0);
  }
};

}  // namespace Qacl
