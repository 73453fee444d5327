// The handset option table shared by the converter and the client interface, the option
// count of a text, and the names of the converter's result codes.
#include <cstdio>
#include <cstring>

#include "qcnf_coa_int.h"
#include "spy.h"

// Gives each handset option a name and, through its position in the array, a number, so that a
// text can be checked for options written either way. The counter walks the table index by index
// and looks for both spellings, which makes the array order part of the text format and not just a
// matter of layout. Separately, two small tables map load and parse result codes to printable
// names through one shared linear search. Both are generated from macro lists, so a code and its
// name cannot drift apart. The data is constant, and no function here depends on an earlier call.
const char coaOptionNames[COA_OPTION_COUNT][COA_OPTION_FIELD] = {"UD_ConfigurationName=",
                                                                 "UD_MessageMelodyNormal=",
                                                                 "UD_MessageMelodyUrgent=",
                                                                 "UD_MessageMelodyAlarm=",
                                                                 "UD_MessageVolumeNormal=",
                                                                 "UD_MessageVolumeUrgent=",
                                                                 "UD_MessageVolumeAlarm=",
                                                                 "UD_MessageOverwrite=",
                                                                 "UD_RingerMelodyIntern=",
                                                                 "UD_RingerMelodyExtern=",
                                                                 "UD_RingerMelodyUnknown=",
                                                                 "UD_RingerMelodyCallback=",
                                                                 "UD_RingerMelodyRecall=",
                                                                 "UD_RingerMelodyVip=",
                                                                 "UD_RingerMelodySpecial=",
                                                                 "UD_RingerMelodyAlarm=",
                                                                 "UD_RingerMelodyAppointment=",
                                                                 "UD_RingerVolumeIntern=",
                                                                 "UD_RingerVolumeExtern=",
                                                                 "UD_RingerVolumeUnknown=",
                                                                 "UD_RingerVolumeCallback=",
                                                                 "UD_RingerVolumeRecall=",
                                                                 "UD_RingerVolumeVip=",
                                                                 "UD_RingerVolumeSpecial=",
                                                                 "UD_RingerVolumeAlarm=",
                                                                 "UD_RingerVolumeAppointment=",
                                                                 "UD_SosMelody=",
                                                                 "UD_RingMode=",
                                                                 "UD_RingBuzz=",
                                                                 "UD_RingVibra=",
                                                                 "UD_RingHeadset=",
                                                                 "UD_ToneKey=",
                                                                 "UD_ToneCnf=",
                                                                 "UD_ToneMnend=",
                                                                 "UD_ToneAccu=",
                                                                 "UD_ToneRange=",
                                                                 "UD_ToneOutrange=",
                                                                 "UD_AudioNoisedetect=",
                                                                 "UD_AudioLoudenv=",
                                                                 "UD_AudioSpkCharger=",
                                                                 "UD_DialCharset=",
                                                                 "UD_DialCodeImax=",
                                                                 "UD_DialCodeSys=",
                                                                 "UD_DispLang=",
                                                                 "UD_DispFont=",
                                                                 "UD_DispColor=",
                                                                 "UD_LightDim=",
                                                                 "UD_LightDisp=",
                                                                 "UD_LightKey=",
                                                                 "UD_LightKeyoptIncom=",
                                                                 "UD_LightKeyoptAlarm=",
                                                                 "UD_LightKeyoptCharge=",
                                                                 "UD_LightCharge=",
                                                                 "UD_LightCall=",
                                                                 "UD_LightMsgMsg=",
                                                                 "UD_LightMsgInf=",
                                                                 "UD_LightMsgJob=",
                                                                 "UD_LightMsgSos=",
                                                                 "UD_LedAlive=",
                                                                 "UD_LedIncom=",
                                                                 "UD_LedRange=",
                                                                 "UD_LedCharge=",
                                                                 "UD_LedInfo=",
                                                                 "UD_LedSpk=",
                                                                 "UD_LedAutoans=",
                                                                 "UD_LedAppoint=",
                                                                 "UD_LedAlarm=",
                                                                 "UD_ListmodeRedial=",
                                                                 "UD_ListmodeCaller=",
                                                                 "UD_ListmodeFilter=",
                                                                 "UD_ModeSilentcharge=",
                                                                 "UD_ModeChargeranswr=",
                                                                 "UD_ModeAutoanswr=",
                                                                 "UD_ModeAutoquickhook=",
                                                                 "UD_ModeKey=",
                                                                 "UD_LockKeyAuto=",
                                                                 "UD_LockKeyTime=",
                                                                 "UD_LockKeyPin=",
                                                                 "UD_LockPin=",
                                                                 "UD_LockAdmin=",
                                                                 "UD_SosNum=",
                                                                 "UD_SosVolume=",
                                                                 "UD_SosHandsfree=",
                                                                 "UD_SosMdNumber=",
                                                                 "UD_SosMdAutoanswr=",
                                                                 "UD_SosMdModePre=",
                                                                 "UD_SosMdModeDown=",
                                                                 "UD_SosMdModeNomove=",
                                                                 "UD_SosMdModeEsc=",
                                                                 "UD_SosMdModeRep=",
                                                                 "UD_SosMdSenseAngle=",
                                                                 "UD_SosMdSenseMove=",
                                                                 "UD_SosMdSenseEsc=",
                                                                 "UD_SosMdNomoDown=",
                                                                 "UD_SosMdNomoNomove=",
                                                                 "UD_SosMdNomoEsc=",
                                                                 "UD_SosMdDelayDown=",
                                                                 "UD_SosMdDelayNomove=",
                                                                 "UD_SosMdDelayEsc=",
                                                                 "UD_SosMdTimePre=",
                                                                 "UD_SosMdTimeRep=",
                                                                 "UD_SosMdTone=",
                                                                 "UD_SosMdVibra=",
                                                                 "UD_FunctionMenuHide=",
                                                                 "UD_FunctionLocked=",
                                                                 "UD_FunctionGrayed=",
                                                                 "UD_FunctionUserProtected=",
                                                                 "UD_FunctionAdminProtected=",
                                                                 "UD_KeyAssignmentIdle=",
                                                                 "UD_KeyAssignmentDial=",
                                                                 "UD_KeyAssignmentAlert=",
                                                                 "UD_KeyAssignmentActive=",
                                                                 "UD_KeyAssignmentActiveSos=",
                                                                 "UD_KeyAssignmentIdleMaster=",
                                                                 "UD_KeyAssignmentDialMaster=",
                                                                 "UD_KeyAssignmentAlertMaster=",
                                                                 "UD_KeyAssignmentActiveMaster=",
                                                                 "UD_KeyAssignmentActiveSosMaster=",
                                                                 "UD_VListName=",
                                                                 "UD_VListShortName=",
                                                                 "UD_VListSubItems=",
                                                                 "UD_VListEntry=",
                                                                 "UD_UsbMode=",
                                                                 "UD_LockMode=",
                                                                 "UD_VListIcons=",
                                                                 "UD_DialCodeInt=",
                                                                 "UD_DialCodeNational=",
                                                                 "UD_DialCodeArea=",
                                                                 "UD_TimeFormat=",
                                                                 "UD_DateFormat=",
                                                                 "UD_FunctionPinProtected="};

