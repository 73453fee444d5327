// "qcnf test ...": central changes made from the console of a test build, through the
// store's public setters, so that whole-process tests can change central records while
// HVN runs. Only builds with tests have it (QCNF_TEST_CONSOLE).
#pragma once

// argv[0] is "test". Prints "qcnf test: result %d" with the setter's code, or the usage.
int qcnf_test_cmd(int argc, char** argv);
