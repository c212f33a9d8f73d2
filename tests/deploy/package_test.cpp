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

namespace {

struct installed_file {
    const char *path;  // under the prefix
    mode_t mode;
};

const installed_file installed_files[] = {
    {"bin/vorset", 0755},
    {"bin/vorfilter", 0755},
    {"bin/voremu", 0755},
    {"lib/cups/backend/vorprint", 0755},
    {"share/vorprint/vorprint-interface", 0755},
    {"share/man/man8/vorset.8", 0644},
    {"share/man/man8/vorfilter.8", 0644},
    {"share/man/man5/vorprint.conf.5", 0644},
    {"share/man/man1/voremu.1", 0644},
    {"share/doc/vorprint/vorprint.conf", 0644},
};

const std::string sample_conf = std::string(harness::source_dir) + "/config/vorprint.conf";

harness::result run(std::vector<std::string> argv, harness::command *shown, double timeout = 60)
{
    shown->argv = std::move(argv);
    shown->timeout = timeout;
    return harness::run(*shown);
}

// Checks the files under prefix: present, regular, with their modes, the
// sample settings file unchanged, and both scripts naming vorfilter at
// filter_path.
void check_installed_tree(const std::string &prefix, const std::string &filter_path)
{
    for (const auto &file : installed_files) {
        SCOPED_TRACE(file.path);
        struct stat st {};
        ASSERT_EQ(lstat((prefix + "/" + file.path).c_str(), &st), 0) << "not installed";
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, file.mode);
    }
    EXPECT_EQ(harness::read_file(prefix + "/share/doc/vorprint/vorprint.conf"),
              harness::read_file(sample_conf));
    for (const char *script : {"lib/cups/backend/vorprint", "share/vorprint/vorprint-interface"}) {
        SCOPED_TRACE(script);
        std::string text = harness::read_file(prefix + "/" + script);
        EXPECT_NE(text.find("\nvorfilter='" + filter_path + "'\n"), std::string::npos) << text;
    }
}

TEST(install, under_any_prefix_the_scripts_start_the_vorfilter_installed_with_them)
{
    harness::temp_dir dir;
    const std::string prefix = dir / "p";
    harness::command cmd;
    harness::result res = run({"cmake", "--install", harness::binary_dir, "--prefix", prefix}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_installed_tree(prefix, prefix + "/bin/vorfilter");

    // The installed backend, run as CUPS runs it, hands the job to the
    // installed vorfilter. Without a banner, that vorfilter keeps no
    // last-request file in the machine's own directory.
    const char *address = "127.0.4.110";
    deploy::job_server emu(address, {"--count", "1"});
    ASSERT_TRUE(emu.ready());
    const std::string job = deploy::binary_job();
    harness::write_file(dir / "job", job);
    cmd = {};
    cmd.argv = {prefix + "/lib/cups/backend/vorprint", "5", "ann", "t", "1", "", dir / "job"};
    cmd.env_extra = {std::string("DEVICE_URI=vorprint://") + address + ":9100/?banner=no",
                     "PRINTER=vorqp1"};
    res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    harness::result emu_res = emu.wait(10);
    EXPECT_EQ(emu_res.exit_code, 0) << emu_res.err;
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(job));
}

TEST(package, installs_the_system_with_its_dependency_and_last_request_directory)
{
    harness::temp_dir dir;
    harness::command cmd;
    harness::result res =
        run({"cpack", "-G", "DEB", "--config", std::string(harness::binary_dir) +
                                                   "/CPackConfig.cmake",
             "-B", dir / "out"},
            &cmd, 300);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    std::vector<std::string> debs;
    for (const auto &entry : std::filesystem::directory_iterator(dir / "out"))
        if (entry.path().extension() == ".deb")
            debs.push_back(entry.path());
    ASSERT_EQ(debs.size(), 1u) << harness::describe(cmd, res);
    const std::string deb = debs[0];

    res = run({"dpkg-deb", "-f", deb, "Package"}, &cmd);
    EXPECT_EQ(res.out, "vorprint\n") << harness::describe(cmd, res);
    res = run({"dpkg-deb", "-f", deb, "Depends"}, &cmd);
    // "sysvbanner, libc6 (>= 2.34), ...": one of the items names sysvbanner.
    bool depends_on_banner = false;
    std::istringstream depends(res.out);
    for (std::string item; std::getline(depends, item, ',');) {
        item.erase(0, item.find_first_not_of(" \n"));
        item.erase(item.find_last_not_of(" \n") + 1);
        depends_on_banner |= item == "sysvbanner" || item.rfind("sysvbanner ", 0) == 0;
    }
    EXPECT_TRUE(depends_on_banner) << harness::describe(cmd, res);

    // The backend must be root's in the archive itself, whoever unpacks it.
    res = run({"dpkg-deb", "-c", deb}, &cmd);
    std::string backend_entry;
    std::istringstream listing(res.out);
    for (std::string line; std::getline(listing, line);)
        if (line.size() > 32 && line.substr(line.size() - 32) == " ./usr/lib/cups/backend/vorprint")
            backend_entry = line;
    EXPECT_EQ(backend_entry.substr(0, 21), "-rwxr-xr-x root/root ") << harness::describe(cmd, res);

    const std::string root = dir / "root";
    res = run({"dpkg", "-x", deb, root}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    check_installed_tree(root + "/usr", "/usr/bin/vorfilter");
    struct stat st {};
    ASSERT_EQ(stat((root + "/usr/lib/cups/backend/vorprint").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, 0u);

    const std::string control = dir / "control";
    res = run({"dpkg-deb", "-e", deb, control}, &cmd);
    ASSERT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    ASSERT_EQ(stat((control + "/postinst").c_str(), &st), 0) << "no postinst";
    EXPECT_EQ(st.st_mode & 07777, 0755u);

    // The postinst, pointed at a directory of the test's instead of the
    // machine's own, makes the last-request directory lp's with mode 0755.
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

}  // namespace
