// Console sub-command "pp" of "qcnf": the PP database's counters, its tabular listings of
// devices and users, the IPEI index, the IPEI lookup trace and dropping the PP database
// from the configuration file. It runs on the console's thread without the store's data
// mutex held by "qcnf": it takes the mutex itself for a copy of one page of records at a
// time and writes the page after releasing it, so a slow console never holds up the store.
#pragma once

// argv[0] is "pp", argv[1] the optional listing word; further words are not read.
int qcnf_pp_cmd(int argc, char** argv);

// Records copied under the mutex for one page of a listing.
constexpr int QCNF_PP_CMD_PAGE = 64;