// The result is the number of different options found, not the number of lines. It comes from
// asking of each table row whether the text mentions it, so repeated lines for one option add only
// one. For example, "UD_RingMode=1" followed by "UD_RingMode=2" gives 1, and adding
// "UD_RingBuzz=1" gives 2. Lines that match no row add nothing. The text must end in a zero byte,
// since strstr reads until it meets one.
int coaGetNoOfConfigLines(int log_key, const char* text) {
  int count = 0;
  // A null text skips the search and is reported as 0, the same result as a text without any
  // options, so a caller cannot tell the two apart by the count.
  if (text != nullptr) {
    // The loop index serves twice, as the row to look up and as the option number to print, which
    // is what ties the numeric spelling to the table order.
    for (int i = 0; i < COA_OPTION_COUNT; ++i) {
      // Sixteen bytes are enough for any 32-bit int: at most eleven characters with the sign, then
      // the '=' and the terminating zero make thirteen.
      char number[16];
      snprintf(number, sizeof number, "%d=", i);
      // Either spelling is enough, and the two tests share one increment, so an option given both
      // ways still counts once: "0=Desk" together with "UD_ConfigurationName=Desk" gives 1. The
      // name is tried first, and the number is searched for only when the name is absent. A row
      // that is not present therefore costs two passes over the whole text.
      if (strstr(text, coaOptionNames[i]) != nullptr || strstr(text, number) != nullptr) ++count;
    }
  }
  // Only the address and the count are logged, not the text itself. The cast is there because %p
  // expects a void pointer. The call stands outside the null check, so calls with a null text are
  // traced too.
  SPY_LOG(log_key, SPY_FUNC, "%s(%p)=%d", "coaGetNoOfConfigLines", static_cast<const void*>(text),
          count);
  return count;
}

namespace {
// One row of a result table. The name points to a string literal, so it lives as long as the
// program and nobody has to free it.
struct ResultName {
  int code;
  const char* name;
};
// Compares the code with one row after another, so codes may be negative, have gaps or come in any
// order. If a code were listed twice, the first row would win. The caller passes the length
// because the array arrives here as a plain pointer and no longer knows its size.
const char* find_name(const ResultName* table, size_t n, int code) {
  for (size_t i = 0; i < n; ++i)
    if (table[i].code == code) return table[i].name;
  // An unlisted code gives a real string and not null, so callers can pass the result straight to
  // a %s format.
  return "unknown";
}
// Turns one list entry into one table row. #name makes a string of the identifier as it is spelled
// in the list, so renaming an entry there also changes what these lookups return. The third
// argument, the text, is accepted but dropped. The comma at the end separates the rows, and an
// initializer list allows one after the last row.
#define COA_X(code, name, text) {code, #name},
// The array takes its length from the list, so an entry added there appears here without any edit
// in this file.
const ResultName kLoadNames[] = {COA_LOAD_RESULTS(COA_X)};
// Kept apart from the load table, so the same number may stand for different results in the two
// lists; callers have to pick the lookup that fits the origin of their code.
const ResultName kParseNames[] = {COA_PARSE_RESULTS(COA_X)};
#undef COA_X
}  // namespace

// The row count is worked out at compile time from the array itself. That works only while
// kLoadNames is a true array; for a pointer the division would give a wrong length.
const char* coa_load_result_name(int code) {
  return find_name(kLoadNames, sizeof kLoadNames / sizeof kLoadNames[0], code);
}
// Searches the parse list only, so a code known only to the load list comes back as "unknown".
const char* coa_parse_result_name(int code) {
  return find_name(kParseNames, sizeof kParseNames / sizeof kParseNames[0], code);
}
