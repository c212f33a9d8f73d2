// What `cmake --install` and the Debian package put on a machine: the
// files and their modes, the package's control data, its postinst, and
// installed scripts that start the installed vorfilter.
#include "deploy_support.h"
#include "harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

struct installed_file {
    const char *path; // under the prefix
    mode_t mode;
    // For a file installed compressed with gzip: its source in the project.
    const char *gzipped_from = nullptr;
};

const installed_file installed_files[] = {
    {"bin/vorset", 0755},
    {"bin/vorfilter", 0755},
    {"bin/voremu", 0755},
    {"lib/cups/backend/vorprint", 0755},
    {"share/vorprint/vorprint-interface", 0755},
    {"share/man/man8/vorset.8.gz", 0644, "docs/vorset.8"},
    {"share/man/man8/vorfilter.8.gz", 0644, "docs/vorfilter.8"},
    {"share/man/man5/vorprint.conf.5.gz", 0644, "docs/vorprint.conf.5"},
    {"share/man/man1/voremu.1.gz", 0644, "docs/voremu.1"},
    {"share/man/man7/vorprint.7.gz", 0644, "docs/vorprint.7"},
    {"share/man/man7/vorprint-backend.7.gz", 0644, "docs/vorprint-backend.7"},
    {"share/man/man7/vorprint-interface.7.gz", 0644, "docs/vorprint-interface.7"},
    {"share/doc/vorprint/vorprint.conf", 0644},
    {"share/doc/vorprint/README.md", 0644},
    {"share/doc/vorprint/copyright", 0644},
    {"share/doc/vorprint/changelog.gz", 0644, "deploy/debian/changelog"},
};

const std::string sample_conf = std::string(harness::source_dir) + "/config/vorprint.conf";

harness::result run(std::vector<std::string> argv, harness::command *shown, double timeout = 60) {
    shown->argv = std::move(argv);
    shown->timeout = timeout;
    return harness::run(*shown);
}

// Checks the files under prefix: present, regular, with their modes, the
// sample settings file unchanged, and the interface program naming
// vorfilter at filter_path.
void check_installed_tree(const std::string &prefix, const std::string &filter_path) {
    for (const auto &file : installed_files) {
        SCOPED_TRACE(file.path);
        struct stat st {};
        ASSERT_EQ(lstat((prefix + "/" + file.path).c_str(), &st), 0) << "not installed";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, file.mode);
        if (file.gzipped_from) {
            // Only the compressed file: no second, plain copy beside it.
            std::string installed = prefix + "/" + file.path;
            EXPECT_FALSE(harness::file_exists(installed.substr(0, installed.size() - 3)));
            harness::command cmd;
            harness::result res = run({"gzip", "-dc", installed}, &cmd);
            EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
            EXPECT_TRUE(res.out == harness::read_file(std::string(harness::source_dir) + "/" +
                                                      file.gzipped_from))
                << "differs from " << file.gzipped_from;
        }
    }
    EXPECT_EQ(harness::read_file(prefix + "/share/doc/vorprint/vorprint.conf"),
              harness::read_file(sample_conf));
    EXPECT_TRUE(harness::read_file(prefix + "/share/doc/vorprint/README.md") ==
                harness::read_file(std::string(harness::source_dir) + "/README.md"));
    // The backend has the filter built in; the install test below runs it.
    std::string text = harness::read_file(prefix + "/share/vorprint/vorprint-interface");
    EXPECT_NE(text.find("\nvorfilter='" + filter_path + "'\n"), std::string::npos) << text;
}

// Runs the backend at path as CUPS runs it, without a banner (so that it
// keeps no last-request file in the machine's own directory), on a job file
// in dir: the emulator gets the job exactly.
void check_backend_delivers(const std::string &path, const harness::temp_dir &dir,
                            const std::string &printer) {
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::string job = deploy::binary_job();
    harness::write_file(dir / "job", job);
    harness::command cmd;
    cmd.argv = {path, "5", "ann", "t", "1", "", dir / "job"};
    cmd.env_extra = {"DEVICE_URI=vorprint://" + address + ":9100/?banner=no", "PRINTER=" + printer};
    harness::result res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    harness::result emu_res = emu.wait(10);
    EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(job));
}

