// Field rows of the messages of handset devices and users, in wire order.
// QACL_PLACEHOLDER marks a message whose fields are still to be described; replacing it
// by QACL_MESSAGE with the field rows completes it (qacl_desc.h).
#include "qacl_catalogue.h"

QACL_PLACEHOLDER(QaclPPSIPRegisterRequest_t);
QACL_PLACEHOLDER(QaclPPSIPDeregisterRequest_t);
QACL_PLACEHOLDER(QaclGetPPDevRequest_t);
QACL_PLACEHOLDER(QaclGetPPDevByIPEIRequest_t);
QACL_PLACEHOLDER(QaclCreatePPDevRequest_t);
QACL_PLACEHOLDER(QaclDeletePPDevRequest_t);
QACL_PLACEHOLDER(QaclSetPPDevRequest_t);
QACL_PLACEHOLDER(QaclGetPPUserRequest_t);
QACL_PLACEHOLDER(QaclGetPPUserByNumberRequest_t);
QACL_PLACEHOLDER(QaclCreatePPUserRequest_t);
QACL_PLACEHOLDER(QaclDeletePPUserRequest_t);
QACL_PLACEHOLDER(QaclSetPPUserRequest_t);
QACL_PLACEHOLDER(QaclSetPPUserDevRelationRequest_t);
QACL_PLACEHOLDER(QaclGetPPRequest_t);
QACL_PLACEHOLDER(QaclSetPPRequest_t);

QACL_HEAD_ONLY(QaclPPSIPRegisterResponse_t);
QACL_HEAD_ONLY(QaclPPSIPDeregisterResponse_t);
QACL_PLACEHOLDER(QaclGetPPDevResponse_t);
QACL_PLACEHOLDER(QaclGetPPDevByIPEIResponse_t);
QACL_PLACEHOLDER(QaclCreatePPDevResponse_t);
QACL_HEAD_ONLY(QaclDeletePPDevResponse_t);
QACL_PLACEHOLDER(QaclSetPPDevResponse_t);
QACL_PLACEHOLDER(QaclGetPPUserResponse_t);
QACL_PLACEHOLDER(QaclGetPPUserByNumberResponse_t);
QACL_PLACEHOLDER(QaclCreatePPUserResponse_t);
QACL_HEAD_ONLY(QaclDeletePPUserResponse_t);
QACL_PLACEHOLDER(QaclSetPPUserResponse_t);
QACL_PLACEHOLDER(QaclSetPPUserDevRelationResponse_t);
QACL_PLACEHOLDER(QaclGetPPResponse_t);
QACL_PLACEHOLDER(QaclSetPPResponse_t);

QACL_PLACEHOLDER(QaclDECTLocateEvent_t);
QACL_PLACEHOLDER(QaclDECTSubscribeEvent_t);
QACL_PLACEHOLDER(QaclPPLinkEvent_t);
QACL_PLACEHOLDER(QaclPPLoginEvent_t);
QACL_PLACEHOLDER(QaclPPUserMovedLocallyEvent_t);
QACL_PLACEHOLDER(QaclPPSIPRegisteredEvent_t);
QACL_PLACEHOLDER(QaclPPSIPDeregisteredEvent_t);
QACL_PLACEHOLDER(QaclPPDevCnfEvent_t);
QACL_PLACEHOLDER(QaclPPDevSummaryEvent_t);
QACL_PLACEHOLDER(QaclPPTransactionEvent_t);
QACL_PLACEHOLDER(QaclPPUserCnfEvent_t);
QACL_PLACEHOLDER(QaclPPUserSummaryEvent_t);
QACL_PLACEHOLDER(QaclPPCnfEvent_t);
QACL_PLACEHOLDER(QaclPPStateEvent_t);
