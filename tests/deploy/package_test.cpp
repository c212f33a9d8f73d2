// What `cmake --install` and the Debian package put on a machine: the
// files and their modes, the package's control data, its postinst, and
// installed scripts that start the installed vorfilter.
#include "deploy_support.h"
#include "harness.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <pwd.h>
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
    {"share/man/man7/vorprint-backend.7.gz", 0644, "docs/vorprint-backend.7"},
    {"share/man/man7/vorprint-interface.7.gz", 0644, "docs/vorprint-interface.7"},
    {"share/doc/vorprint/vorprint.conf", 0644},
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
    // The backend is a program that runs the vorfilter of its own prefix;
    // the install test below runs it.
    std::string text = harness::read_file(prefix + "/share/vorprint/vorprint-interface");
    EXPECT_NE(text.find("\nvorfilter='" + filter_path + "'\n"), std::string::npos) << text;
}

TEST(install, under_any_prefix_the_scripts_start_the_vorfilter_installed_with_them) {
    harness::temp_dir dir;
    const std::string prefix = dir / "p";
    harness::command cmd;
    harness::result res =
        run({"cmake", "--install", harness::binary_dir, "--prefix", prefix}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_installed_tree(prefix, prefix + "/bin/vorfilter");

    // The installed backend, run as CUPS runs it, hands the job to the
    // installed vorfilter. Without a banner, that vorfilter keeps no
    // last-request file in the machine's own directory.
    const std::string address = harness::test_address();
    harness::print_server emu(address, {"--no-config", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::string job = deploy::binary_job();
    harness::write_file(dir / "job", job);
    cmd = {};
    cmd.argv = {prefix + "/lib/cups/backend/vorprint", "5", "ann", "t", "1", "", dir / "job"};
    cmd.env_extra = {"DEVICE_URI=vorprint://" + address + ":9100/?banner=no", "PRINTER=vorqp1"};
    res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    harness::result emu_res = emu.wait(10);
    EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(job));
}

// The package is built once for the suite, by cpack in a directory of the
// suite's own, as `cpack -G DEB` makes it in the build directory.
class package : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new harness::temp_dir;
        harness::command cmd;
        harness::result res =
            run({"cpack", "-G", "DEB", "--config",
                 std::string(harness::binary_dir) + "/CPackConfig.cmake", "-B", *dir_ / "out"},
                &cmd, 300);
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
};

harness::temp_dir *package::dir_ = nullptr;
std::string package::deb_;
std::string package::built_;

TEST_F(package, declares_its_name_and_its_dependency_on_sysvbanner) {
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-f", deb_, "Package"}, &cmd);
    EXPECT_EQ(res.out, "vorprint\n") << harness::describe(cmd, res);
    res = run({"dpkg-deb", "-f", deb_, "Depends"}, &cmd);
    // "sysvbanner, libc6 (>= 2.34), ...": one of the items names sysvbanner.
    bool depends_on_banner = false;
    std::istringstream depends(res.out);
    for (std::string item; std::getline(depends, item, ',');) {
        item.erase(0, item.find_first_not_of(" \n"));
        item.erase(item.find_last_not_of(" \n") + 1);
        depends_on_banner |= item == "sysvbanner" || item.rfind("sysvbanner ", 0) == 0;
    }
    EXPECT_TRUE(depends_on_banner) << harness::describe(cmd, res);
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

// Debian's own checks of a package: no error and no warning. The test
// command installs lintian; without it the check is skipped.
TEST_F(package, passes_lintian_without_errors_or_warnings) {
    harness::command cmd;
    if (run({"sh", "-c", "command -v lintian"}, &cmd).exit_code != 0)
        GTEST_SKIP() << "lintian is not installed";
    harness::result res = run({"lintian", "--no-cfg", deb_}, &cmd, 300);
    // Tags are reported as "E: package: tag ...", "W: ...", "I: ...".
    std::string faults;
    std::istringstream lines(res.out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("E: ", 0) == 0 || line.rfind("W: ", 0) == 0)
            faults += line + "\n";
    EXPECT_EQ(faults, "") << harness::describe(cmd, res);
    // Without such tags, a failing status is lintian's own failure, such as
    // a package it cannot read.
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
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
}

TEST_F(package, its_postinst_gives_the_last_request_directory_to_lp) {
    harness::temp_dir dir;
    const std::string control = dir / "control";
    harness::command cmd;
    harness::result res = run({"dpkg-deb", "-e", deb_, control}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    struct stat st {};
    ASSERT_EQ(stat((control + "/postinst").c_str(), &st), 0) << "no postinst";
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    if (geteuid() != 0)
        GTEST_SKIP() << "the postinst gives the directory to lp, which needs root";

    // Pointed at a directory of the test's instead of the machine's own, the
    // postinst makes the last-request directory lp's with mode 0755.
    std::string postinst = harness::read_file(control + "/postinst");
    const std::string dir_line = "\ndir='" VORPRINT_PRINTERS_DIR "'\n";
    size_t at = postinst.find(dir_line);
    ASSERT_NE(at, std::string::npos) << postinst;
    const std::string printers = dir / "zel/printers";
    postinst.replace(at, dir_line.size(), "\ndir='" + printers + "'\n");
    harness::write_file(dir / "postinst", postinst);
    res = run({"sh", dir / "postinst", "configure"}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    ASSERT_EQ(stat(printers.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    const passwd *lp = getpwnam("lp");
    ASSERT_NE(lp, nullptr);
    EXPECT_EQ(st.st_uid, lp->pw_uid);
    EXPECT_EQ(st.st_gid, lp->pw_gid);

    // Run again over an existing directory with another mode, it mends it.
    chmod(printers.c_str(), 0777);
    res = run({"sh", dir / "postinst", "configure"}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    ASSERT_EQ(stat(printers.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

} // namespace