// vorfilter throws nothing and so needs no C++ runtime library, which keeps its memory small: a
// library call that can throw (std::string_view::substr, say) would bring libstdc++ back.
// Sanitized builds bring their runtimes.
TEST(install, vorfilter_needs_no_cxx_runtime_library) {
    if (VORPRINT_SANITIZED)
        GTEST_SKIP() << "a sanitized build links its runtimes";
    harness::command cmd;
    const harness::result res = run({"readelf", "-d", harness::vorfilter_path}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    ASSERT_NE(res.out.find("(NEEDED)"), std::string::npos) << res.out;
    EXPECT_EQ(res.out.find("libstdc++"), std::string::npos) << res.out;
}

TEST(install, under_any_prefix_the_scripts_start_the_vorfilter_installed_with_them) {
    harness::temp_dir dir;
    const std::string prefix = dir / "p";
    harness::command cmd;
    harness::result res =
        run({"cmake", "--install", harness::binary_dir, "--prefix", prefix}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_installed_tree(prefix, prefix + "/bin/vorfilter");

    // The installed backend delivers the job with the filter built into it.
    check_backend_delivers(prefix + "/lib/cups/backend/vorprint", dir, "vorqp1");
}

// The programs' names in /usr/bin, where an installed package has them.
const char *const programs[] = {"vorset", "vorfilter", "voremu"};

// Runs cpack in a mount namespace of its own whose /usr/bin is the
// machine's with stand-ins for the installed programs laid over it (an
// overlay on a tmpfs, so nothing of the machine's changes): as on a machine
// where the package is installed. The stand-ins are copies of the built,
// unstripped emulator; afterwards they are copied out to dir/after.
constexpr const char *cpack_over_stand_ins = R"sh(set -e
dir=$1; shift
mount --make-rprivate /
mount -t tmpfs tmpfs "$dir/ns"
mkdir "$dir/ns/upper" "$dir/ns/work"
for program in vorset vorfilter voremu; do cp "$dir/stand-in" "$dir/ns/upper/$program"; done
mount -t overlay overlay -o "lowerdir=/usr/bin,upperdir=$dir/ns/upper,workdir=$dir/ns/work" /usr/bin
status=0
"$@" || status=$?
mkdir "$dir/after"
for program in vorset vorfilter voremu; do cp "/usr/bin/$program" "$dir/after/$program"; done
exit $status
)sh";

// Why postinst's handling of the last-request directory cannot be tried here, "" when it can:
// it needs root (postinst gives the directory to lp) and a directory that lies in a directory
// of its own below /usr.
std::string postinst_untried_because() {
    if (geteuid() != 0)
        return "the postinst gives the directory to lp, which needs root";
    const std::string printers = VORPRINT_PRINTERS_DIR;
    if (printers.rfind("/usr/", 0) != 0 || printers.find('/', 5) == std::string::npos)
        return "the last-request directory lies outside /usr: " + printers;
    return "";
}

// The package is built once for the suite, by cpack in a directory of the
// suite's own, as `cpack -G DEB` makes it in the build directory; as root,
// over stand-ins for the installed programs in /usr/bin.
class package : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new harness::temp_dir;
        std::vector<std::string> cpack = {"cpack",
                                          "-G",
                                          "DEB",
                                          "--config",
                                          std::string(harness::binary_dir) + "/CPackConfig.cmake",
                                          "-B",
                                          *dir_ / "out"};
        stand_ins_ = geteuid() == 0;
        if (stand_ins_) {
            std::filesystem::create_directory(*dir_ / "ns");
            std::filesystem::copy_file(harness::voremu_path, *dir_ / "stand-in");
            cpack.insert(cpack.begin(),
                         {"unshare", "-m", "sh", "-c", cpack_over_stand_ins, "sh", dir_->path()});
        }
        harness::command cmd;
        harness::result res = run(cpack, &cmd, 300);
        built_ = harness::describe(cmd, res);
        if (res.exit_code != 0)
            return;
        for (const auto &entry : std::filesystem::directory_iterator(*dir_ / "out"))
            if (entry.path().extension() == ".deb")
                deb_ = entry.path();
    }

    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    void SetUp() override { ASSERT_FALSE(deb_.empty()) << "no package made\n" << built_; }

    static harness::temp_dir *dir_;
    static std::string deb_;
    static std::string built_;
    static bool stand_ins_;
};

