// Handset profile requests of the QAXI task.
#include "vni_profile.h"

#include <string.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "qcnf_sf.h"
#include "vni_attr.h"
#include "vni_element.h"
#include "vni_request.h"
#include "vni_user.h"

namespace Vni {

namespace {

constexpr const char kDefaultName[] = "Default";
constexpr size_t kNameChars = 128;      // characters of "name"
constexpr size_t kProfileBytes = 4095;  // bytes of "ppData"
constexpr uint32_t kAllFields =
    QCNF_MOD_FILE_CONTENT | QCNF_MOD_FILE_NAME | QCNF_MOD_FILE_TIMESTAMP;

bool ok(const Request& r) { return r.err_code == kNoError; }

// One stored profile with its content in a buffer of its own.
struct Profile {
  QcnfFileContent_t file{};
  std::vector<uint8_t> bytes;
  // The store's result; the content is copied up to the length read first, so a file that
  // grows in between cannot overrun the buffer.
  CnfRetValue Read(uint32_t id) {
    file = {};
    file.id = id;
    CnfRetValue rv = qcnf_get_file_content(&file);
    if (rv != RV_OK) return rv;
    bytes.assign(static_cast<size_t>(std::max(file.length, 0)), 0);
    int32_t got = 0;
    rv = qcnf_get_file_head(id, bytes.data(), bytes.size(), &got);
    file.content = bytes.data();
    file.length = got;
    return rv;
  }
};

// The stored name of a profile; nullopt when there is none.
std::optional<std::string> stored_name(uint32_t id) {
  QcnfFileContent_t f{};
  f.id = id;
  if (qcnf_get_file_content(&f) != RV_OK) return std::nullopt;
  return std::string(f.name);
}

// Text after the normalisation of a profile: blanks before an option's "=" move behind it,
// comments from "#" up to the line end go, option names become their numbers.
std::string normalised(std::string text) {
  for (size_t at; (at = text.find(" =")) != std::string::npos;) text.replace(at, 2, "= ");
  for (size_t at; (at = text.find('#')) != std::string::npos;) {
    const size_t lf = text.find('\n', at);
    text.erase(at, lf == std::string::npos ? std::string::npos : lf - at);
  }
  return vniCompactCoaText(text);
}

}  // namespace

void RequestGetPpProfile(Request& r) {
  uint32_t id = 0;
  if (!GetAttrUInt(r, id, "id", true)) return;
  if (id > CNF_FILE_PROFILE_LAST) return r.Fail("invalid", EInval, "id", r.root);
  Profile p;
  EvalCnfRetValue(r, p.Read(id));
  if (ok(r)) AddPpProfileElement(r.answer, kAllFields, p.file);
}

void RequestSetPpProfile(Request& r) {
  const pugi::xml_node e = r.root.child("ppProfile");
  if (!e) return r.Fail("missing", EMissing, "ppProfile", r.root);
  uint32_t id = 0;
  const bool has_id = GetAttrUInt(r, id, "id", false, e);
  if (!ok(r)) return;
  if (has_id && id > CNF_FILE_PROFILE_LAST) return r.Fail("invalid", EInval, "id", e);
  char name[CNF_FILE_NAME_SIZE] = "";
  if (has_id && id == 0) vniCopyString(name, sizeof name, kDefaultName);
  (void)GetAttrText(r, name, sizeof name, kNameChars, "name", !has_id, e);
  if (!ok(r)) return;
  if (has_id && id == 0 && strcmp(name, kDefaultName) != 0)
    return r.Fail("Default name cannot be set", EForbidden, "name", e);

  bool exists = false;
  if (has_id) {
    const std::optional<std::string> old = stored_name(id);
    exists = old.has_value();
    // A profile given by id alone keeps its name.
    if (exists && !e.attribute("name")) vniCopyString(name, sizeof name, old->c_str());
  } else {
    const bool is_default = strcmp(name, kDefaultName) == 0;
    int target = -1, free_id = -1;
    for (uint32_t i = 0; i <= CNF_FILE_PROFILE_LAST; ++i) {
      const std::optional<std::string> n = stored_name(i);
      if (n && *n == name) target = static_cast<int>(i);
      // Id 0 is only ever "Default", and "Default" is only ever id 0.
      if (!n && free_id < 0 && (i == 0) == is_default) free_id = static_cast<int>(i);
    }
    if (target < 0 && free_id < 0) {
      r.AddErrorInfo("No more profiles can be set", "name", e);
      r.err_code = ENoMem;
      r.bad = "ppProfile";
      return;
    }
    exists = target >= 0;
    id = static_cast<uint32_t>(exists ? target : free_id);
  }

  std::string text;
  if (!GetAttrStringBytes(r, text, kProfileBytes, "ppData", true, e)) return;
  if (text.empty() && !exists) {
    r.AddErrorInfo("Not found", "name", e);
    r.err_code = ENoEnt;
    r.bad = "name";
    return;
  }
  if (!vniCoaTextAccepted(r, text, e)) return;
  std::string compact = text.empty() ? text : normalised(text);
  Profile p;
  p.file.id = id;
  vniCopyString(p.file.name, sizeof p.file.name, name);
  (void)GetAttrInt(r, p.file.timestamp, "timeStamp", false, e);
  if (!ok(r)) return;
  p.file.length = static_cast<int32_t>(compact.size());
  p.file.content = reinterpret_cast<uint8_t*>(compact.data());
  EvalCnfRetValue(r, qcnf_set_file_content(&p.file, 0, nullptr));
  if (!ok(r)) return;
  if (compact.empty()) {
    p.file.content = nullptr;
    return AddPpProfileElement(r.answer, QCNF_MOD_FILE_CONTENT, p.file);
  }
  EvalCnfRetValue(r, p.Read(id));
  if (ok(r)) AddPpProfileElement(r.answer, kAllFields, p.file);
}

}  // namespace Vni
