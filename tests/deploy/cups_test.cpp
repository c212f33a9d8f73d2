// Jobs through a real cupsd: each test starts a private scheduler in a
// temporary directory of its own, with the test copy of the backend, makes
// raw queues on it with lpadmin and prints with lp, and the emulator's job
// side receives what CUPS, the backend and vorfilter send.
#include "deploy_support.h"
#include "harness.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace {

constexpr const char *cupsd_path = "/usr/sbin/cupsd";

// A cupsd that touches nothing of the machine's own: its configuration,
// spool, state, logs and socket all lie in one temporary directory.
class private_cupsd {
  public:
    private_cupsd() {
        for (const char *sub : {"bin", "bin/daemon", "bin/backend", "data", "data/mime", "state",
                                "cache", "spool", "tmp", "log"})
            std::filesystem::create_directory(dir_ / sub);
        std::filesystem::copy_file("/usr/lib/cups/daemon/cups-exec", dir_ / "bin/daemon/cups-exec");
        std::filesystem::copy_file("/usr/share/cups/mime/mime.types",
                                   dir_ / "data/mime/mime.types");
        // The scheduler runs the backend, and so the filter, as lp.
        lp_ = deploy::copy_for_lp(dir_.path());

        const std::string &d = dir_.path();
        harness::write_file(dir_ / "cups-files.conf",
                            "ServerRoot " + d + "\nServerBin " + d + "/bin\nDataDir " + d +
                                "/data\nStateDir " + d + "/state\nCacheDir " + d +
                                "/cache\nRequestRoot " + d + "/spool\nTempDir " + d +
                                "/tmp\nAccessLog " + d + "/log/access_log\nErrorLog " + d +
                                "/log/error_log\nPageLog " + d + "/log/page_log\nPrintcap " + d +
                                "/printcap\nUser lp\nGroup lp\n");
        harness::write_file(dir_ / "cupsd.conf",
                            "LogLevel debug\nListen " + socket() +
                                "\nBrowsing Off\nDefaultAuthType None\nErrorPolicy abort-job\n"
                                "WebInterface No\n"
                                "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                                "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                                "    Allow all\n  </Limit>\n</Policy>\n");
        harness::command cmd;
        cmd.argv = {cupsd_path, "-f", "-c", dir_ / "cupsd.conf", "-s", dir_ / "cups-files.conf"};
        cmd.cwd = d;
        proc_ = std::make_unique<harness::process>(cmd);
        running_ = harness::wait_until(
                       [&] {
                           return !proc_->running() || client({"lpstat", "-r"}).exit_code == 0;
                       },
                       15) &&
                   proc_->running();
    }

    ~private_cupsd() {
        // cupsd stops its jobs when it is told to end; whatever is left of
        // them then goes with its process group.
        proc_->send_signal(SIGTERM);
        proc_->wait(15);
    }

    private_cupsd(const private_cupsd &) = delete;
    private_cupsd &operator=(const private_cupsd &) = delete;

    bool running() const { return running_; }
    std::string socket() const { return dir_ / "cups.sock"; }
    const std::string &backend() const { return lp_.backend; }
    const std::string &filter() const { return lp_.filter; }
    const std::string &printers_dir() const { return lp_.printers_dir; }
    std::string error_log() const { return harness::read_file(dir_ / "log/error_log"); }
    std::string transcript() const {
        const std::string log = error_log();
        return "--- cupsd\n" + proc_->out_so_far() + proc_->err_so_far() + "--- error_log\n" + log +
               "---\n" + deploy::scheduler_trouble(log);
    }

    // Runs a CUPS client command against this scheduler. A scheduler busy
    // with a loaded machine sometimes fails a client's connection attempt
    // ("Unable to connect to server"); that attempt is made again, for a
    // bounded time.
    harness::result client(const std::vector<std::string> &argv, double timeout = 15) const {
        harness::command cmd;
        cmd.argv = argv;
        cmd.env_extra = {"CUPS_SERVER=" + socket()};
        cmd.timeout = timeout;
        harness::result res;
        harness::wait_until(
            [&] {
                res = harness::run(cmd);
                return res.err.find("Unable to connect to server") == std::string::npos;
            },
            10);
        last_ = harness::describe(cmd, res);
        return res;
    }
    const std::string &last_client() const { return last_; }