harness::temp_dir *package::dir_ = nullptr;
std::string package::deb_;
std::string package::built_;
bool package::stand_ins_ = false;

// cpack writes nothing outside its staging tree: the installed programs
// (the stand-ins) are byte for byte what they were, and the package's own
// copies are the stripped ones (checked below).
TEST_F(package, building_it_leaves_the_installed_programs_alone) {
    if (!stand_ins_)
        GTEST_SKIP() << "a mount namespace with stand-ins in /usr/bin needs root";
    const std::string stand_in = harness::read_file(*dir_ / "stand-in");
    for (const char *program : programs) {
        SCOPED_TRACE(program);
        EXPECT_TRUE(harness::read_file(*dir_ / ("after/" + std::string(program))) == stand_in)
            << "/usr/bin/" << program << " was changed\n"
            << built_;
    }
}

// sysvbanner for the banner command, and libcups2, which the backend is
// built against without linking it (dpkg-shlibdeps cannot see it).
TEST_F(package, declares_its_name_and_its_dependencies_on_sysvbanner_and_libcups2) {
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-f", deb_, "Package"}, &cmd);
    EXPECT_EQ(res.out, "vorprint\n") << harness::describe(cmd, res);
    res = run({"dpkg-deb", "-f", deb_, "Depends"}, &cmd);
    // "sysvbanner, libcups2, libc6 (>= 2.34), ...": one of the items names each.
    for (const std::string name : {"sysvbanner", "libcups2"}) {
        SCOPED_TRACE(name);
        bool depends_on = false;
        std::istringstream depends(res.out);
        for (std::string item; std::getline(depends, item, ',');) {
            item.erase(0, item.find_first_not_of(" \n"));
            item.erase(item.find_last_not_of(" \n") + 1);
            depends_on |= item == name || item.rfind(name + " ", 0) == 0;
        }
        EXPECT_TRUE(depends_on) << harness::describe(cmd, res);
    }
}

TEST_F(package, installs_the_files_with_their_modes_and_a_root_owned_backend) {
    // The backend must be root's in the archive itself, whoever unpacks it.
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-c", deb_}, &cmd);
    std::string backend_entry;
    std::istringstream listing(res.out);
    const std::string backend_path = " ./usr/lib/cups/backend/vorprint";
    for (std::string line; std::getline(listing, line);)
        if (line.size() > backend_path.size() &&
            line.compare(line.size() - backend_path.size(), backend_path.size(), backend_path) == 0)
            backend_entry = line;
    EXPECT_EQ(backend_entry.substr(0, 21), "-rwxr-xr-x root/root ") << harness::describe(cmd, res);

    harness::temp_dir dir;
    const std::string root = dir / "root";
    res = run({"dpkg", "-x", deb_, root}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_installed_tree(root + "/usr", "/usr/bin/vorfilter");
    if (geteuid() == 0) {
        // Only root's dpkg -x keeps the archive's owners.
        struct stat st {};
        ASSERT_EQ(stat((root + "/usr/lib/cups/backend/vorprint").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
    }
}

// Debian's own checks of a package: no error, no warning, and none of the
// hardening tags (reported at the info level, -I) that Debian's own
// packages are free of. The test command installs lintian; without it the
// check is skipped.
TEST_F(package, passes_lintian_without_errors_warnings_or_hardening_tags) {
    harness::command cmd;
    if (run({"sh", "-c", "command -v lintian"}, &cmd).exit_code != 0)
        GTEST_SKIP() << "lintian is not installed";
    harness::result res = run({"lintian", "-I", "--no-cfg", deb_}, &cmd, 300);
    // Tags are reported as "E: package: tag ...", "W: ...", "I: ...". A
    // sanitized build leaves _FORTIFY_SOURCE out (the sanitizers check those
    // calls themselves), so there the fortify tag is expected.
    std::string faults;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);) {
        bool hardening =
            line.rfind("I: ", 0) == 0 && line.find(": hardening-") != std::string::npos;
        if (VORPRINT_SANITIZED &&
            line.find(": hardening-no-fortify-functions ") != std::string::npos)
            hardening = false;
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0 || hardening)
            faults += line + "\n";
    }
    EXPECT_EQ(faults, "") << harness::describe(cmd, res);
    // Without such tags, a failing status is lintian's own failure, such as
    // a package it cannot read.
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
}

