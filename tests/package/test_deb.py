"""The Debian package: what it installs, Depends that match what the binary links, a clean
lintian report, and the manual page that `cmake --install` installs too."""

import gzip
import os
import re
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ.get("KAVRO_BUILD_DIR", "")
VERSION = os.environ.get("KAVRO_VERSION", "")
DOC = "usr/share/doc/vorlune-kavro"
MAN_PAGE = "share/man/man1/vorlune-kavro.1.gz"


def sh(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def package_names(field):
    """Package names in a Depends-style field, alternatives included, versions dropped."""
    names = set()
    for part in re.split(r"[,|]", field):
        name = part.strip().split(" ")[0].split(":")[0]
        if name:
            names.add(name)
    return names


def spellings(path):
    """A library path as dpkg may have recorded it (merged /usr: with and without /usr)."""
    out = set()
    for p in (path, os.path.realpath(path)):
        out |= {p, p[4:]} if p.startswith("/usr/") else {p, "/usr" + p}
    return out


def owners(paths):
    """The installed package owning each path (None when no package does), in one query."""
    candidates = {path: spellings(path) for path in paths}
    r = subprocess.run(["dpkg-query", "-S", *set().union(*candidates.values())],
                       capture_output=True, text=True)  # status 1 when some are not found
    owner_of = {}
    for line in r.stdout.splitlines():
        package, _, owned = line.partition(": ")
        for name in package.split(", "):
            owner_of.setdefault(owned.strip(), name.split(":")[0])
    return {path: next((owner_of[c] for c in sorted(cands) if c in owner_of), None)
            for path, cands in candidates.items()}


class Installed:
    """The installed packages' dependencies and the virtual names they provide."""

    def __init__(self):
        self.deps, self.provides, self.providers = {}, {}, {}
        out = sh("dpkg-query", "-W", "-f",
                 "${Package}\t${Depends}, ${Pre-Depends}\t${Provides}\n")
        for line in out.splitlines():
            name, depends, provides = (line.split("\t") + ["", ""])[:3]
            self.deps[name] = package_names(depends)
            self.provides[name] = package_names(provides)
            for virtual in self.provides[name]:
                self.providers.setdefault(virtual, set()).add(name)

    def names(self, package):
        """The names under which `package` satisfies a dependency."""
        return {package} | self.provides.get(package, set())


def installed_closure(installed, roots):
    """Every installed package that installing `roots` pulls in (Depends and Pre-Depends)."""
    deps, providers = installed.deps, installed.providers
    seen, todo = set(), list(roots)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        todo.extend(deps.get(name, ()))
        todo.extend(providers.get(name, ()))
    return seen


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not BUILD or not os.path.exists(os.path.join(BUILD, "CPackConfig.cmake")):
            raise unittest.SkipTest("KAVRO_BUILD_DIR has no CPack configuration")
        for tool in ("cpack", "dpkg-deb", "dpkg-shlibdeps", "ldd"):
            if not shutil.which(tool):
                raise unittest.SkipTest(f"{tool} is missing")
        cls.tmp = tempfile.TemporaryDirectory(prefix="kavro-deb-")
        out = os.path.join(cls.tmp.name, "out")
        sh("cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"), "-B", out)
        debs = [f for f in os.listdir(out) if f.endswith(".deb")]
        assert len(debs) == 1, debs
        cls.deb = os.path.join(out, debs[0])
        cls.root = os.path.join(cls.tmp.name, "root")
        sh("dpkg-deb", "-x", cls.deb, cls.root)
        cls.binary = os.path.join(cls.root, "usr/bin/vorlune-kavro")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def test_contents(self):
        self.assertTrue(VERSION, "KAVRO_VERSION is not set")
        field = lambda name: sh("dpkg-deb", "-f", self.deb, name).strip()
        self.assertEqual(field("Package"), "vorlune-kavro")
        self.assertEqual(field("Version"), VERSION)
        self.assertEqual(package_names(field("Suggests")), {"python3-websockets"})
        self.assertTrue(os.access(self.binary, os.X_OK))
        for doc in ("README.md", "protocol.md", "examples/host.py", "copyright",
                    "changelog.gz"):
            self.assertTrue(os.path.exists(os.path.join(self.root, DOC, doc)), doc)
        with open(os.path.join(self.root, DOC, "copyright")) as f:
            self.assertIn("License: Expat", f.read())
        r = subprocess.run([self.binary, "--version"], capture_output=True, text=True)
        self.assertEqual((r.returncode, r.stdout),
                         (0, f"vorlune-kavro {VERSION}\nLicense: MIT\n"))
        self.assertNotIn(".comment", sh("objdump", "-h", self.binary))
        self.assertNotIn(".symtab", sh("objdump", "-h", self.binary))

    def test_lintian_finds_no_error_or_warning(self):
        self.assertTrue(shutil.which("lintian"),
                        "lintian is missing (scripts/install-deps.sh installs it)")
        # Pedantic tags are shown but pass; the README says why those that remain do.
        r = subprocess.run(["lintian", "--pedantic", "--fail-on", "error,warning", self.deb],
                           capture_output=True, text=True)
        print(r.stdout + r.stderr)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_manual_page_is_generated_and_installed(self):
        prefix = os.path.join(self.tmp.name, "prefix")
        sh("cmake", "--install", BUILD, "--prefix", prefix)
        for root in (prefix, os.path.join(self.root, "usr")):
            with gzip.open(os.path.join(root, MAN_PAGE), "rt") as f:
                page = f.read()
            # From --help, and from the hand-written part.
            for text in (r"\-\-list\-devices", ".SH PROTOCOL", ".SH \"EXIT STATUS\"",
                         "protocol.md"):
                self.assertIn(text, page)

    def test_depends_cover_every_linked_library(self):
        depends = package_names(sh("dpkg-deb", "-f", self.deb, "Depends"))
        self.assertIn("libc6", depends)
        installed = Installed()

        # Libraries the binary names itself: their packages are direct dependencies.
        needed = re.findall(r"NEEDED\s+(\S+)", sh("objdump", "-p", self.binary))
        self.assertTrue(needed)
        resolved = {}
        for line in sh("ldd", self.binary).splitlines():
            m = re.match(r"\s*(\S+)\s+=>\s+(/\S+)", line) or re.match(r"\s*(/\S+)\s", line)
            if m:
                resolved[os.path.basename(m.group(1))] = m.group(m.lastindex)
        self.assertNotIn("not found", sh("ldd", self.binary))
        owner = owners(resolved.values())
        for lib in needed:
            package = owner[resolved[lib]]
            self.assertIsNotNone(package, f"{lib} belongs to no package")
            self.assertTrue(installed.names(package) & depends,
                            f"{lib} ({package}) is not in Depends {sorted(depends)}")

        # Everything the loader pulls in: reachable from Depends.
        closure = installed_closure(installed, depends)
        for lib, path in resolved.items():
            package = owner[path]
            self.assertIsNotNone(package, f"{path} belongs to no package")
            self.assertIn(package, closure, f"{lib} ({package}) is not pulled in by Depends")


if __name__ == "__main__":
    unittest.main()
