// QACL messages of site settings, system settings, configuration and SIP events, version query.
// Structures marked "placeholder" hold their head only until their fields are described
// (qacl_desc.h tells how); the others are complete. Field rows: qacl_desc_settings.cpp.
#pragma once
#include <cstdint>

#include "qacl_heads.h"

// Requests.
struct QaclGetVersionsRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetSystemNameRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetHealthStateRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetSystemCredentialsRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetSystemCredentialsRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetConfigURLRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetConfigURLRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetPARKRequest_t {
  QaclRequestCommon_t common;
};
struct QaclGetSARIRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetSARIRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetDECTSubscriptionModeRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetDECTSubscriptionModeRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDECTLocateRejectRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclDECTSubscribeRejectRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetDevAutoCreateRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetDevAutoCreateRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetFACPrefixRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetFACPrefixRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclCreateOneTimeCVPAccessRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclTriggerSystemUpdateActionRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetSystemUpdateRequest_t {
  QaclRequestCommon_t common;
};
struct QaclSetSystemUpdateRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclGetSystemUpdateTriggerRequest_t {  // placeholder
  QaclRequestCommon_t common;
};
struct QaclSetSystemUpdateTriggerRequest_t {  // placeholder
  QaclRequestCommon_t common;
};

// Responses.
struct QaclGetVersionsResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetSystemNameResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetHealthStateResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetSystemCredentialsResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetSystemCredentialsResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetConfigURLResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetConfigURLResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetPARKResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetSARIResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetSARIResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetDECTSubscriptionModeResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetDECTSubscriptionModeResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclDECTLocateRejectResponse_t {
  QaclResponseCommon_t common;
};
struct QaclDECTSubscribeRejectResponse_t {
  QaclResponseCommon_t common;
};
struct QaclGetDevAutoCreateResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetDevAutoCreateResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetFACPrefixResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetFACPrefixResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclCreateOneTimeCVPAccessResponse_t {
  QaclResponseCommon_t common;
};
struct QaclTriggerSystemUpdateActionResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetSystemUpdateResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetSystemUpdateResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclGetSystemUpdateTriggerResponse_t {  // placeholder
  QaclResponseCommon_t common;
};
struct QaclSetSystemUpdateTriggerResponse_t {  // placeholder
  QaclResponseCommon_t common;
};

// Events.
struct QaclPPFirmwareUpdateCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPFirmwareUpdateOverviewEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPFirmwareUpdateStatusEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPFirmwareURLCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSystemNameCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSysVoiceboxNumCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclHealthStateEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSystemCredentialsCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclConfigURLCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclNetParamsCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPARKCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSARICnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclDECTRegDomainCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclDECTSubscriptionModeEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclDevAutoCreateCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclBasicSIPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclAdvancedSIPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclBackupSIPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclRTPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclDTMFCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclRegistrationTrafficShapingCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSuplServCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclConferenceServerSIPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclPPLoginVariantCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclRestrictedSubscriptionDurationCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclFACCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclFACPrefixCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclLDAPCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclJMACnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclXMLApplicationCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclAdditionalSettingsCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSystemUpdateCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
struct QaclSystemUpdateTriggerCnfEvent_t {  // placeholder
  QaclEventCommon_t common;
};