// Installed, the manual pages are found as man-db finds them: `man vorprint`
// gives the overview, and `apropos vorprint` lists every page.
TEST_F(package, its_manual_pages_are_found_by_man_and_apropos) {
    harness::command cmd;
    if (run({"sh", "-c", "command -v mandb && command -v apropos"}, &cmd).exit_code != 0)
        GTEST_SKIP() << "man-db is not installed";
    harness::temp_dir dir;
    const std::string root = dir / "root";
    harness::result res = run({"dpkg", "-x", deb_, root}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    const std::string man = root + "/usr/share/man";
    res = run({"mandb", "-q", man}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    res = run({"man", "-M", man, "-w", "vorprint"}, &cmd);
    EXPECT_EQ(res.out, man + "/man7/vorprint.7.gz\n") << harness::describe(cmd, res);
    res = run({"apropos", "-M", man, "vorprint"}, &cmd);
    std::set<std::string> found;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);)
        found.insert(line.substr(0, line.find(')') + 1));
    const std::set<std::string> every_page = {"voremu (1)",
                                              "vorfilter (8)",
                                              "vorprint (7)",
                                              "vorprint-backend (7)",
                                              "vorprint-interface (7)",
                                              "vorprint.conf (5)",
                                              "vorset (8)"};
    EXPECT_EQ(found, every_page) << harness::describe(cmd, res);
}

