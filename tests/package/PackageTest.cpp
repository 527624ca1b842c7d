// The Debian package: built by CPack from this build tree once per test run (the
// test Package.Build, which every test here requires), then inspected (file list,
// control fields, maintainer scripts, the service unit, the default settings) and
// its program run from the unpacked tree. Nothing is installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "support/ProgramSupport.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

// Wraps a path in single quotes so the shell takes it as one word, spaces included. Nothing inside
// is escaped, so the text must hold no single quote itself.
std::string quote(const std::string& s) { return "'" + s + "'"; }

// Cuts newlines, carriage returns and spaces from the end only; leading ones stay. Command output
// ends in a newline, which would otherwise land in the middle of a path: "amd64\n" becomes
// "amd64".
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\r')) s.pop_back();
  return s;
}

// Splits at newlines, which are not kept. Empty lines in the middle stay as empty entries, while a
// final newline adds none: "a\n\nb\n" gives "a", "", "b". A text without any characters gives an
// empty list.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The package names a Depends field lists (versions and alternatives dropped).
std::set<std::string> packageNames(const std::string& field) {
  std::set<std::string> names;
  // The search takes the first match in each alternative, so what follows the name is ignored:
  // "debconf (>= 0.5) | debconf-2.0" yields debconf and debconf-2.0. A name needs at least two
  // characters.
  const std::regex name(R"(([a-z0-9][a-z0-9.+-]+))");
  std::istringstream in(field);
  for (std::string item; std::getline(in, item, ',');) {
    std::istringstream alternatives(item);
    for (std::string alternative; std::getline(alternatives, alternative, '|');) {
      std::smatch m;
      if (std::regex_search(alternative, m, name)) names.insert(m[1]);
    }
  }
  return names;
}

// The package the test run built, and its unpacked tree.
class Package : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite, and unpacks the package for all of them. An
  // ASSERT that fails here leaves only this function; SetUp is what then fails the single tests.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    std::string out, arch;
    ASSERT_EQ(testsupport::run("dpkg --print-architecture", &arch), 0);
    // The file name has the Debian form name_version-revision_architecture.deb, with the revision
    // fixed at 1. It must agree with the name CPack gives the package, or every test here fails.
    deb_ = std::string(VENDAS_BINARY_DIR) + "/test-package/servidor-vendas_" + VENDAS_VERSION + "-1_" + trimmed(arch) +
           ".deb";
    ASSERT_TRUE(fs::exists(deb_)) << deb_ << " was not built: run the test Package.Build first";
    // -x unpacks the installed files into "tree" and -e the control files (scripts, conffiles)
    // into "control". The && keeps the first failure from being hidden by a later success.
    ASSERT_EQ(testsupport::run("dpkg-deb -x " + quote(deb_) + " " + quote(dir_->file("tree")) + " && dpkg-deb -e " +
                                   quote(deb_) + " " + quote(dir_->file("control")) + " 2>&1",
                               &out),
              0)
        << out;
  }
  // The null pointer tells SetUp that there is no unpacked tree. Ending the object here, not at
  // program exit, ties its life to the suite.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on to call
  // tree() or dir_->file() through a null pointer.
  void SetUp() override {
    if (!dir_ || !fs::exists(deb_)) GTEST_FAIL() << "the package was not built";
  }

  // The path is appended as it stands, so it must be absolute and start with a slash: "/etc/x"
  // becomes "<dir>/tree/etc/x".
  static std::string tree(const std::string& path) { return dir_->file("tree") + path; }
  // Asked for one field, dpkg-deb prints its bare value without the name. A field the package
  // lacks reads as an empty string, which the caller's expectation then reports.
  static std::string field(const std::string& name) {
    std::string value;
    testsupport::run("dpkg-deb -f " + quote(deb_) + " " + name, &value);
    return trimmed(value);
  }

  // Shared by all tests of the suite: a file one test writes into the tree is still there for the
  // tests after it.
  static TempDir* dir_;
  static std::string deb_;
};

TempDir* Package::dir_ = nullptr;
std::string Package::deb_;