    // Prints with lp and returns the job id, or 0 when lp refused.
    int print(const std::vector<std::string> &args) const {
        std::vector<std::string> argv = {"lp"};
        argv.insert(argv.end(), args.begin(), args.end());
        harness::result res = client(argv);
        // "request id is QUEUE-N (1 file(s))"
        const std::string start = "request id is ";
        if (res.exit_code != 0 || res.out.rfind(start, 0) != 0)
            return 0;
        size_t dash = res.out.find('-', start.size());
        size_t end = res.out.find(' ', start.size());
        if (dash == std::string::npos || end == std::string::npos || dash + 1 >= end)
            return 0;
        std::string id = res.out.substr(dash + 1, end - dash - 1);
        if (id.find_first_not_of("0123456789") != std::string::npos)
            return 0;
        return std::stoi(id);
    }

    // Waits (bounded) for the error log to tell that the job completed.
    bool completed(int job, double timeout = 30) const {
        const std::string line = "[Job " + std::to_string(job) + "] Job completed.";
        return harness::wait_until([&] { return error_log().find(line) != std::string::npos; },
                                   timeout);
    }

  private:
    harness::temp_dir dir_;
    deploy::lp_copies lp_;
    std::unique_ptr<harness::process> proc_;
    bool running_ = false;
    mutable std::string last_;
};

class cups : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(cupsd_path, X_OK) != 0 || access("/usr/sbin/lpadmin", X_OK) != 0 ||
            access("/usr/bin/lp", X_OK) != 0)
            GTEST_SKIP() << "cupsd, lpadmin or lp is not installed (Debian packages "
                            "cups-daemon and cups-client)";
        if (geteuid() != 0)
            GTEST_SKIP() << "a private cupsd that runs its backends as lp needs root";
        cupsd_ = std::make_unique<private_cupsd>();
        ASSERT_LT(cupsd_->socket().size(), 100u) << "socket path too long: " << cupsd_->socket();
        ASSERT_TRUE(cupsd_->running()) << cupsd_->transcript();
    }

    void TearDown() override {
        const std::string filter = cupsd_ ? cupsd_->filter() : "";
        cupsd_.reset();
        for (const auto &address : addresses_)
            for (pid_t pid : deploy::processes_with_argument(address, filter))
                kill(pid, SIGKILL);
    }

    // A raw queue for the print server's job port at address.
    void add_queue(const std::string &queue, const std::string &address,
                   const std::string &uri_rest = "") {
        addresses_.push_back(address);
        harness::result res =
            cupsd_->client({"lpadmin", "-p", queue, "-E", "-v",
                            "vorprint://" + address + ":" + deploy::job_port + uri_rest});
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    }

    std::string job_file(const std::string &name, const std::string &bytes) {
        std::string path = files_ / name;
        harness::write_file(path, bytes);
        return path;
    }

    std::unique_ptr<private_cupsd> cupsd_;
    harness::temp_dir files_;
    std::vector<std::string> addresses_;
};

