// Web-socket requests of the agreement (getEuC, cfmEul) and of the stored site files in the
// browser's editor (getFile, setFile): the provisioning template, each site's placeholder
// values and, read only, each site's provisioning file as HVN hands it out.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "appweb.h"
#include "appweb_generic.h"
#include "appweb_html.h"
#include "appweb_internal.h"
#include "appweb_ws_handlers.h"
#include "appweb_ws_object.h"
#include "qcnf_file.h"
#include "qcnf_health.h"
#include "qcnf_sf.h"
#include "spy.h"

namespace {

// Checks the type and id of a file request, then moves text between the store and the browser's
// editor, converting to HTML on the way out and back to plain text on the way in. The type picks
// the source: "cfg" is generated from the site record on each read and cannot be written, "tmp" is
// one template for all sites, and "asg" is a file per site. Stored text is written with its
// terminating zero and cut at the first zero when read, so the two handlers must keep to the same
// form. The agreement requests only read or set the confirmation in the store.
constexpr size_t kIdDigitsMax = 9;  // "fId" beyond this names no file of any kind

json_t* eula_object() { return json_pack("{s:b}", "eCf", qcnf_get_eula_confirmed() != 0); }

// "fTy" and "fId" (a string of decimal digits) of a file request; false when either is
// missing or malformed.
bool file_members(const json_t* req, std::string* type, uint32_t* id) {
  const json_t* t = json_object_get(req, "fTy");
  const json_t* i = json_object_get(req, "fId");
  if (!json_is_string(t) || !json_is_string(i)) return false;
  const char* digits = json_string_value(i);
  const size_t n = strlen(digits);
  // Only digits pass, so strtoul sees no sign or blank. Nine digits give at most 999999999, which
  // fits uint32_t; "0007" is accepted as 7.
  if (n == 0 || n > kIdDigitsMax || strspn(digits, "0123456789") != n) return false;
  *type = json_string_value(t);
  *id = static_cast<uint32_t>(strtoul(digits, nullptr, 10));
  return true;
}

// The site record of exactly this id.
bool site_of(uint32_t id, QcnfCvnConnect_t* s) {
  // The range is tested before the cast to int, and the id is compared afterwards because the
  // store reads "at or above" and could return a later site.
  return id >= 1 && id <= QCNF_SITE_ID_MAX &&
         qcnf_get_cvn_connect(s, static_cast<int>(id), 1) == 1 && s->id == static_cast<int>(id);
}

// A stored file's text; result 0 with nullopt when it does not exist yet.
int stored_text(uint32_t file_id, std::optional<std::string>* out) {
  // Leaves out unset for a file that does not exist, but sets it to an empty string for one of
  // length 0; the caller answers the two differently.
  int32_t length = 0;
  const CnfRetValue r = qcnf_get_file_length(file_id, &length);
  if (r == RV_NOT_FOUND) return RV_OK;
  if (r != RV_OK) return r;
  // The extra zero byte ends the text even if the stored content has no terminator. A negative
  // length counts as 0 and still gives a buffer of one byte.
  std::string buf(static_cast<size_t>(std::max(length, 0)) + 1, '\0');
  QcnfFileContent_t f{};
  f.id = file_id;
  f.length = length;
  f.content = reinterpret_cast<uint8_t*>(buf.data());
  const CnfRetValue rr = length > 0 ? qcnf_get_file_content(&f) : RV_OK;
  if (rr != RV_OK && rr != RV_NOT_FOUND) return rr;
  // Drops the stored terminator and the spare byte: "abc" is stored as 4 bytes, read into 5 and
  // cut back to 3.
  buf.resize(strnlen(buf.data(), buf.size()));
  *out = std::move(buf);
  return RV_OK;
}

}  // namespace

int handleGetEulaConfirmedReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetEulaConfirmedReq");
  json_object_set_new(c.answer, "eUl", eula_object());
  return RV_OK;
}

int handleConfirmEulaReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleConfirmEulaReq");
  const json_t* eul = json_object_get(c.request, "eUl");
  // Only a true "eCf" confirms. A missing object or a false value changes nothing, and the answer
  // reports the state held by the store, not the one sent.
  if (json_is_true(json_object_get(eul, "eCf")))
    (void)eula_confirm_version(QCNF_VERSION_TEXT);  // 3 when already confirmed: no failure
  json_object_set_new(c.answer, "eUl", eula_object());
  return RV_OK;
}

int handleGetFileReq(WsCall& c) {
  SPY_LOG(appweb_key(), SPY_FUNC, "handleGetFileReq");
  std::string type;
  uint32_t id = 0;
  if (!file_members(c.request, &type, &id)) return RV_NOT_FOUND;
  int r = RV_OK;
  std::optional<std::string> text;
  if (type == "cfg") {
    WsWipedRecords<QcnfCvnConnect_t> site(1);
    if (site_of(id, site.recs.data()))
      text = create_kestrel_cfg(site.recs.data(), false);
    else
      r = RV_NOT_FOUND;
  } else if (type == "asg" || type == "tmp") {
    // The id counts only for "asg", where id 3 reads CNF_FILE_CVN_VALUES_BASE + 3; for "tmp" it is
    // merely echoed.
    r = stored_text(type == "tmp" ? CNF_FILE_KESTREL_TEMPLATE : CNF_FILE_CVN_VALUES_BASE + id,
                    &text);
  } else {
    r = RV_NOT_FOUND;
  }
  json_object_set_new(c.answer, "fId", json_integer(id));
  json_object_set_new(c.answer, "fTy", ws_json_text(type));
  // A file not yet stored is a success without "fSz" and "fCt".
  if (r != RV_OK || !text) return r;
  const std::string html = appweb_text_to_html(std::move(*text), type == "cfg");
  // The size is that of the HTML in bytes, not of the stored text.
  json_object_set_new(c.answer, "fSz", json_integer(static_cast<json_int_t>(html.size())));
  json_object_set_new(c.answer, "fCt", ws_json_text(html));
  return RV_OK;
}

int handleSetFileReq(WsCall& c) {
  const int key = appweb_key();
  SPY_LOG(key, SPY_FUNC, "handleSetFileReq");
  std::string type;
  uint32_t id = 0;
  const json_t* content = json_object_get(c.request, "fCt");
  if (!file_members(c.request, &type, &id) || !json_is_string(content)) return RV_NOT_FOUND;
  char shown[16];
  // The id goes back as a string of at least four digits, 7 as "0007", whereas the read handler
  // returns it as a number.
  snprintf(shown, sizeof shown, "%04u", id);
  json_object_set_new(c.answer, "fId", json_string(shown));
  json_object_set_new(c.answer, "fTy", ws_json_text(type));
  if (type == "cfg") {
    c.error = "Given file type is read only!";
    SPY_LOG(key, SPY_MINOR, "%s", c.error.c_str());
    return RV_NOT_FOUND;
  }
  WsWipedRecords<QcnfCvnConnect_t> site(1);
  // Values can be stored only for an existing site; the record is loaded just for this test. The
  // template takes any id, and other types end here.
  if (type == "asg" ? !site_of(id, site.recs.data()) : type != "tmp") return RV_NOT_FOUND;
  std::string text =
      appweb_html_to_text(std::string(json_string_value(content), json_string_length(content)));
  QcnfFileContent_t f{};
  f.id = type == "tmp" ? CNF_FILE_KESTREL_TEMPLATE : CNF_FILE_CVN_VALUES_BASE + id;
  snprintf(f.name, sizeof f.name, "%s", type.c_str());
  // The length counts the terminating zero that std::string keeps behind its text, so even an
  // empty text is stored with length 1.
  f.length = static_cast<int32_t>(std::min<size_t>(text.size() + 1, INT32_MAX));
  f.content = reinterpret_cast<uint8_t*>(text.data());
  const int r = qcnf_set_file_content(&f, QCNF_TS_IF_CHANGED, appweb_queue);
  // f.content points into text, so the wipe has to wait until the store call has returned.
  OPENSSL_cleanse(text.data(), text.size());
  return r;
}
