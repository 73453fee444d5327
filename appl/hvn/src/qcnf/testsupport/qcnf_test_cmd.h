// "qcnf test ...": central changes made from the console of a test build, through the
// store's public setters, so that whole-process tests can change central records while
// HVN runs, and the test identities of "qcnf sc a|b". Only programs with tests link it.
#pragma once

struct QcnfSysCertUrl_t;

// Adds "qcnf test" to the store's console and the maker of the test identities to the
// store; before the console runs.
void qcnf_test_console_register();

// argv[0] is "test". Prints "qcnf test: result %d" with the setter's code, or the usage.
int qcnf_test_cmd(int argc, char** argv);
// The identity of "qcnf sc a|b" (see qcnf_cert_test_identity).
bool qcnf_test_make_identity(char which, QcnfSysCertUrl_t* rec);
