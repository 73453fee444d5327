// Central changes from the console of a test build. Each word calls one public setter of
// the store (which takes the store's mutex itself) with no originator: the console is no
// registrant, so every registrant hears of the change, as of an operator's change.
#include "qcnf_test_cmd.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "console.h"
#include "qcnf_cert.h"
#include "qcnf_cipher.h"
#include "qcnf_core_int.h"
#include "qcnf_cr.h"
#include "qcnf_cvn.h"
#include "qcnf_pp_query.h"
#include "qcnf_pp_set.h"
#include "qcnf_sf.h"
#include "qcnf_sys.h"

namespace {

bool number(const char* word, long lower, long upper, long* out) {
  char* end = nullptr;
  errno = 0;
  const long n = strtol(word, &end, 10);
  if (*word == '\0' || *end != '\0' || errno != 0 || n < lower || n > upper) return false;
  *out = n;
  return true;
}

void copy_text(char* field, size_t size, const char* text) {
  const size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  memset(field + n, 0, size - n);
}

constexpr int kUsage = -1;

// qcnf test pp add usr <uid> <number> [perm]
int add_usr(int argc, char** argv) {
  long uid = 0;
  if (argc < 2 || argc > 3 || !number(argv[0], 1, QCNF_PP_MAX_UID, &uid)) return kUsage;
  if (argc == 3 && strcmp(argv[2], "perm") != 0) return kUsage;
  QcnfPp_t pp{};
  pp.usr.uid = static_cast<uint16_t>(uid);
  copy_text(pp.usr.number, sizeof pp.usr.number, argv[1]);
  pp.usr.flags = QCNF_PP_IN_USE | (argc == 3 ? PP_USR_HVN_PERMANENT : 0u);
  return qcnf_set_pp(&pp, 0, 0, 0, nullptr);
}

// qcnf test pp add dev <ppn> <ipei> [<uid>]: with a UID, linked to that user both ways.
int add_dev(int argc, char** argv) {
  long ppn = 0, uid = 0;
  if (argc < 2 || argc > 3 || !number(argv[0], 1, QCNF_PP_MAX_PPN, &ppn)) return kUsage;
  if (argc == 3 && !number(argv[2], 1, QCNF_PP_MAX_UID, &uid)) return kUsage;
  QcnfPp_t pp{};
  pp.dev.ppn = static_cast<uint32_t>(ppn);
  copy_text(pp.dev.ipei, sizeof pp.dev.ipei, argv[1]);
  pp.dev.flags = QCNF_PP_IN_USE;
  if (uid != 0) {
    const CnfRetValue rv = qcnf_get_pp_usr(&pp.usr, static_cast<uint32_t>(uid));
    if (rv != RV_OK) return rv;
    pp.usr.ppn = static_cast<int32_t>(ppn);
    pp.usr.rel_type = PP_REL_DYNAMIC;
    pp.dev.uid = static_cast<uint16_t>(uid);
    pp.dev.rel_type = PP_REL_DYNAMIC;
  }
  return qcnf_set_pp(&pp, 0, 0, 0, nullptr);
}

// qcnf test pp chg usr <uid> name|number|perm <value>
int chg_usr(int argc, char** argv) {
  long uid = 0;
  if (argc != 3 || !number(argv[0], 1, QCNF_PP_MAX_UID, &uid)) return kUsage;
  // With its linked device: the store checks the link of what it is given as a whole.
  QcnfPp_t pp{};
  const CnfRetValue rv = qcnf_get_pp(&pp, 0, static_cast<uint32_t>(uid));
  if (rv != RV_OK) return rv;
  long perm = 0;
  if (strcmp(argv[1], "name") == 0) {
    copy_text(pp.usr.name, sizeof pp.usr.name, argv[2]);
  } else if (strcmp(argv[1], "number") == 0) {
    copy_text(pp.usr.number, sizeof pp.usr.number, argv[2]);
  } else if (strcmp(argv[1], "perm") == 0 && number(argv[2], 0, 1, &perm)) {
    pp.usr.flags =
        perm ? pp.usr.flags | PP_USR_HVN_PERMANENT : pp.usr.flags & ~PP_USR_HVN_PERMANENT;
  } else {
    return kUsage;
  }
  return qcnf_set_pp(&pp, 0, 0, 0, nullptr);
}

// qcnf test pp del usr|dev <id>
int del(int argc, char** argv) {
  long id = 0;
  if (argc != 2 || !number(argv[1], 1, QCNF_PP_MAX_UID, &id)) return kUsage;
  // With the linked part made unbound: the store checks a pair's link as a whole.
  QcnfPp_t pp{};
  const auto key = static_cast<uint32_t>(id);
  const bool usr = strcmp(argv[0], "usr") == 0;
  if (!usr && strcmp(argv[0], "dev") != 0) return kUsage;
  const CnfRetValue rv = usr ? qcnf_get_pp(&pp, 0, key) : qcnf_get_pp(&pp, key, 0);
  if (rv != RV_OK) return rv;
  if (usr) {
    pp.dev.rel_type = PP_REL_UNBOUND;
    pp.dev.uid = 0;
  } else {
    pp.usr.rel_type = PP_REL_UNBOUND;
    pp.usr.ppn = 0;
  }
  return qcnf_set_pp(&pp, !usr, usr, 0, nullptr);
}

// qcnf test file <id> <name> <text>: a stored file (a user's configuration text is file
// 0x10002 + its UID).
int file(int argc, char** argv) {
  long id = 0;
  if (argc != 3 || !number(argv[0], 1, 0x7FFFFFFF, &id)) return kUsage;
  QcnfFileContent_t f{};
  f.id = static_cast<uint32_t>(id);
  copy_text(f.name, sizeof f.name, argv[1]);
  f.length = static_cast<int32_t>(strlen(argv[2]));
  f.content = reinterpret_cast<uint8_t*>(argv[2]);
  return qcnf_set_file_content(&f, 0, nullptr);
}

// qcnf test cr move <id> <cvn>
int cr_move(int argc, char** argv) {
  long id = 0, cvn = 0;
  if (argc != 2 || !number(argv[0], 0, QCNF_MAX_CONF_ROOMS - 1, &id) ||
      !number(argv[1], 0, QCNF_SITE_ID_MAX, &cvn))
    return kUsage;
  QcnfConfRoom_t cr{};
  const CnfRetValue rv = qcnf_get_conf_room(&cr, static_cast<int>(id));
  if (rv != RV_OK) return rv;
  cr.cvnid = static_cast<uint32_t>(cvn);
  return qcnf_chg_conf_room(&cr, 0, nullptr);
}

// qcnf test mode off|on|wildcard
int mode(int argc, char** argv) {
  static const char* const kModes[] = {"off", "on", "wildcard"};
  for (int m = 0; argc == 1 && m < 3; ++m)
    if (strcmp(argv[0], kModes[m]) == 0) return qcnf_set_hvn_subscription_state(m, nullptr);
  return kUsage;
}

// qcnf test autocreate 0|1
int autocreate(int argc, char** argv) {
  long on = 0;
  if (argc != 1 || !number(argv[0], 0, 1, &on)) return kUsage;
  return qcnf_set_hvn_pp_dev_auto_create(static_cast<int32_t>(on), nullptr);
}

// qcnf test cvn add <cloud id> <user> <password> <flags>: a site on an unused loopback
// address (127.0.200.2 on), the flags word in hex (1 enabled, 2 provisioning); the id it got is
// printed.
int cvn_add(int argc, char** argv) {
  char* end = nullptr;
  if (argc != 4) return kUsage;
  const unsigned long flags = strtoul(argv[3], &end, 16);
  if (*argv[3] == '\0' || *end != '\0' || flags > QCNF_CVN_FILE_FLAGS) return kUsage;
  QcnfCvnConnect_t c{};
  if (qcnf_get_cvn_connect_default(&c) != RV_OK) return RV_NOT_FOUND;
  // Names are unique: the cloud id's last ten characters.
  const size_t n = strlen(argv[0]);
  copy_text(c.name, sizeof c.name, argv[0] + (n > 10 ? n - 10 : 0));
  // Hosts are unique too: an unused loopback address of its own.
  static int next_host = 0;
  char host[32];
  snprintf(host, sizeof host, "127.0.%d.%d", 200 + next_host / 250, 2 + next_host % 250);
  ++next_host;
  copy_text(c.domain1, sizeof c.domain1, host);
  copy_text(c.cloudid, sizeof c.cloudid, argv[0]);
  copy_text(c.user, sizeof c.user, argv[1]);
  copy_text(c.password, sizeof c.password, argv[2]);
  c.flags = static_cast<uint32_t>(flags);
  const CnfRetValue rv = qcnf_add_cvn_connect(&c, nullptr);
  if (rv == RV_OK) console_printf("qcnf test: site %d\n", c.id);
  return rv;
}

// qcnf test cvn pw <id> <password>
int cvn_pw(int argc, char** argv) {
  long id = 0;
  if (argc != 2 || !number(argv[0], 1, QCNF_SITE_ID_MAX, &id)) return kUsage;
  QcnfCvnConnect_t c{};
  if (qcnf_get_cvn_connect(&c, static_cast<int>(id), 1) != 1 || c.id != id) return RV_NOT_FOUND;
  copy_text(c.password, sizeof c.password, argv[1]);
  return qcnf_chg_cvn_connect(&c, nullptr);
}

// qcnf test cvn del <id>
int cvn_del(int argc, char** argv) {
  long id = 0;
  if (argc != 1 || !number(argv[0], 1, QCNF_SITE_ID_MAX, &id)) return kUsage;
  return qcnf_del_cvn_connect(static_cast<int>(id), nullptr);
}

// qcnf test level 0|1|2
int level(int argc, char** argv) {
  long l = 0;
  if (argc != 1 || !number(argv[0], 0, 2, &l)) return kUsage;
  return qcnf_set_security_level(static_cast<int32_t>(l), nullptr);
}

// qcnf test suites <level> <suite:suite...>
int suites(int argc, char** argv) {
  long l = 0;
  if (argc != 2 || !number(argv[0], 0, 2, &l)) return kUsage;
  QcnfCipherSuites_t cs{};
  cs.use_default = 0;
  cs.cipher_string = argv[1];
  return qcnf_set_cipher_suites_list(static_cast<int>(l), &cs, nullptr);
}

struct Word {
  const char* words;  // the words before the arguments
  int count;          // how many
  int (*run)(int argc, char** argv);
  const char* usage;
};
const Word kWords[] = {
    {"pp add usr", 3, add_usr, "qcnf test pp add usr <uid> <number> [perm]"},
    {"pp add dev", 3, add_dev, "qcnf test pp add dev <ppn> <ipei> [<uid>]"},
    {"pp chg usr", 3, chg_usr, "qcnf test pp chg usr <uid> name|number|perm <value>"},
    {"pp del", 2, del, "qcnf test pp del usr|dev <id>"},
    {"file", 1, file, "qcnf test file <id> <name> <text>"},
    {"cr move", 2, cr_move, "qcnf test cr move <id> <cvn>"},
    {"mode", 1, mode, "qcnf test mode off|on|wildcard"},
    {"autocreate", 1, autocreate, "qcnf test autocreate 0|1"},
    {"cvn add", 2, cvn_add, "qcnf test cvn add <cloud id> <user> <password> <hex flags>"},
    {"cvn pw", 2, cvn_pw, "qcnf test cvn pw <id> <password>"},
    {"cvn del", 2, cvn_del, "qcnf test cvn del <id>"},
    {"level", 1, level, "qcnf test level 0|1|2"},
    {"suites", 1, suites, "qcnf test suites <level> <suite:suite...>"},
};

bool matches(const Word& w, int argc, char** argv) {
  if (argc < w.count) return false;
  std::string joined;
  for (int i = 0; i < w.count; ++i) joined += (i ? " " : "") + std::string(argv[i]);
  return joined == w.words;
}

}  // namespace

int qcnf_test_cmd(int argc, char** argv) {
  for (const Word& w : kWords) {
    if (!matches(w, argc - 1, argv + 1)) continue;
    const int rv = w.run(argc - 1 - w.count, argv + 1 + w.count);
    if (rv != kUsage) {
      console_printf("qcnf test: result %d\n", rv);
      return 0;
    }
    console_printf("usage: %s\n", w.usage);
    return 0;
  }
  for (const Word& w : kWords) console_printf("usage: %s\n", w.usage);
  return 0;
}

void qcnf_test_console_register() {
  qcnf_cmd_add("test", "    test  : central changes of a test build (test ? for the words)",
               qcnf_test_cmd, true);
  qcnf_cert_set_test_identities(qcnf_test_make_identity);
}
