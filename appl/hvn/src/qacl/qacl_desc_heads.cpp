// Field rows of the three common heads. Each message's writer writes its head first and
// each request and response reader reads it first; "cvnId" is written but never read
// (a request's site belongs to its sender, a response's and an event's to the session).
#include "qacl_catalogue.h"

namespace {
using Req = QaclRequestCommon_t;
using Res = QaclResponseCommon_t;
using Evt = QaclEventCommon_t;

constexpr Qacl::Field kRequestHead[] = {
    QACL_ATTR_AS("cvnId", Req, Int, header.cvn_id, QACL_ALWAYS, Qacl::kWriteOnly),
    QACL_ATTR(Req, HexString, cloudId, QACL_BIT(Req, cloudId)),
};
constexpr Qacl::Field kResponseHead[] = {
    QACL_ATTR_AS("cvnId", Res, Int, cvn_id, QACL_ALWAYS, Qacl::kWriteOnly),
    QACL_ATTR(Res, Enum, errCode, QACL_BIT(Res, errCode), Qacl::kNumberFallback),
    QACL_ATTR(Res, String, errText, QACL_BIT(Res, errText)),
    QACL_ATTR(Res, String, info, QACL_BIT(Res, info)),
    QACL_ATTR(Res, String, bad, QACL_BIT(Res, bad)),
    QACL_ATTR(Res, Int, maxLen, QACL_BIT(Res, maxLen)),
    QACL_ATTR(Res, Bool, ignored, QACL_BIT(Res, ignored), Qacl::kRawBoolWrite),
};
constexpr Qacl::Field kEventHead[] = {
    QACL_ATTR_AS("cvnId", Evt, Int, cvn_id, QACL_ALWAYS, Qacl::kWriteOnly),
};
}  // namespace

QACL_RECORD(QaclRequestCommon_t, kRequestHead);
QACL_RECORD(QaclResponseCommon_t, kResponseHead);
QACL_RECORD(QaclEventCommon_t, kEventHead);
