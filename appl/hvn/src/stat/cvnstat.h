// Per-site connection counters: for every configured CVN site (1..500) six counters of
// connection successes, failures and disconnections of its two hosts. The site
// connection keeper counts, the configuration store switches sites on and off.
#pragma once
#include <cstdint>

constexpr int CVNSTAT_MAX_SITE = 500;
enum CvnStatElement : int {
  CVNSTAT_CONNECT_1 = 0,
  CVNSTAT_FAILURE_1,
  CVNSTAT_DISCONNECT_1,
  CVNSTAT_CONNECT_2,
  CVNSTAT_FAILURE_2,
  CVNSTAT_DISCONNECT_2,
  CVNSTAT_ELEMENTS
};

// Counts one event of a site (whether active or not); a site outside 1..500 or an
// element outside 0..5 is ignored. Saturates at INT_MAX.
void cvnStatIncCounter(int site, int element);
// Sets a site's active flag; setting it clears the site's counters.
void cvnStatSetActive(int site, int active);
bool cvnStatIsActive(int site);
void cvnStatClearCounter(int site, int element);  // site 0: every site
void cvnStatClearAllCounter(int site);            // site 0: every site
// Single counter access; -1 for a site or element out of range.
int32_t cvnStatGetMaxCounter(int site, int element);
void cvnStatSetMaxCounter(int site, int element, int32_t value);
void cvnStatAddCounter(int site, int element, int32_t amount);
const char* cvnStatElementName(int element);

// A configuration change of the site connection records (NH group 8): mod_flags bit 0 a
// site was created, bit 1 deleted; the record's first 32-bit word is the site id.
void cvnStatOnSiteChange(int32_t group, uint32_t mod_flags, const void* record,
                         uint32_t record_len);

// Statistics module init: mutex "cvnStatistic", log key, console command "cvnStat", and
// the store told to switch sites on and off as it adds and deletes their records.
void cvnStatInit();
// On HVN_INIT of the STAT task: NH registration, then every site connection record of
// the configuration store (enabled or not) makes its site active.
void cvnStatStart();
// The NH registration of the site connection notifications (cvnstat_nh.cpp) and its
// callback, which returns 0 in every case so that NH queues no copy.
void cvnstat_nh_register();
struct NhEvent_t;
int cvnStatNhConnectionCB(const NhEvent_t* event);