TEST_F(Package, FileListModesAndOwners) {
  std::string listing;
  ASSERT_EQ(testsupport::run("dpkg-deb -c " + quote(deb_), &listing), 0);
  std::map<std::string, std::string> files;  // path -> mode, regular files only
  // Each line has the layout of a verbose tar listing: mode, owner/group, size, date, time and
  // path, separated by blanks.
  for (const std::string& line : linesOf(listing)) {
    std::istringstream in(line);
    std::string mode, owner, size, date, time, path;
    in >> mode >> owner >> size >> date >> time >> path;
    // Checked before the filter on regular files, so directories must belong to root as well.
    EXPECT_EQ(owner, "root/root") << line;
    // The first letter of the mode tells the kind of entry, '-' being a regular file. Paths are
    // listed as "./usr/bin/x"; dropping the dot gives the installed path "/usr/bin/x".
    if (mode[0] == '-') files[path.substr(1)] = mode;
  }
  // Files to be added to the package must be added here too, unless one of the loops below picks
  // them up. The settings file is the one entry that other users cannot read.
  std::map<std::string, std::string> expected = {
      {"/usr/bin/servidor-vendas", "-rwxr-xr-x"},
      {"/usr/lib/servidor-vendas/servidor-vendas-window.so", "-rw-r--r--"},
      {"/etc/servidor-vendas/servidor-vendas.conf", "-rw-r-----"},
      {"/lib/systemd/system/servidor-vendas.service", "-rw-r--r--"},
      {"/lib/systemd/system/servidor-vendas@.service", "-rw-r--r--"},
      {"/lib/systemd/system/servidor-vendas-check@.service", "-rw-r--r--"},
      {"/lib/systemd/system/servidor-vendas-check@.timer", "-rw-r--r--"},
      {"/usr/lib/servidor-vendas/servidor-vendas-check", "-rwxr-xr-x"},
      {"/usr/share/doc/servidor-vendas/README.md", "-rw-r--r--"},
      {"/usr/share/servidor-vendas/js/serverfunctions.js", "-rw-r--r--"},
  };
  // Every page template and script of the source tree, in the data folder.
  for (const char* folder : {"templates", "js"}) {
    const fs::path source = fs::path(VENDAS_SOURCE_DIR) / folder;
    ASSERT_TRUE(fs::is_directory(source)) << source;
    // The path is taken relative to the source root, not to the folder, so the folder name stays
    // in it: templates/a/b.html is expected at /usr/share/servidor-vendas/templates/a/b.html.
    for (const auto& entry : fs::recursive_directory_iterator(source))
      if (entry.is_regular_file())
        expected["/usr/share/servidor-vendas/" + fs::relative(entry.path(), VENDAS_SOURCE_DIR).string()] = "-rw-r--r--";
  }
  // The nginx files for several instances.
  for (const auto& entry : fs::directory_iterator(fs::path(VENDAS_SOURCE_DIR) / "packaging" / "nginx"))
    expected["/usr/share/servidor-vendas/nginx/" + entry.path().filename().string()] = "-rw-r--r--";
  EXPECT_GT(expected.size(), 4u) << "no templates or scripts in the source tree";
  for (const auto& [path, mode] : expected) {
    // Presence is asserted before the mode is compared, because files[path] would insert an empty
    // mode for a missing path and report a wrong mode instead of a missing file.
    ASSERT_TRUE(files.count(path)) << path << " missing from\n" << listing;
    EXPECT_EQ(files[path], mode) << path;
  }
  // Nothing else: no test programs, build files or /usr/local paths.
  for (const auto& [path, mode] : files) EXPECT_TRUE(expected.count(path)) << "unexpected " << path;
}