// A stripped package is still the same program: the packaged vorfilter
// answers its usage as the built one does.
TEST_F(package, ships_stripped_binaries_that_still_run) {
    harness::temp_dir dir;
    const std::string root = dir / "root";
    harness::command cmd;
    harness::result res = run({"dpkg", "-x", deb_, root}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    for (const char *program : {"bin/vorset", "bin/vorfilter", "bin/voremu"}) {
        SCOPED_TRACE(program);
        res = run({"file", "-b", root + "/usr/" + program}, &cmd);
        EXPECT_NE(res.out.find("ELF"), std::string::npos) << harness::describe(cmd, res);
        EXPECT_NE(res.out.find(", stripped"), std::string::npos) << harness::describe(cmd, res);
    }
    harness::command packaged, built;
    packaged.argv = {root + "/usr/bin/voremu", "--version"};
    built.argv = {harness::voremu_path, "--version"};
    harness::result packaged_res = harness::run(packaged), built_res = harness::run(built);
    EXPECT_EQ(packaged_res.exit_code, 0) << harness::describe(packaged, packaged_res);
    EXPECT_EQ(packaged_res.out, built_res.out);

    // The packaged backend, copied anywhere, needs no program beside it or
    // under another prefix: it delivers a job by itself.
    const std::string copy = dir / "elsewhere";
    ASSERT_EQ(mkdir(copy.c_str(), 0755), 0);
    res = run({"cp", root + "/usr/lib/cups/backend/vorprint", copy + "/vorprint"}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_backend_delivers(copy + "/vorprint", dir, "vorqp2");
}

// The start of a script run in a mount namespace of its own whose /usr, /var
// and /etc are overlays on a tmpfs (nothing of the machine's changes), with
// the arguments DIR DEB PRINTERS CASE [RUNS]. The machine may have the
// package installed, and the last-request directory or its parent (made by
// the package or by hand): the script starts without either.
constexpr const char *machine_of_its_own = R"sh(set -e
dir=$1 deb=$2 printers=$3 case=$4 runs=${5:-0}
mount --make-rprivate /
mount -t tmpfs tmpfs "$dir/ns"
for top in usr var etc; do
    mkdir "$dir/ns/$top" "$dir/ns/$top.work"
    mount -t overlay overlay -o "lowerdir=/$top,upperdir=$dir/ns/$top,workdir=$dir/ns/$top.work" "/$top"
done
parent=$(dirname "$printers")
if dpkg-query -W -f='${Status}\n' vorprint 2>/dev/null | grep -q ' installed$'; then
    dpkg --purge vorprint >"$dir/dpkg.out" 2>&1 || { cat "$dir/dpkg.out"; exit 1; }
fi
if dpkg -S "$parent" >/dev/null 2>&1; then rm -rf "$printers"; else rm -rf "$parent"; fi
)sh";

// Runs script after machine_of_its_own, in a namespace of its own, for the case; its result.
harness::result in_machine_of_its_own(const char *script, const harness::temp_dir &dir,
                                      const std::string &deb, const std::string &printers,
                                      const std::string &case_name, harness::command *cmd,
                                      int runs = 0) {
    std::filesystem::create_directory(dir / "ns");
    return run({"unshare", "-m", "sh", "-c", std::string(machine_of_its_own) + script, "sh",
                dir.path(), deb, printers, case_name, std::to_string(runs)},
               cmd, 300);
}

// Installs the package with dpkg and purges it again, in a machine of its
// own, for each case, which then makes its own set-up. Every
// file under /usr and /etc, postinst's list and the place a link points to
// is noted before the install; the script prints the last-request
// directory as installed, lp's filter leaves two last-request files, and
// after the purge the script prints what differs from the note, a line a
// path: "added TYPE PATH", "removed TYPE PATH" or "changed PATH".
constexpr const char *install_and_purge = R"sh(elsewhere=$dir/ns/elsewhere
case $case in
"parent there") mkdir -p "$parent"; echo notes >"$parent/notes" ;;
"directory there") mkdir -p "$printers"; chown lp:lp "$printers"; echo notes >"$parent/notes" ;;
esac
# PATH, TYPE and what else must stay: a directory's mode and owner, a
# file's size and time too, a link's target.
note() {
    for top in /usr /etc /var/lib/vorprint "$elsewhere"; do
        [ -e "$top" ] || continue
        find "$top" -xdev -type d -printf '%p\td\t%m %U:%G\n'
        find "$top" -xdev ! -type d -printf '%p\t%y\t%m %U:%G %s %T@ %l\n'
    done | LC_ALL=C sort
}
note >"$dir/before"
dpkg -i --force-depends "$deb" >"$dir/dpkg.out" 2>&1 || { cat "$dir/dpkg.out"; exit 1; }
stat -c 'installed: %n %U:%G %a' "$printers"
runuser -u lp -- sh -c 'echo lab-12 >"$1/lab"; echo lab-2-3 >"$1/lab-2"' sh "$printers"
if [ "$case" = "link in its place" ]; then
    mkdir "$elsewhere"
    rm -r "$printers"
    ln -s "$elsewhere" "$printers"
    echo lab-7 >"$elsewhere/lab"
fi
if [ "$case" = "parent handed to another user" ]; then
    chown nobody "$parent"
fi
dpkg --purge vorprint >>"$dir/dpkg.out" 2>&1 || { cat "$dir/dpkg.out"; exit 1; }
note >"$dir/after"
awk -F '\t' 'NR == FNR { before[$1] = $0; type[$1] = $2; next }
    !($1 in before) { print "added " $2 " " $1; next }
    before[$1] != $0 { print "changed " $1 }
    { delete before[$1] }
    END { for (p in before) print "removed " type[p] " " p }' "$dir/before" "$dir/after" |
    sed "s|$dir/ns/||" | LC_ALL=C sort
)sh";

// A purge removes the last-request files and the directories that postinst
// made, and nothing else: what was there before the install stays as it
// was (an administrator's directory above, or the last-request directory
// itself), and so do a link put in the directory's place and what it
// points to. Anything else that differs is listed.
TEST_F(package, a_purge_removes_what_it_made_and_nothing_else) {
    if (geteuid() != 0)
        GTEST_SKIP() << "dpkg in a mount namespace of its own needs root";
    const std::string printers = VORPRINT_PRINTERS_DIR;
    if (printers.rfind("/usr/", 0) != 0)
        GTEST_SKIP() << "the last-request directory lies outside /usr: " << printers;
    const std::string parent = printers.substr(0, printers.rfind('/'));
    struct row {
        const char *name;
        std::string left; // what the script prints
    };
    const std::string installed = "installed: " + printers + " lp:lp 755\n";
    const row rows[] = {
        {"fresh", installed},
        {"parent there", installed},
        {"directory there", installed},
        {"link in its place", installed + "added d " + parent +
                                  "\nadded d elsewhere\nadded f elsewhere/lab\n" + "added l " +
                                  printers + "\n"},
        // Another user could put a link in the place of the directory: nothing is removed.
        {"parent handed to another user", installed + "added d " + parent + "\nadded d " +
                                              printers + "\nadded f " + printers +
                                              "/lab\nadded f " + printers + "/lab-2\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir dir;
        harness::command cmd;
        harness::result res =
            in_machine_of_its_own(install_and_purge, dir, deb_, printers, r.name, &cmd);
        ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, r.left) << harness::describe(cmd, res);
    }
}

