// A generated configuration of the store (see qcnf_generate.h).
#include "qcnf_generate.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "doss.h"
#include "hvn_signal.h"
#include "kxp.h"
#include "libvane.h"
#include "nh.h"
#include "qcnf.h"
#include "qcnf_core.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_ma.h"
#include "qcnf_ma_int.h"
#include "qcnf_pp.h"
#include "qcnf_pp_change.h"
#include "qcnf_sf.h"
#include "qcnf_sf_list.h"

namespace {

// Fills a configuration store with repeatable records, and sets up the process such a store runs
// in. The values derive from a record's own number, so the same scale gives the same contents each
// time. A store must be running first. The fill then holds one lock throughout, loading sites,
// rooms and accounts before it clears the PP tables and adds devices, users and finally stored COA
// texts. Devices and users are added separately, and their links agree only because both sides
// compare the same number with the scale's counts. An addition that is refused aborts the process.
template <size_t N>
void put(char (&field)[N], const std::string& text) {
  // Text longer than the field is cut to N - 1 characters and still ends with a NUL.
  snprintf(field, N, "%s", text.c_str());
}

}  // namespace

// The check character is the sum of digit times position (1 to 12) modulo 11, with 10 written as
// '*'. For n = 1 the digits are 00101 0000001, the sum is 3 + 5 + 12 = 20, and the text ends in 9.
// Numbers above 9999999 no longer fit the seven digits and lose their last one.
std::string qcnf_generate_ipei(uint32_t n) {
  char digits[13];
  snprintf(digits, sizeof digits, "%05u%07u", 100 + n % 900, n);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[i] - '0') * (i + 1);
  char text[16];
  snprintf(text, sizeof text, "%.5s %.7s %c", digits, digits + 5,
           sum % 11 == 10 ? '*' : static_cast<char>('0' + sum % 11));
  return text;
}

