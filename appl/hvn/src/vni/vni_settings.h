// System settings requests: SARI, feature access code prefix, automatic device creation,
// security level and cipher suites, additional settings, compliance text, agreement, DECT
// subscription mode, and the read-only lists of supported suites and element versions.
// QAXI task, under the VNI mutex.
#pragma once
#include <span>

namespace Vni {

class Request;

void RequestGetSARI(Request& r);
void RequestSetSARI(Request& r);
void RequestGetFACPrefix(Request& r);
void RequestSetFACPrefix(Request& r);
void RequestGetDevAutoCreate(Request& r);
void RequestSetDevAutoCreate(Request& r);
void RequestGetSystemSecurity(Request& r);
void RequestSetSystemSecurity(Request& r);
void RequestGetCipherSuites(Request& r);
void RequestSetCipherSuites(Request& r);
void RequestGetSupportedCiphers(Request& r);
void RequestGetAdditionalSettings(Request& r);
void RequestSetAdditionalSettings(Request& r);
void RequestSetGDPRCompliance(Request& r);
void RequestGetEULAConfirm(Request& r);
void RequestSetEULAConfirm(Request& r);
void RequestGetDECTSubscriptionMode(Request& r);
void RequestSetDECTSubscriptionMode(Request& r);
void RequestGetVersions(Request& r);

// One row of the versions of the request and event elements.
struct ElementVersion {
  const char* element;
  const char* version;
  bool variant1;  // listed and found only on system variant 1
};
// Every row, in answer order.
std::span<const ElementVersion> vniElementVersions();

}  // namespace Vni