TEST_F(cups, a_job_with_banner_and_a_binary_job_without_arrive_byte_for_byte) {
    add_queue("vorqc1", "127.0.4.60");
    add_queue("vorqc2", "127.0.4.61", "/?banner=no");
    deploy::job_server emu1("127.0.4.60");
    deploy::job_server emu2("127.0.4.61");
    ASSERT_TRUE(emu1.ready() && emu2.ready());

    const std::string ps = deploy::postscript_job();
    const std::string binary = deploy::binary_job();
    int with_banner =
        cupsd_->print({"-d", "vorqc1", "-U", "ann", "-t", "quarterly report", job_file("ps", ps)});
    ASSERT_NE(with_banner, 0) << cupsd_->last_client();
    int without = cupsd_->print({"-d", "vorqc2", "-U", "ann", job_file("bin", binary)});
    ASSERT_NE(without, 0) << cupsd_->last_client();
    // The per-job option turns the banner off on a queue that has one.
    int nobanner =
        cupsd_->print({"-d", "vorqc1", "-U", "ann", "-o", "nobanner", job_file("bin2", binary)});
    ASSERT_NE(nobanner, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(with_banner)) << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(without)) << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(nobanner)) << cupsd_->transcript();
    ASSERT_TRUE(emu1.reported(2) && emu2.reported(1));

    const std::string request = "vorqc1-" + std::to_string(with_banner);
    std::string first = emu1.received(1);
    EXPECT_EQ(harness::escaped(first),
              harness::escaped(deploy::banner_page("ann", request, {"quarterly report"}, true,
                                                   deploy::banner_date(first)) +
                               ps));
    EXPECT_EQ(harness::escaped(emu1.received(2)), harness::escaped(binary));
    EXPECT_EQ(harness::escaped(emu2.received(1)), harness::escaped(binary));
    EXPECT_EQ(deploy::last_request("vorqc1", cupsd_->printers_dir()), request);
    EXPECT_EQ(deploy::last_request("vorqc2", cupsd_->printers_dir()), "");
}

TEST_F(cups, two_copies_get_one_banner) {
    add_queue("vorqc3", "127.0.4.62");
    deploy::job_server emu("127.0.4.62");
    ASSERT_TRUE(emu.ready());
    const std::string ps = deploy::postscript_job();
    int job =
        cupsd_->print({"-d", "vorqc3", "-U", "bob", "-n", "2", "-t", "memo", job_file("memo", ps)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(2));

    const std::string request = "vorqc3-" + std::to_string(job);
    std::string first = emu.received(1);
    EXPECT_EQ(
        harness::escaped(first),
        harness::escaped(
            deploy::banner_page("bob", request, {"memo"}, true, deploy::banner_date(first)) + ps));
    EXPECT_EQ(harness::escaped(emu.received(2)), harness::escaped(ps));
    EXPECT_FALSE(emu.has(3));
}

TEST_F(cups, a_job_waits_for_a_print_server_that_comes_up_late) {
    add_queue("vorqc4", "127.0.4.63", "/?banner=no");
    // vorfilter's first attempt is refused, a later one is taken.
    deploy::job_server emu("127.0.4.63", {"--refuse-for", "3"});
    ASSERT_TRUE(emu.ready());
    const std::string binary = deploy::binary_job();
    int job = cupsd_->print({"-d", "vorqc4", job_file("late", binary)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job, 40)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(binary));
}

TEST_F(cups, a_job_cancelled_while_the_print_server_is_down_leaves_nothing_running) {
    // Nothing listens at the queue's address.
    const std::string address = "127.0.4.64";
    add_queue("vorqc5", address);
    int job = cupsd_->print({"-d", "vorqc5", job_file("down", deploy::postscript_job())});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(harness::wait_until(
        [&] { return !deploy::processes_with_argument(address, cupsd_->filter()).empty(); }, 20))
        << "vorfilter did not start\n"
        << cupsd_->transcript();

    harness::result res = cupsd_->client({"cancel", "vorqc5-" + std::to_string(job)});
    ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    EXPECT_TRUE(deploy::no_process_with_argument(address, 15, cupsd_->filter()))
        << "vorfilter left running\n"
        << cupsd_->transcript();
    EXPECT_TRUE(deploy::no_process_with_argument(cupsd_->backend(), 15))
        << "the backend left running";
    EXPECT_TRUE(harness::wait_until(
        [&] {
            return cupsd_->client({"lpstat", "-o", "vorqc5"}).out.empty();
        },
        15))
        << cupsd_->last_client();
}

} // namespace