// The postinst of the package, run by itself in a machine of its own after a
// case's set-up ("$dir/control" holds the package's control files), with its
// exit status, its standard error and the state of the last-request
// directory, the targets of the links the cases make and postinst's list.
constexpr const char *postinst_row = R"sh(
case $case in
"mode mended") mkdir -p "$printers"; chmod 0777 "$printers" ;;
"a link to a directory in its place")
    mkdir -p "$parent" /var/vorprint-dir; chmod 0750 /var/vorprint-dir
    ln -s /var/vorprint-dir "$printers" ;;
"a link to nowhere in its place") mkdir -p "$parent"; ln -s /var/nowhere "$printers" ;;
"parent another user's") mkdir -p "$printers"; chmod 0700 "$printers"; chown nobody "$parent" ;;
"parent writable by its group") mkdir -p "$printers"; chmod 0700 "$printers"; chmod 0775 "$parent" ;;
"parent writable by all, sticky") mkdir -p "$printers"; chmod 0700 "$printers"; chmod 1777 "$parent" ;;
"higher up writable by its group") mkdir -p "$printers"; chmod 0700 "$printers"; chmod 0775 /usr ;;
"parent a link to another user's directory")
    mkdir /var/elsewhere; chown nobody /var/elsewhere; ln -s /var/elsewhere "$parent" ;;
"parent a link to a directory of root's") mkdir /var/zel; ln -s ../var/zel "$parent" ;;
esac
status=0
"$dir/control/postinst" configure 2>"$dir/err" || status=$?
echo "status $status"
sed 's/^/stderr: /' "$dir/err"
for p in "$printers" /var/vorprint-dir /var/nowhere /var/elsewhere/printers /var/zel/printers; do
    if [ -e "$p" ] || [ -L "$p" ]; then stat -c '%n %F %U:%G %a' "$p"; fi
done
if [ -f /var/lib/vorprint/postinst-directories ]; then
    sed 's/^/made: /' /var/lib/vorprint/postinst-directories
fi
)sh";

