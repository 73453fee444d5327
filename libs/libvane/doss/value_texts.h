// Texts under which configuration values are shown on the console and in logs. Every
// function is a pure lookup returning a static text; a value outside its table gives
// "???" unless noted.
#pragma once

const char* libvane_cnf_security_level_str(int level);
const char* libvane_cnf_call_forward_str(int mode);
const char* libvane_cnf_health_state_str(int state);
// A user's intercom settings (auto answer, microphone mute, warning tone); "glo"
// follows the global setting.
const char* libvane_cnf_glo_off_on_str(int value);
int libvane_cnf_glo_off_on_valid(int value);  // 1 for 0..2, else 0
const char* libvane_cnf_language_str(int language);
const char* libvane_cnf_conf_server_mode_str(int mode);
// Handset types as numbered by the site protocol; beyond the table "Invalid".
const char* libvane_cnf_pp_type_str(int type);
// Site health entity: with short_name set its short name (NULL when unknown), else its
// description ("???" when unknown).
const char* libvane_cnf_health_entity_str(int entity, int short_name);
const char* libvane_cnf_health_entity_desc_str(int entity);
// Reason a site reports with a health entity (0..82).
const char* libvane_cnf_health_reason_str(int reason);
