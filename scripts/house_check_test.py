#!/usr/bin/python3
"""The house check's rules on small trees made at test time: each finds what it is for and
nothing in a tree that keeps the rule."""
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import house_check  # noqa: E402


def tree(files):
    root = tempfile.mkdtemp(prefix="house_check_")
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    return root


class HouseCheck(unittest.TestCase):
    def findings(self, files):
        root = tree(files)
        self.addCleanup(subprocess.run, ["rm", "-rf", root])
        sources = house_check.production_files(root)
        return {rule.__name__: rule(root, sources) for rule in house_check.RULES}

    def test_two_way_includes(self):
        cases = [
            ("each includes the other", {"appl/a/a.cpp": '#include "b.h"\n',
                                         "appl/b/b.h": '#include "a.h"\n',
                                         "appl/a/a.h": ""}, 1),
            ("one way only", {"appl/a/a.cpp": '#include "b.h"\n', "appl/b/b.h": "",
                              "appl/b/b.cpp": '#include "b.h"\n'}, 0),
            ("the other way from a test only", {"appl/a/a.cpp": '#include "b.h"\n',
                                                "appl/b/b.h": "", "appl/a/a.h": "",
                                                "appl/b/test/t.cpp": '#include "a.h"\n'}, 0),
            ("a name of its own folder first", {"libs/x/x.cpp": '#include "n.h"\n',
                                                "libs/x/n.h": "", "libs/y/n.h": "",
                                                "libs/y/y.cpp": '#include "x.h"\n',
                                                "libs/x/x.h": ""}, 0),
        ]
        for name, files, count in cases:
            with self.subTest(name):
                self.assertEqual(len(self.findings(files)["rule_no_two_way_includes"]), count)

    def test_test_only_conditionals(self):
        cases = [
            ("#ifdef QCNF_TEST_CONSOLE", 1), ("#if defined(RH_TESTING)", 1),
            ("#  ifndef X_TEST_CONSOLE", 1), ("#ifdef HVN_SANITIZE", 0),
            ("// #ifdef QCNF_TEST_CONSOLE", 0),
        ]
        for line, count in cases:
            with self.subTest(line):
                found = self.findings({"appl/m/m.cpp": line + "\n#endif\n",
                                       "appl/m/test/t.cpp": "#ifdef M_TESTING\n#endif\n"})
                self.assertEqual(len(found["rule_no_test_conditionals"]), count)

    def test_public_headers_closed(self):
        cmake = "hvn_module(m DEPS x\n           PUBLIC_HEADERS m.h m_api.h)\n"
        cases = [
            ("a public header includes an internal one", '#include "m_int.h"\n', 1),
            ("a public header includes a public one", '#include "m_api.h"\n', 0),
            ("and another module's header", '#include "other.h"\n', 0),
        ]
        for name, text, count in cases:
            with self.subTest(name):
                found = self.findings({"appl/hvn/src/m/CMakeLists.txt": cmake,
                                       "appl/hvn/src/m/m.h": text, "appl/hvn/src/m/m_api.h": "",
                                       "appl/hvn/src/m/m_int.h": "",
                                       "appl/hvn/src/o/other.h": ""})
                self.assertEqual(len(found["rule_public_headers_closed"]), count)

    def test_exit_status(self):
        clean = tree({"appl/m/m.cpp": "int m;\n"})
        dirty = tree({"appl/m/m.cpp": "#ifdef M_TEST_CONSOLE\n#endif\n"})
        for root in (clean, dirty):
            self.addCleanup(subprocess.run, ["rm", "-rf", root])
        script = house_check.__file__
        self.assertEqual(subprocess.run([sys.executable, script, clean],
                                        capture_output=True).returncode, 0)
        out = subprocess.run([sys.executable, script, dirty], capture_output=True, text=True)
        self.assertEqual(out.returncode, 1)
        self.assertIn("appl/m/m.cpp:1", out.stdout)


if __name__ == "__main__":
    unittest.main()