TEST_F(package, its_postinst_gives_the_last_request_directory_to_lp) {
    harness::temp_dir dir;
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-e", deb_, dir / "control"}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    struct stat st {};
    ASSERT_EQ(stat((dir / "control/postinst").c_str(), &st), 0) << "no postinst";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (const std::string why = postinst_untried_because(); !why.empty())
        GTEST_SKIP() << why;
    const std::string printers = VORPRINT_PRINTERS_DIR;
    const std::string parent = printers.substr(0, printers.rfind('/'));
    const std::string base = printers.substr(parent.size());

    // What postinst says where another user could change what the directory's name leads to.
    const auto left = [&](const std::string &why) {
        return "status 0\nstderr: vorprint: " + why + "; the owner and mode of " + printers +
               " are left as they are (vorfilter run by the spooler needs it to be lp's, below "
               "directories that only root can change)\n" +
               printers + " directory root:root 700\n";
    };
    const std::string link_left =
        "status 0\nstderr: vorprint: " + printers +
        " is a symbolic link; its target's owner and mode are left as they are (vorfilter run by "
        "the spooler needs it to be lp's)\n" +
        printers + " symbolic link root:root 777\n";
    struct row {
        const char *name;
        std::string out; // what the script prints
    };
    const row rows[] = {
        // It makes the directory, and lists what it made, the deepest first, for the purge.
        {"fresh", "status 0\n" + printers + " directory lp:lp 755\nmade: " + printers +
                      "\nmade: " + parent + "\n"},
        // Over an existing directory with another mode, it mends it, and lists nothing.
        {"mode mended", "status 0\n" + printers + " directory lp:lp 755\n"},
        // A link in the directory's place is followed to change nothing.
        {"a link to a directory in its place",
         link_left + "/var/vorprint-dir directory root:root 750\n"},
        {"a link to nowhere in its place", link_left},
        // Where any directory above is another user's, or can be written by others than root
        // (sticky or not), nothing changes.
        {"parent another user's", left(parent + " belongs to nobody, not to root")},
        {"parent writable by its group",
         left(parent + " can be written by others than root (mode 775)")},
        {"parent writable by all, sticky",
         left(parent + " can be written by others than root (mode 1777)")},
        {"higher up writable by its group",
         left("/usr can be written by others than root (mode 775)")},
        // A link above is followed through directories of root's alone.
        {"parent a link to another user's directory",
         "status 0\nstderr: vorprint: /var/elsewhere belongs to nobody, not to root; the owner "
         "and mode of " +
             printers +
             " are left as they are (vorfilter run by the spooler needs it to be lp's, below "
             "directories that only root can change)\n"},
        {"parent a link to a directory of root's",
         "status 0\n" + printers + " directory lp:lp 755\n/var/zel" + base +
             " directory lp:lp 755\nmade: /var/zel" + base + "\n"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        harness::temp_dir each;
        std::filesystem::rename(dir / "control", each / "control");
        res = in_machine_of_its_own(postinst_row, each, deb_, printers, r.name, &cmd);
        std::filesystem::rename(each / "control", dir / "control");
        ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
        EXPECT_EQ(res.out, r.out) << harness::describe(cmd, res);
    }
}

// Another user who owns the directory above the last-request directory swaps
// the directory's name with a link's to a file of root's, again and again,
// while postinst runs many times: the file keeps its owner and mode, and
// every run says why it leaves the directory as it is.
constexpr const char *postinst_against_a_swapper = R"sh(
target=/etc/vorprint-target
echo secret >"$target"; chmod 0600 "$target"
mkdir -p "$printers"
chown nobody:nogroup "$parent"
ln -s "$target" "$parent/link"
cp "$dir/name_swapper" /usr/bin/vorprint-name-swapper
setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/vorprint-name-swapper \
    "$printers" "$parent/link" >"$dir/swaps" &
swapper=$!
changed=0 failed=0 i=0
while [ $i -lt "$runs" ]; do
    "$dir/control/postinst" configure 2>>"$dir/err" || failed=$((failed + 1))
    if [ "$(stat -c '%U:%G %a' "$target")" != "root:root 600" ]; then
        changed=$((changed + 1))
        chown root:root "$target"; chmod 0600 "$target"
    fi
    i=$((i + 1))
done
kill -TERM $swapper; wait $swapper
swaps=$(cat "$dir/swaps")
[ "$swaps" -gt 0 ] || echo "the swapper swapped nothing"
echo "target changed in $changed of $runs runs, $failed failed"
sort -u "$dir/err" | sed 's/^/stderr: /'
)sh";

TEST_F(package, its_postinst_changes_nothing_while_another_user_swaps_the_directory_for_a_link) {
    if (const std::string why = postinst_untried_because(); !why.empty())
        GTEST_SKIP() << why;
    const std::string printers = VORPRINT_PRINTERS_DIR;
    const std::string parent = printers.substr(0, printers.rfind('/'));
    harness::temp_dir dir;
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-e", deb_, dir / "control"}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    std::filesystem::copy_file(VORPRINT_NAME_SWAPPER, dir / "name_swapper");
    constexpr int runs = 1000;
    res = in_machine_of_its_own(postinst_against_a_swapper, dir, deb_, printers, "swapped", &cmd,
                                runs);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_EQ(res.out, "target changed in 0 of " + std::to_string(runs) +
                           " runs, 0 failed\nstderr: vorprint: " + parent +
                           " belongs to nobody, not to root; the owner and mode of " + printers +
                           " are left as they are (vorfilter run by the spooler needs it to be "
                           "lp's, below directories that only root can change)\n")
        << harness::describe(cmd, res);
}

} // namespace