// Dependencies are checked in two ways: a fixed list of names, and the libraries that the two
// binaries themselves ask for. The second way notices a newly linked library whose package Depends
// does not name. It looks packages up in the database of the machine running the test, so the
// libraries must be installed there from packages.
TEST_F(Package, ControlFieldsAndDependencies) {
  EXPECT_EQ(field("Package"), "servidor-vendas");
  EXPECT_EQ(field("Version"), std::string(VENDAS_VERSION) + "-1");
  EXPECT_NE(field("Maintainer"), "");
  EXPECT_NE(field("Description").find("field-sales"), std::string::npos);
  EXPECT_EQ(packageNames(field("Recommends")).count("firebird3.0-utils"), 1u) << "gbak, for backups";

  const std::set<std::string> depends = packageNames(field("Depends"));
  // qt6-translations-l10n: Qt's own texts in Portuguese (qtbase_pt_BR.qm).
  for (const char* name : {"libqt6widgets6", "libqt6network6", "qt6-translations-l10n", "libfbclient2", "zlib1g",
                           "firebird3.0-server-core", "adduser"})
    EXPECT_EQ(depends.count(name), 1u) << name << " not in " << field("Depends");

  // Each library the program and its window module link comes from a package the
  // Depends field names.
  for (const std::string& file : {tree("/usr/bin/servidor-vendas"),
                                  tree("/usr/lib/servidor-vendas/servidor-vendas-window.so")}) {
    SCOPED_TRACE(file);
    std::string dynamic, ldd;
    // readelf names the libraries a file asks for directly, but not where they are; ldd gives
    // paths, but lists indirect libraries too. The first decides what is checked, the second only
    // locates it.
    ASSERT_EQ(testsupport::run("readelf -d " + quote(file), &dynamic), 0);
    ASSERT_EQ(testsupport::run("ldd " + quote(file), &ldd), 0) << ldd;
    std::map<std::string, std::string> resolved;  // soname -> path
    for (const std::string& line : linesOf(ldd)) {
      std::smatch m;
      // Takes lines such as "libz.so.1 => /lib/a/libz.so.1 (0x...)". A library shown as "not
      // found" has no path after the arrow, so it stays out of the map and the assertion below
      // reports it.
      if (std::regex_search(line, m, std::regex(R"(^\s*(\S+) => (/\S+))"))) resolved[m[1]] = m[2];
    }
    // Picks the name out of the brackets: "(NEEDED)  Shared library: [libz.so.1]" gives libz.so.1.
    const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    int count = 0;
    for (auto it = std::sregex_iterator(dynamic.begin(), dynamic.end(), needed); it != std::sregex_iterator(); ++it) {
      const std::string soname = (*it)[1];
      if (soname.rfind("ld-linux", 0) == 0) continue;  // part of libc6
      ++count;
      ASSERT_TRUE(resolved.count(soname)) << soname << " not found by ldd:\n" << ldd;
      // Follows the symbolic links, both from the soname to the real file and from /lib to
      // /usr/lib where the system has merged them.
      const std::string path = fs::canonical(resolved[soname]).string();
      std::string owner;
      // Debian lists a library under /lib or /usr/lib; try the path as ldd gives it too.
      bool found = false;
      // dpkg-query -S knows a file by the path its package recorded, which may differ from the
      // resolved one. The last candidate turns /usr/lib/a/libz.so.1 back into /lib/a/libz.so.1.
      for (const std::string& candidate : {resolved[soname], path, std::regex_replace(path, std::regex("^/usr/lib/"), "/lib/")})
        if (testsupport::run("dpkg-query -S " + quote(candidate) + " 2>/dev/null", &owner) == 0) {
          found = true;
          break;
        }
      ASSERT_TRUE(found) << "no package owns " << path;
      // The answer reads "zlib1g:amd64: /path", or "a, b: /path" when several packages share the
      // file. Cutting at the first colon or comma leaves the first package name without its
      // architecture.
      const std::string package = owner.substr(0, owner.find_first_of(":,"));
      EXPECT_EQ(depends.count(package), 1u) << soname << " comes from " << package << ", not in Depends";
    }
    // Guards the loop itself: if the pattern matched nothing, no library would be checked and the
    // test would pass without having looked at any.
    EXPECT_GE(count, 3);
  }
}

