#!/usr/bin/python3
"""Checks the house rules of the source tree; one function a rule, each returning its
findings as lines. Exit status 1 when any rule finds something.

Production files are the sources under appl/ and libs/ outside the folders of tests, test
support, benchmarks and fuzz targets."""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_DIRS = ("appl", "libs")
NON_PRODUCTION = {"test", "tests", "testsupport", "bench", "fuzz", "node_modules"}
SOURCE_ENDINGS = (".c", ".cc", ".cpp", ".h", ".hpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
TEST_CONDITIONAL = re.compile(r"^\s*#\s*(?:if|ifdef|ifndef|elif)\b.*\b\w*(?:_TEST_CONSOLE|_TESTING)\b")


def production_files(root):
    """Relative paths of the production sources."""
    out = []
    for top in SOURCE_DIRS:
        for folder, dirs, files in os.walk(os.path.join(root, top)):
            dirs[:] = sorted(d for d in dirs if d not in NON_PRODUCTION and not d.startswith("."))
            out += [os.path.relpath(os.path.join(folder, f), root)
                    for f in sorted(files) if f.endswith(SOURCE_ENDINGS)]
    return out


def read(root, path):
    with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
        return f.read().splitlines()


def folder_includes(root, files):
    """{(folder, included folder): first 'file:line' that includes it} over production
    files; a header name is looked up in the including folder first, then among all."""
    by_name = {}
    for f in files:
        by_name.setdefault(os.path.basename(f), []).append(f)
    edges = {}
    for f in files:
        here = os.path.dirname(f)
        for n, line in enumerate(read(root, f), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            name = os.path.basename(m.group(1))
            targets = by_name.get(name, [])
            if any(os.path.dirname(t) == here for t in targets):
                continue
            for t in targets:
                edges.setdefault((here, os.path.dirname(t)), "%s:%d" % (f, n))
    return edges


def rule_no_two_way_includes(root, files):
    """No two folders whose production files include each other."""
    edges = folder_includes(root, files)
    out = []
    for (a, b), where in sorted(edges.items()):
        if a < b and (b, a) in edges:
            out.append("two-way includes: %s <-> %s (%s; %s)" % (a, b, where, edges[(b, a)]))
    return out


def rule_no_test_conditionals(root, files):
    """No production source holds a *_TEST_CONSOLE or *_TESTING conditional."""
    out = []
    for f in files:
        for n, line in enumerate(read(root, f), 1):
            if TEST_CONDITIONAL.match(line):
                out.append("test-only conditional: %s:%d: %s" % (f, n, line.strip()))
    return out


PUBLIC_LIST = re.compile(r"(?:PUBLIC_HEADERS|hvn_module_headers\(\w+ DIRS [^)]*? PUBLIC)\s+([^)]*)\)")


def rule_public_headers_closed(root, files):
    """A module's public headers include none of its internal ones (its CMakeLists.txt
    names them: PUBLIC_HEADERS, or PUBLIC of hvn_module_headers), so that what another
    module includes compiles there."""
    out = []
    modules = {}
    for f in files:
        parts = f.split(os.sep)
        if parts[:3] == ["appl", "hvn", "src"] and len(parts) > 4:
            modules.setdefault(os.sep.join(parts[:4]), []).append(f)
    for module, sources in sorted(modules.items()):
        cmake = os.path.join(root, module, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        with open(cmake, encoding="utf-8") as f:
            m = PUBLIC_LIST.search(f.read())
        if not m:
            continue
        public = {os.path.basename(h) for h in m.group(1).split()}
        own = {os.path.basename(f): f for f in sources if f.endswith(".h")}
        for name in sorted(public & set(own)):
            for n, line in enumerate(read(root, own[name]), 1):
                inc = INCLUDE.match(line)
                if inc and inc.group(1) in own and inc.group(1) not in public:
                    out.append("public header includes an internal one: %s:%d: %s (add it to %s)"
                               % (own[name], n, inc.group(1), os.path.relpath(cmake, root)))
    return out


RULES = (rule_no_two_way_includes, rule_no_test_conditionals, rule_public_headers_closed)


def main(argv):
    root = os.path.abspath(argv[1]) if len(argv) > 1 else ROOT
    files = production_files(root)
    findings = [line for rule in RULES for line in rule(root, files)]
    for line in findings:
        print(line)
    print("house_check: %d production files, %d finding(s)" % (len(files), len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
