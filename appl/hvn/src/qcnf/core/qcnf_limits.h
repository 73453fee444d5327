// The id ranges of the store's records, shared by their parts and the journal that carries
// them.
#pragma once
#include <cstdint>

constexpr uint32_t QCNF_PP_MAX_PPN = 50000;
constexpr uint32_t QCNF_PP_MAX_UID = 50000;
constexpr int QCNF_MAX_CONF_ROOMS = 600;  // ids 0..599
// The journal's erase lines "PPX|D|<ppn>", "PPX|U|<uid>" and "PPX|R|<room>", never in the
// configuration file.
constexpr char QCNF_PP_ERASE_TAG[] = "PPX";