TEST_F(Package, MaintainerScriptsAndConffiles) {
  // The comparison is exact, so a second conffile fails as well. For a file listed here dpkg keeps
  // the administrator's changes on an upgrade.
  EXPECT_EQ(linesOf(testsupport::readFile(dir_->file("control/conffiles"))),
            std::vector<std::string>{"/etc/servidor-vendas/servidor-vendas.conf"});
  for (const char* script : {"postinst", "prerm", "postrm"}) {
    const std::string path = dir_->file(std::string("control/") + script);
    ASSERT_TRUE(fs::exists(path)) << script;
    // dpkg executes these scripts directly, so each needs its execute bit.
    EXPECT_NE(fs::status(path).permissions() & fs::perms::owner_exec, fs::perms::none) << script;
    // With -n the shell only parses the script and runs none of it.
    EXPECT_EQ(testsupport::run("sh -n " + quote(path)), 0) << script;
  }
  // The script is not run, so what it does is checked by its text. These searches depend on the
  // exact spelling: changed quoting or option order in postinst has to be repeated here.
  const std::string postinst = testsupport::readFile(dir_->file("control/postinst"));
  EXPECT_NE(postinst.find("adduser --system --group --home \"$data\""), std::string::npos);
  EXPECT_NE(postinst.find("user=servidor-vendas"), std::string::npos);
  EXPECT_NE(postinst.find("data=/var/lib/servidor-vendas"), std::string::npos);
  EXPECT_NE(postinst.find("-m 0640 /dev/null \"$password\""), std::string::npos);
}

TEST_F(Package, ServiceUnit) {
  const std::string unit = testsupport::readFile(tree("/lib/systemd/system/servidor-vendas.service"));
  std::set<std::string> lines;
  for (const std::string& line : linesOf(unit)) {
    // Comment lines may mention the password; only lines that take effect are searched for it, in
    // any letter case.
    if (line.empty() || line[0] == '#') continue;
    lines.insert(line);
    std::string lower = line;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    EXPECT_EQ(lower.find("password"), std::string::npos) << "the unit must not carry the password: " << line;
  }
  // Whole lines are compared, so an extra argument after --headless or a trailing blank counts as
  // a missing line.
  for (const char* required :
       {"ExecStart=/usr/bin/servidor-vendas --headless", "User=servidor-vendas", "Group=servidor-vendas",
        "Restart=on-failure", "WorkingDirectory=/var/lib/servidor-vendas/work",
        "Environment=VENDAS_CONFIG=/etc/servidor-vendas/servidor-vendas.conf", "ReadWritePaths=/var/lib/servidor-vendas",
        "NoNewPrivileges=yes", "WantedBy=multi-user.target"})
    EXPECT_EQ(lines.count(required), 1u) << required;

  // Ends the test without a failure, and the checks of the instance units below are then left out
  // too.
  if (!fs::exists("/usr/bin/systemd-analyze")) {
    std::printf("systemd-analyze is not installed: the unit is not verified\n");
    return;
  }
  // The same unit, starting the unpacked program (verify checks that it exists).
  TempDir scratch;
  // Only the program path is replaced; the arguments after it, such as --headless, stay in the
  // copy and are verified with it.
  std::string copy = std::regex_replace(unit, std::regex("ExecStart=/usr/bin/servidor-vendas"),
                                        "ExecStart=" + tree("/usr/bin/servidor-vendas"));
  // systemd takes the unit's name from the file name, so the copy keeps the original one.
  testsupport::writeFile(scratch.file("servidor-vendas.service"), copy);
  std::string out;
  EXPECT_EQ(testsupport::run("systemd-analyze verify " + quote(scratch.file("servidor-vendas.service")) + " 2>&1", &out),
            0)
      << out;
  // verify can succeed and still print warnings, so the exit status alone is not enough.
  EXPECT_EQ(out, "") << "warnings";

  // The units for several instances, as instance "a" of each template.
  for (const char* name : {"servidor-vendas@", "servidor-vendas-check@"}) {
    for (const char* kind : {".service", ".timer"}) {
      const std::string source = tree(std::string("/lib/systemd/system/") + name + kind);
      // Not every template has a timer, so a missing one is passed over here; the file list test
      // is what requires the timer of the check unit.
      if (std::string(kind) == ".timer" && !fs::exists(source)) continue;
      const std::string instance = scratch.file(std::string(name) + "a" + kind);
      testsupport::writeFile(instance, std::regex_replace(testsupport::readFile(source),
                                                          std::regex("ExecStart=/usr/bin/servidor-vendas"),
                                                          "ExecStart=" + tree("/usr/bin/servidor-vendas")));
      EXPECT_EQ(testsupport::run("systemd-analyze verify " + quote(instance) + " 2>&1", &out), 0) << instance << out;
      EXPECT_EQ(out, "") << instance << " warnings";
    }
  }
}