long qcnf_resident_kib() {
  FILE* f = fopen("/proc/self/statm", "r");
  long size = 0, resident = 0;
  if (f) {
    // The second number in statm counts resident pages, so it is scaled by the page size below:
    // with 4096-byte pages, 100 pages give 400 KiB. An unreadable file gives 0.
    if (fscanf(f, "%ld %ld", &size, &resident) != 2) resident = 0;
    fclose(f);
  }
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void qcnf_bench_start_store() {
  libvane_init("hvn", nullptr, 1, 1, 70);
  XqAttr_t qa{};
  snprintf(qa.name, sizeof qa.name, "MAIN");
  if (XqCreate(&qa, &hvn_main_queue) != KXP_OK) abort();
  nhInit();
  nhStart();  // NH's task takes the change notifications once started
  auto* init = dossAllocSig<HvnSignalHeader_t>(HVN_INIT);
  // NH's answer goes to the queue named here, so MAIN has to exist before the signal is sent.
  init->queue = hvn_main_queue;
  init->task_name = "MAIN";
  dossSendSignal(nh_queue, init);
  // Waits up to 5 seconds for the answer, so that QCNF is normally initialised after NH has
  // replied.
  dossFreeSignal(dossReceiveSignalTimeout(5000, hvn_main_queue));  // HVN_INIT_ACK
  qcnfInit();
}

namespace {

void add_device(uint32_t n, bool linked) {
  QcnfPpDev_t d{};
  d.ppn = n;
  d.ppn_sec = n % 10000;
  d.ts = static_cast<int32_t>(1700000000 + n);
  d.ts_admin = d.ts;
  d.ts_subscr = d.ts - 10;
  d.ts_roaming = d.ts - 20;
  d.ts_relation = d.ts - 30;
  put(d.ipei, qcnf_generate_ipei(n));
  // The remainder stays below 89999999, so the code has eight digits for any n.
  put(d.ac, std::to_string(10000000 + n * 13 % 89999999));
  // Mixes the states: 10 gets 0, 7 gets 3 and 4 gets 1.
  d.subscr_state = n % 10 == 0 ? 0 : (n % 2 ? 3 : 1);
  for (int i = 0; i < 16; ++i) d.uak[i] = static_cast<uint8_t>(n * 7 + i * 31);
  for (int i = 0; i < 6; ++i) d.location_data[i] = static_cast<uint8_t>(n >> i);
  d.modic_type = static_cast<uint8_t>(n % 7);
  d.flags = PP_ENCRYPTION | PP_CAP_MESSAGING | (n % 3 ? uint32_t{PP_CAP_ZCM_PROFILE} : 0u);
  d.hw_type = static_cast<int32_t>(n % 200);
  // The middle bytes hold n % 500, high byte first: 300 gives 10 01 2C 01 in hex.
  const uint8_t pari[4] = {0x10, static_cast<uint8_t>(n % 500 / 256), static_cast<uint8_t>(n % 500),
                           0x01};
  memcpy(d.cvn_id_ack, pari, 4);
  d.roaming_state = static_cast<int32_t>(n % 4);
  for (int i = 0; i < 8; ++i) {
    d.fixed_id[i] = static_cast<uint8_t>(n + i);
    d.subscr_id[i] = static_cast<uint8_t>(n * 3 + i);
  }
  // The user of the same number must be added with linked set too, or the relation is one-sided.
  if (linked) {
    d.rel_type = PP_REL_FIXED;
    d.uid = static_cast<uint16_t>(n);
  }
  if (add_pp_dev(&d) != RV_OK) abort();
}

void add_user(uint32_t n, bool linked, bool coa) {
  QcnfPpUsr_t u{};
  // The uid has 16 bits, so n must stay at or below 65535; 65537 would become user 1.
  u.uid = static_cast<uint16_t>(n);
  u.uid_sec = static_cast<uint16_t>(n % 10000);
  u.ts = static_cast<int32_t>(1700000000 + n);
  u.ts_admin = u.ts;
  u.ts_roaming = u.ts - 5;
  // The flag announces a COA file, so it must be set for just those users whose text qcnf_generate
  // stores later.
  u.flags = PP_USR_ALLOW_MESSAGE_SEND | PP_USR_LOCATABLE |
            (coa ? uint32_t{PP_USR_ZCM_DATA_FILE_EXISTS} : 0u);
  // Every fifth name carries a non-ASCII letter and the characters | and ^, as in "Jörg|5^", so
  // that names are not all plain text.
  put(u.name, n % 5 ? "User " + std::to_string(n) : "Jörg|" + std::to_string(n) + "^");
  put(u.number, std::to_string(2000000 + n));
  put(u.add_id, "badge-" + std::to_string(n));
  put(u.hierarchy1, "Ward " + std::to_string(n % 40));
  put(u.hierarchy2, "Floor " + std::to_string(n % 9));
  put(u.sip_user, "sip" + std::to_string(n));
  // Every seventh user keeps the empty password from the zeroed record.
  if (n % 7 != 0) put(u.sip_password, "sip-pw-" + std::to_string(n * 17));
  put(u.sos_number, "112");
  put(u.man_down_number, "113");
  put(u.voice_mail_number, std::to_string(9000 + n % 100));
  put(u.pin, std::to_string(100000 + n));
  put(u.service_password, "svc-" + std::to_string(n));
  put(u.service_user_name, "svc-user-" + std::to_string(n));
  put(u.service_auth_name, "svc-auth-" + std::to_string(n));
  if (n % 3 == 0) put(u.credential_password, "web-" + std::to_string(n));
  put(u.key_lock_pin, std::to_string(1000 + n % 9000));
  u.key_lock_enable = n % 2;
  u.key_lock_time = 30;
  u.language = static_cast<uint8_t>(n % 20);
  u.zcm_profile_id = static_cast<int32_t>(n % 22);
  u.icom_auto_answer = static_cast<int32_t>(n % 3);
  u.use_sip_auth = static_cast<int32_t>((n + 1) % 3);
  if (n % 4 == 0) {
    u.cf_mode = 1;
    u.cf_time = 20;
    put(u.cf_dest, std::to_string(3000000 + n));
  }
  if (n % 6 == 0) {
    u.conf_server_mode = 53;
    put(u.conf_server_uri, "sips:conf-" + std::to_string(n) + "@conference.example.org");
  }
  if (linked) {
    u.rel_type = PP_REL_FIXED;
    u.ppn = static_cast<int32_t>(n);
  }
  if (add_pp_usr(&u) != RV_OK) abort();
}

std::string coa_text(uint32_t n) {
  return "UD_RingMode=" + std::to_string(n % 4) + "\nUD_Volume=" + std::to_string(n % 9) +
         "\nUD_Language=" + std::to_string(n % 20) + "\nUD_Name=User " + std::to_string(n) +
         "\nUD_KeyLock=1\nUD_Display=on\n";
}

}  // namespace

size_t qcnf_generate(const QcnfScale& scale) {
  // Held until the end, so other users of the lock never see a half-filled store.
  QcnfLock lock;
  size_t bytes = 0;
  for (uint32_t id = 1; id <= scale.sites; ++id) {
    QcnfCvnConnect_t c{};
    c.id = static_cast<int32_t>(id);
    c.flags = QCNF_CVN_ENABLED;
    put(c.name, "site " + std::to_string(id));
    put(c.description, "building " + std::to_string(id % 50));
    put(c.domain1, "cvn" + std::to_string(id) + ".example.org");
    put(c.domain2, "cvn" + std::to_string(id) + "b.example.org");
    put(c.user, "hvn");
    put(c.password, "site-pw-" + std::to_string(id));
    char cloud[13];
    // Gives 12 characters, the length a PARI lookup requires, and a different PARI for each site:
    // site 1 becomes 001B10000002.
    snprintf(cloud, sizeof cloud, "001B%08X", 0x10000001u + id);
    put(c.cloudid, cloud);
    c.sslflags = QCNF_SSL_VALIDATE_CERTS;
    qcnf_cvn_load(c);
    bytes += sizeof c;
  }
  for (uint32_t id = 0; id < scale.rooms; ++id) {
    QcnfConfRoom_t r{};
    r.id = static_cast<int32_t>(id);
    r.idsec = id % 100;
    // Spreads rooms over the sites in turn: with 500 sites, room 499 goes to site 500 and room 500
    // to site 1. Without sites the id is 0, which also avoids a division by zero.
    r.cvnid = scale.sites ? 1 + id % scale.sites : 0;
    put(r.number, std::to_string(800000 + id));
    put(r.name, "Room " + std::to_string(id));
    put(r.sipuser, "room" + std::to_string(id));
    put(r.sippassword, "room-pw-" + std::to_string(id));
    r.portc = static_cast<uint16_t>(5060 + id);
    r.timestamp = static_cast<int32_t>(1700000000 + id);
    qcnf_cr_load(r);
    bytes += sizeof r;
  }
  for (uint32_t i = 1; i <= scale.accounts; ++i) {
    QcnfHvnAccount_t a{};
    a.id = static_cast<int32_t>(i);
    a.flags = QCNF_HVN_ACCOUNT_ENABLED;
    a.permissions = QCNF_HVN_PERMISSION_READ;
    put(a.name, "operator" + std::to_string(i));
    put(a.password, "Op-Pass!" + std::to_string(i * 7919));
    hvn_account_load(a);
    bytes += sizeof a;
  }
  // Users and devices left from an earlier fill would otherwise collide with the same numbers
  // added below.
  qcnf_pp_clear_all();
  // Only numbers present on both sides are linked: with 100 users and 60 devices, users 61 to 100
  // stay without a device.
  for (uint32_t n = 1; n <= scale.devices; ++n) add_device(n, n <= scale.users);
  for (uint32_t n = 1; n <= scale.users; ++n) add_user(n, n <= scale.devices, n <= scale.coa);
  bytes += scale.devices * sizeof(QcnfPpDev_t) + scale.users * sizeof(QcnfPpUsr_t);
  // Bounded by the users as well, so no text is stored for a user that was not added.
  for (uint32_t n = 1; n <= scale.coa && n <= scale.users; ++n) {
    std::string text = coa_text(n);
    std::string name = "USR-PP-Config-" + std::to_string(n) + ".coa";
    sf_list().push_back(
        CNF_FILE_USR_COA_BASE + n, name.c_str(), static_cast<int32_t>(1700000000 + n),
        reinterpret_cast<const uint8_t*>(text.data()), static_cast<int32_t>(text.size()));
    // The record as the store's callers see it (QcnfFileContent_t), its content's bytes.
    bytes += sizeof(QcnfFileContent_t) + text.size();
  }
  return bytes;
}
