// Handset user requests: create, change, delete, read, page through and look up users, change
// how a user relates to its device, and the reader of the "user" element and the user's COA
// text that the device requests share. QAXI task, under the VNI mutex.
#pragma once
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "qcnf_pp.h"

namespace Vni {

class Request;
struct VniChangeTag;

// Fills u from the request's "user" element: creating makes "num" required and "uid"
// optional, changing the reverse. Absent attributes keep u's values; the outcome is the
// request's errCode.
void ParsePpUserElement(Request& r, QcnfPpUsr_t& u, bool create);
// The "ppData" of the request's "user" element for the user u just stored: none leaves the
// COA file alone, an empty one deletes it, else it is checked, compacted and stored.
void HandleUserCoaData(Request& r, const QcnfPpUsr_t& u);
// Every option name ("UD_ConfigurationName=", ...) in the text replaced by its number and
// "=" ("0="), at every position, the names tried in the table's order.
std::string vniCompactCoaText(const std::string& text);
// Whether the converter takes every line of the "ppData" of e; else the first refused line
// is named in the answer (EInval, bad "ppData").
bool vniCoaTextAccepted(Request& r, const std::string& text, pugi::xml_node e);

// A change tag of the request's connection for count notifications.
VniChangeTag* vniPpTag(const Request& r, int32_t count);
// Stores pp under a new tag and maps the result; the tag is released when no notification
// will name it. False when the request failed.
bool vniStorePp(Request& r, QcnfPp_t& pp, int del_dev, int del_usr, uint32_t ts_mode,
                int32_t count);

void RequestCreatePPUser(Request& r);
void RequestSetPPUser(Request& r);
void RequestDeletePPUser(Request& r);
void RequestGetPPUser(Request& r);
void RequestGetPPUserByNumber(Request& r);
void RequestSetPPUserDevRelation(Request& r);

}  // namespace Vni
