// The built-in template for per-site provisioning files (file 0x20005). Every line is a
// comment: the web UI turns a copy with a site's values into that site's provisioning.
#include <cstring>

#include "qcnf_sf.h"

namespace {

// Keeps one fixed text in static storage and hands out its address and byte count, for use as the
// default content of file 0x20005. The raw literal takes line breaks, quotes and percent signs as
// typed; only a closing bracket followed by TPL and a quote ends it. The first '#' stands directly
// behind the opening bracket, so the text has no empty first line, and it ends with a line break.
// A placeholder used in a section's command is either listed below that command or one of the five
// predefined names, and a new one has to follow the same rule.
const char kTemplate[] = R"TPL(#==========================================================================================
# kestrel_template.txt - template for the provisioning of the CVN sites
#==========================================================================================
#
# How it works
# ------------
# This template is divided into sections. Every section has
#   - a headline that says what the section sets up,
#   - one or more site commands: client-interface XML requests that set or create data
#     on a site; their attribute values are placeholders,
#   - a placeholder list with one line per placeholder of the section: the placeholder's
#     name followed by '='.
#
# A placeholder is a case-sensitive name between two '%' characters, for example
# %FW_UPDATE_URL%. The values come from the provisioning file of each site (file id
# 0x20006 + site id): one line "NAME=value" per placeholder. A placeholder without a
# value leaves its command out for that site.
#
# A command that carries cloudId="..." applies to the one site with that cloud id only;
# every other command applies to every site.
#
# These placeholders are filled by HVN itself and cannot be assigned a value:
#   %HVN_WEB_HTTPS_PORT%   the port of HVN's secure web service
#   %HVN_IP_ADDR%          HVN's IP address
#   %MDB_CVN_cloud_id%     the site's cloud id, from its connection record
#   %MDB_CVN_username%     the site's user name, from its connection record
#   %MDB_CVN_password%     the site's password, from its connection record
#
# To use a section, copy its commands into the template's active part without the
# leading '#', keep the placeholders and give their values per site.
#
#==========================================================================================
# Section 1: handset firmware update
#------------------------------------------------------------------------------------------
# <SetFirmwareUpdateParams url="%FW_UPDATE_URL%" interval="%FW_UPDATE_INTERVAL%"
#   startTime="%FW_UPDATE_START%" user="%FW_UPDATE_USER%" password="%FW_UPDATE_PASSWORD%"/>
#
# FW_UPDATE_URL=
# FW_UPDATE_INTERVAL=
# FW_UPDATE_START=
# FW_UPDATE_USER=
# FW_UPDATE_PASSWORD=
#
#==========================================================================================
# Section 2: remote system dump
#------------------------------------------------------------------------------------------
# <SetRemoteSysDump enable="%SYSDUMP_ENABLE%" url="%SYSDUMP_URL%"
#   user="%SYSDUMP_USER%" password="%SYSDUMP_PASSWORD%"/>
#
# SYSDUMP_ENABLE=
# SYSDUMP_URL=
# SYSDUMP_USER=
# SYSDUMP_PASSWORD=
#
#==========================================================================================
# Section 3: connection back to HVN
#------------------------------------------------------------------------------------------
# <SetManagerConnection host="%HVN_IP_ADDR%" port="%HVN_WEB_HTTPS_PORT%"
#   user="%MDB_CVN_username%" password="%MDB_CVN_password%"/>
#
# (only predefined placeholders)
#
#==========================================================================================
# Section 4: time server and time zone
#------------------------------------------------------------------------------------------
# <SetTimeParams ntpServer1="%NTP_SERVER_1%" ntpServer2="%NTP_SERVER_2%"
#   timeZone="%TIME_ZONE%" dst="%DST_RULE%"/>
#
# NTP_SERVER_1=
# NTP_SERVER_2=
# TIME_ZONE=
# DST_RULE=
#
#==========================================================================================
# Section 5: syslog
#------------------------------------------------------------------------------------------
# <SetSyslogParams enable="%SYSLOG_ENABLE%" host="%SYSLOG_HOST%" port="%SYSLOG_PORT%"
#   level="%SYSLOG_LEVEL%"/>
#
# SYSLOG_ENABLE=
# SYSLOG_HOST=
# SYSLOG_PORT=
# SYSLOG_LEVEL=
#
#==========================================================================================
# Section 6: SIP registrar and proxy
#------------------------------------------------------------------------------------------
# <SetSipParams registrar="%SIP_REGISTRAR%" proxy="%SIP_PROXY%" port="%SIP_PORT%"
#   transport="%SIP_TRANSPORT%" expiry="%SIP_EXPIRY%"/>
#
# SIP_REGISTRAR=
# SIP_PROXY=
# SIP_PORT=
# SIP_TRANSPORT=
# SIP_EXPIRY=
#
#==========================================================================================
# Section 7: one site only (example of a command with cloudId)
#------------------------------------------------------------------------------------------
# <SetSystemName cloudId="%MDB_CVN_cloud_id%" name="%SITE_NAME%"/>
#
# SITE_NAME=
#
#==========================================================================================
# end of template
#==========================================================================================
)TPL";

}  // namespace

// Nothing is copied: the caller gets the address of the static array, which stays valid until the
// program ends and must be neither freed nor written to. Code that stores the text has to pass the
// length along, because SfEntry::set copies exactly that many bytes and keeps no terminator for
// the content. The store counts in int32_t, and these few thousand bytes are far below
// CNF_FILE_MAX_LENGTH (16777216), so the conversion from size_t loses nothing.
const char* qcnf_sf_default_template(size_t* length) {
  // A null length is allowed for a caller that wants the text alone. The array's size includes the
  // closing NUL, which is not part of the file: a text of '#' and a line break would have size 3
  // and length 2. This works only while kTemplate is an array; with a pointer, sizeof would give
  // the pointer's size, and with 8-byte pointers the length would be 7.
  if (length) *length = sizeof kTemplate - 1;
  // The closing NUL still follows the text, so the result can be read as a C string too.
  return kTemplate;
}
