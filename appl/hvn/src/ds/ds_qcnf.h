// DS's access to the central configuration: lookups and the setter of PP records with the
// right originator, the load of the central users, devices and rooms at HVN_INIT, the
// central change signals, and one-line summaries of central records for log lines. DS
// task; the store takes its own lock.
#pragma once
#include <cstddef>
#include <cstdint>

#include "ds_merge.h"
#include "ds_ntf.h"
#include "kxp.h"
#include "qcnf_core.h"
#include "qcnf_cr.h"

// Lookups (caller's file and line for the log lines): the record, cleared first, with the
// configuration text when "USR_ppData" is on; the store's code, 0 on success.
uint32_t dsQcnf_get_pp_by_uid(const char* file, int line, DsPp* out, int64_t uid);
uint32_t dsQcnf_get_pp_by_ppn(const char* file, int line, DsPp* out, int64_t ppn);
uint32_t dsQcnf_get_pp_by_ipei(const char* file, int line, DsPp* out, const char* ipei);
uint32_t dsQcnf_get_pp_by_number(const char* file, int line, DsPp* out, const char* number);

// Writes the parts in use (site texts made fit for the store first). A permanent user is
// written without originator, so that DS hears of it too. A new part written together
// with an existing one is linked to it both ways in a second write. The stored parts come
// back into the record.
uint32_t dsQcnf_set_pp(const char* file, int line, DsPp* pp, bool delDev, bool delUsr,
                       uint32_t tsMode, XqId_t originator);

// A central write the store refused: only a duplicate (the record is held by another
// central one) may take the record away at its site.
bool dsQcnf_isDuplicateRefusal(uint32_t code, bool room);
// The text a site is told when a record is skipped for a refusal.
void dsQcnf_refusalText(char* buf, size_t size, uint32_t code);

// HVN_INIT, after the sites: the global user, device and room entries with their indexes.
void dsQcnf_loadEntries();
// The central change signals: DS_DEV_* and DS_USR_* (records), DS_PP_*, DS_USR_ZCM and
// DS_CR_*.
void dsQcnf_handleRecord(const DsNtfRecord_t& s);
void dsQcnf_handlePp(const DsNtfPp_t& s);
void dsQcnf_handleZcm(const DsNtfUsrZcm_t& s);
void dsQcnf_handleRoom(const DsNtfCr_t& s);

// Summaries of central records for log lines; empty for a record without a valid id.
void dsQcnf_devText(char* buf, size_t size, const QcnfPpDev_t& dev);
void dsQcnf_usrText(char* buf, size_t size, const QcnfPpUsr_t& usr);
void dsQcnf_ppText(char* buf, size_t size, const QcnfPp_t& pp);
void dsQcnf_roomText(char* buf, size_t size, const QcnfConfRoom_t& room);