// The shipped settings file names every setting the README documents, and every
// default it shows is accepted: with all of them switched on, the program gets as
// far as the database (status 1), not a settings error (status 2).
TEST_F(Package, DefaultSettingsFileIsValidAndComplete) {
  const std::string conf = testsupport::readFile(tree("/etc/servidor-vendas/servidor-vendas.conf"));
  std::set<std::string> keys;
  std::string enabled;
  TempDir scratch;
  // Stands in for the file that db_password_file names by default, which exists only on an
  // installed system.
  testsupport::writeFile(scratch.file("password"), "");
  // Takes "key = value" with or without a "#" directly before the key. Prose such as "# The
  // settings" does not match, as a blank follows the "#". The value keeps its leading blank:
  // "#some_key = 5" gives some_key and " 5".
  const std::regex setting(R"(^#?([a-z_]+) =(.*)$)");
  for (const std::string& line : linesOf(conf)) {
    std::smatch m;
    if (!std::regex_match(line, m, setting)) continue;
    keys.insert(m[1]);
    // Writing the line back without its "#" switches the setting on. The replaced password path
    // brings its own blank, which the captured values already have.
    enabled += m[1].str() + " =" + (m[1] == "db_password_file" ? " " + scratch.file("password") : m[2].str()) + "\n";
  }
  std::set<std::string> documented;
  for (const std::string& line : linesOf(testsupport::readFile(std::string(VENDAS_SOURCE_DIR) + "/README.md"))) {
    std::smatch m;
    // Settings are read from the README's table rows, those with the name in backquotes in the
    // first column; names elsewhere in its text do not count.
    if (std::regex_search(line, m, std::regex(R"(^\| `([a-z_]+)` \|)"))) documented.insert(m[1]);
  }
  // Keeps the comparison below meaningful: if the table's layout changed, the pattern could find
  // few names or none.
  EXPECT_GE(documented.size(), 14u);
  // Equality works both ways: a setting missing from the file fails, and so does one the README
  // does not describe.
  EXPECT_EQ(keys, documented);

  testsupport::writeFile(scratch.file("all.conf"), enabled);
  programtest::Launch launch;
  launch.exe = tree("/usr/bin/servidor-vendas");
  launch.args = {"--headless", "--config", scratch.file("all.conf")};
  launch.env = {{"VENDAS_ROOT", scratch.path()}};
  const programtest::Outcome outcome = programtest::runToEnd(launch, scratch);
  EXPECT_EQ(outcome.code, 1) << enabled << outcome.err;
  // Status 1 alone does not tell why the program stopped; the message shows that it got past
  // reading the settings.
  EXPECT_NE(outcome.err.find("cannot connect to the database"), std::string::npos) << outcome.err;
}

// Unpacked away from the build tree, the program finds its pages and scripts in
// <prefix>/share/servidor-vendas and serves from there.
TEST_F(Package, ProgramServesItsDataFolder) {
  const std::string dataDir = tree("/usr/share/servidor-vendas");
  // The source tree has no such script, so serving it proves which folder is in use. It is written
  // into the unpacked tree, not the package, so the file list test, which reads the .deb, does not
  // see it.
  testsupport::writeFile(dataDir + "/js/probe-from-package.js", "// probe\n");

  std::string version;
  EXPECT_EQ(testsupport::run(quote(tree("/usr/bin/servidor-vendas")) + " --version", &version), 0);
  EXPECT_EQ(version, std::string("servidor-vendas ") + VENDAS_VERSION + "\n");

  TempDir root;
  testsupport::makeDemoRoot(root.path());
  // Both folders must exist before the launch: one becomes the program's working directory, the
  // other holds Firebird's lock files, away from the system's own.
  fs::create_directories(root.file("work"));
  fs::create_directories(root.file("lock"));
  testsupport::writeFile(root.file("empty.conf"), "");
  const int port = testsupport::freePort();
  programtest::Launch launch;
  launch.exe = tree("/usr/bin/servidor-vendas");
  launch.args = {"--headless", "--port", std::to_string(port)};
  launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                {"FIREBIRD_LOCK", root.file("lock")}};
  launch.cwd = root.file("work");
  launch.stderrFile = root.file("log.txt");
  programtest::Program server(launch);
  // The program starts in the background; a request sent before it listens would be refused. If it
  // does not come up, its log becomes the failure message.
  ASSERT_TRUE(programtest::waitForPort(port)) << testsupport::readFile(root.file("log.txt"));
  const testsupport::HttpReply reply = testsupport::http(port, "GET", "/js/probe-from-package.js");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "// probe\n");
  // The packaged client script is current: it is served as shipped, not rewritten
  // (an installed service could not write it).
  const std::string script = dataDir + "/js/serverfunctions.js";
  // Time and text are read before the request, so that a rewrite during the request shows in the
  // comparisons after it.
  const auto shipped = fs::last_write_time(script);
  const std::string shippedText = testsupport::readFile(script);
  const testsupport::HttpReply scriptReply = testsupport::http(port, "GET", "/js/serverfunctions.js");
  EXPECT_EQ(scriptReply.status, 200);
  EXPECT_GT(shippedText.size(), 1000u);
  EXPECT_EQ(scriptReply.body, shippedText);
  EXPECT_EQ(fs::last_write_time(script), shipped) << "the program rewrote the packaged script";
  // Headless, the window toolkit is never loaded.
  const std::string maps = testsupport::readFile("/proc/" + std::to_string(server.pid()) + "/maps");
  EXPECT_NE(maps.find("libfbclient"), std::string::npos);
  EXPECT_EQ(maps.find("libQt6"), std::string::npos);
  EXPECT_EQ(maps.find("servidor-vendas-window"), std::string::npos);
  server.signal(SIGTERM);
  const int status = server.wait();
  // The value is a wait status, not an exit code: a server killed by the signal fails the first
  // half, one that ended with an error the second.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // Read only after the server has ended, when its log is complete.
  const std::string log = testsupport::readFile(root.file("log.txt"));
  EXPECT_NE(log.find(" info web files: " + fs::canonical(dataDir).string() + "\n"), std::string::npos) << log;
}

// With a display, the unpacked program loads its window from <prefix>/lib/servidor-vendas
// and ends cleanly on SIGTERM.
TEST_F(Package, ProgramOpensItsWindowModule) {
  TempDir root;
  testsupport::makeDemoRoot(root.path());
  fs::create_directories(root.file("work"));
  fs::create_directories(root.file("lock"));
  testsupport::writeFile(root.file("empty.conf"), "");
  programtest::Launch launch;
  launch.exe = tree("/usr/bin/servidor-vendas");
  launch.args = {"--port", std::to_string(testsupport::freePort())};
  launch.env = {{"VENDAS_ROOT", root.path()}, {"VENDAS_CONFIG", root.file("empty.conf")},
                {"FIREBIRD_LOCK", root.file("lock")}, {"QT_QPA_PLATFORM", "offscreen"},
                {"VENDAS_ECHO_URL", "http://127.0.0.1:9/"}, {"XDG_RUNTIME_DIR", root.path()}};
  launch.cwd = root.file("work");
  launch.stderrFile = root.file("log.txt");
  programtest::Program window(launch);
  // The maps file shows paths with symbolic links resolved, so the name to look for must be
  // resolved too.
  const std::string module = fs::canonical(tree("/usr/lib/servidor-vendas/servidor-vendas-window.so")).string();
  std::string maps;
  // The module, and the window toolkit it brings (mapped while the module loads).
  for (int i = 0; i < 1200 && (maps.find(module) == std::string::npos || maps.find("libQt6Widgets") == std::string::npos);
       ++i) {
    // At most 1200 rounds of 50 ms, about a minute; the loop ends as soon as both names are
    // mapped.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    maps = testsupport::readFile("/proc/" + std::to_string(window.pid()) + "/maps");
  }
  EXPECT_NE(maps.find(module), std::string::npos) << testsupport::readFile(root.file("log.txt"));
  EXPECT_NE(maps.find("libQt6Widgets"), std::string::npos);
  window.signal(SIGTERM);
  const std::optional<int> status = window.waitWithin(std::chrono::seconds(60));
  // No value means the wait ran out, so this must be asserted before the status is read below.
  ASSERT_TRUE(status) << "still running a minute after SIGTERM\n" << testsupport::readFile(root.file("log.txt"));
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << testsupport::readFile(root.file("log.txt"));
}

}  // namespace
