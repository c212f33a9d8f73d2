// Jobs through a real cupsd: each test starts a private scheduler in a
// temporary directory of its own, with the test copy of the backend, makes
// raw queues on it with lpadmin and prints with lp, and the emulator's job
// side receives what CUPS, the backend and vorfilter send.
#include "deploy_support.h"
#include "harness.h"
#include "printout.h"

#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char *cupsd_path = "/usr/sbin/cupsd";
constexpr const char *socket_backend_path = "/usr/lib/cups/backend/socket";

// A cupsd that touches nothing of the machine's own: its configuration,
// spool, state, logs and socket all lie in one temporary directory. It is
// started, and stopped, by scripts/private-cupsd, as the benchmarks' and the
// soak run's schedulers are; the script returns once the scheduler answers
// on its socket.
class private_cupsd {
  public:
    // With filters, CUPS's own filters and drivers are the scheduler's too, for
    // queues with a PPD.
    explicit private_cupsd(bool filters = false) {
        // The scheduler runs the backend, and so the filter, as lp.
        lp_ = deploy::copy_for_lp(dir_.path());
        // The whole log is kept: the debug lines of the tests' own polling pass cupsd's default
        // limit of 1 MB within seconds, and the rotation would take the job's first lines away.
        start_cmd_.argv = {script_path(), "--conf", "ErrorPolicy abort-job", "--conf",
                           "MaxLogSize 0"};
        if (filters)
            start_cmd_.argv.push_back("--filters");
        for (const auto &[name, value] : lp_.environment)
            start_cmd_.argv.insert(start_cmd_.argv.end(),
                                   {"--files-conf", "SetEnv " + name + " " + value});
        start_cmd_.argv.push_back(dir_.path());
        start_cmd_.timeout = 60;
        start();
    }

    ~private_cupsd() { stop(); }

    // Stops the scheduler: cupsd stops its jobs when it is told to end, killing their backends;
    // whatever is left of them then goes with its process group.
    void stop() {
        harness::command cmd;
        cmd.argv = {script_path(), "--stop", dir_.path()};
        cmd.timeout = 30;
        harness::run(cmd);
        running_ = false;
    }
    // Starts it (again, after stop, on the same directory, its queues and jobs kept); true
    // once it runs.
    bool start() {
        harness::result res = harness::run(start_cmd_);
        start_ = harness::describe(start_cmd_, res);
        running_ = res.exit_code == 0;
        return running_;
    }

    bool running() const { return running_; }
    // A place in the scheduler's directory: bin/filter/NAME for a filter.
    std::string path(const std::string &name) const { return dir_ / name; }
    std::string socket() const { return dir_ / "cups.sock"; }
    const std::string &backend() const { return lp_.backend; }
    const std::string &printers_dir() const { return lp_.printers_dir; }
    std::string error_log() const { return harness::read_file(dir_ / "log/error_log"); }
    std::string page_log() const {
        return harness::file_exists(dir_ / "log/page_log")
                   ? harness::read_file(dir_ / "log/page_log")
                   : "";
    }

    std::string transcript() const {
        const std::string log = error_log();
        return "--- start\n" + start_ + "--- cupsd\n" + harness::read_file(dir_ / "log/cupsd.out") +
               "--- error_log\n" + log + "---\n" + deploy::scheduler_trouble(log);
    }

    // Runs a CUPS client command against this scheduler.
    harness::result client(const std::vector<std::string> &argv, double timeout = 15) const {
        harness::command cmd;
        cmd.argv = argv;
        cmd.env_extra = {"CUPS_SERVER=" + socket()};
        cmd.timeout = timeout;
        harness::result res = harness::run(cmd);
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
        size_t end = res.out.find(' ', start.size());
        size_t dash = res.out.rfind('-', end);
        if (dash == std::string::npos || end == std::string::npos || dash < start.size() ||
            dash + 1 >= end)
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
    static std::string script_path() {
        return std::string(harness::source_dir) + "/scripts/private-cupsd";
    }

    harness::command start_cmd_;

    harness::temp_dir dir_;
    deploy::lp_copies lp_;
    bool running_ = false;
    std::string start_; // what the start script did, for failure messages
    mutable std::string last_;
};

class cups : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(cupsd_path, X_OK) != 0 || access("/usr/sbin/lpadmin", X_OK) != 0 ||
            access("/usr/bin/lp", X_OK) != 0 || access(socket_backend_path, X_OK) != 0)
            GTEST_SKIP() << "cupsd, lpadmin or lp is not installed (Debian packages "
                            "cups-daemon and cups-client)";
        if (geteuid() != 0)
            GTEST_SKIP() << "a private cupsd that runs its backends as lp needs root";
        cupsd_ = std::make_unique<private_cupsd>();
        ASSERT_LT(cupsd_->socket().size(), 100u) << "socket path too long: " << cupsd_->socket();
        ASSERT_TRUE(cupsd_->running()) << cupsd_->transcript();
    }

    // Starts the scheduler again with CUPS's filters and drivers.
    void restart_with_filters() {
        cupsd_.reset();
        cupsd_ = std::make_unique<private_cupsd>(true);
        ASSERT_TRUE(cupsd_->running()) << cupsd_->transcript();
    }

    void TearDown() override { cupsd_.reset(); }

    // A raw queue for the print server's job port at address.
    void add_queue(const std::string &queue, const std::string &address,
                   const std::string &uri_rest = "") {
        harness::result res =
            cupsd_->client({"lpadmin", "-p", queue, "-E", "-v",
                            "vorprint://" + address + ":" + harness::job_port + uri_rest});
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    }

    // A queue for any device URI, with the queue's options (-o ...).
    void add_uri_queue(const std::string &queue, const std::string &uri,
                       const std::vector<std::string> &options = {}) {
        std::vector<std::string> argv = {"lpadmin", "-p", queue, "-E", "-v", uri};
        for (const auto &option : options) {
            argv.push_back("-o");
            argv.push_back(option);
        }
        harness::result res = cupsd_->client(argv);
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    }

    // What `lpstat -l -p queue` shows.
    std::string printer_status(const std::string &queue) {
        return cupsd_->client({"lpstat", "-l", "-p", queue}).out;
    }

    // Waits (bounded) until `lpstat -l -p queue` shows every one of texts.
    bool printer_shows(const std::string &queue, const std::vector<std::string> &texts,
                       double timeout = 20) {
        return harness::wait_until(
            [&] {
                std::string status = printer_status(queue);
                for (const auto &text : texts)
                    if (status.find(text) == std::string::npos)
                        return false;
                return true;
            },
            timeout);
    }

    // The error log's lines of job that are not debug lines.
    std::string job_log(int job) {
        std::string out;
        std::istringstream log(cupsd_->error_log());
        const std::string tag = "] [Job " + std::to_string(job) + "] ";
        for (std::string line; std::getline(log, line);)
            if (line.rfind("D ", 0) != 0 && line.find(tag) != std::string::npos)
                out += line.substr(0, 1) + " " + line.substr(line.find(tag) + tag.size()) + "\n";
        return out;
    }

    // One attribute of the job through ipptool (its value as ipptool shows it, "" when the job
    // has none): the job's state, which `lpstat -W all -l -o` has no place for, and the job's
    // status as cupsd keeps it (job-printer-state-message).
    std::string job_attribute(int job, const std::string &name) {
        const std::string test = files_ / "job-attribute.test";
        harness::write_file(test, "{ OPERATION Get-Job-Attributes\n"
                                  "GROUP operation-attributes-tag\n"
                                  "ATTR charset attributes-charset utf-8\n"
                                  "ATTR naturalLanguage attributes-natural-language en\n"
                                  "ATTR uri printer-uri $uri\n"
                                  "ATTR integer job-id " +
                                      std::to_string(job) + "\nATTR keyword requested-attributes " +
                                      name + "\nDISPLAY " + name + " }\n");
        std::string socket;
        for (char c : cupsd_->socket())
            socket += c == '/' ? std::string("%2F") : std::string(1, c);
        harness::result res =
            cupsd_->client({"ipptool", "-t", "-v", "ipp://" + socket + "/", test});
        size_t at = res.out.find(name + " (");
        if (at == std::string::npos)
            return "";
        at = res.out.find(" = ", at);
        if (at == std::string::npos)
            return "";
        at += 3;
        return res.out.substr(at, res.out.find('\n', at) - at);
    }
    std::string job_state(int job) { return job_attribute(job, "job-state"); }

    bool job_ends_as(int job, const std::string &state, double timeout = 30) {
        return harness::wait_until([&] { return job_state(job) == state; }, timeout);
    }

    std::string job_file(const std::string &name, const std::string &bytes) {
        std::string path = files_ / name;
        harness::write_file(path, bytes);
        return path;
    }

    std::unique_ptr<private_cupsd> cupsd_;
    harness::temp_dir files_;
};

TEST_F(cups, a_job_with_banner_and_a_binary_job_without_arrive_byte_for_byte) {
    add_queue("vorqc1", harness::test_address(0));
    add_queue("vorqc2", harness::test_address(1), "/?banner=no");
    harness::print_server emu1(harness::test_address(0), {"--no-config"});
    harness::print_server emu2(harness::test_address(1), {"--no-config"});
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
    add_queue("vorqc3", harness::test_address());
    harness::print_server emu(harness::test_address(), {"--no-config"});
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

// A scheduler stopped while a job of two copies prints (cupsd kills its backends with SIGKILL)
// runs the job again once it is started again: the run again arrives with its banner page, ahead
// of its first copy only, as the killed backend recorded nothing.
TEST_F(cups, a_job_cut_short_by_the_scheduler_s_stop_gets_its_banner_when_run_again) {
    add_queue("vorqk1", harness::test_address());
    std::string job;
    while (job.size() < (256u << 10))
        job += "A plain text job.\n";
    int id = 0;
    {
        harness::print_server stalling(harness::test_address(),
                                       {"--no-config", "--stall-after", "30000"});
        ASSERT_TRUE(stalling.ready());
        id = cupsd_->print(
            {"-d", "vorqk1", "-U", "ann", "-n", "2", "-t", "memo", job_file("memo", job)});
        ASSERT_NE(id, 0) << cupsd_->last_client();
        ASSERT_TRUE(harness::wait_until([&] { return stalling.received(1).size() >= 30000; }, 30))
            << cupsd_->transcript();
        cupsd_->stop();
    }
    harness::print_server emu(harness::test_address(), {"--no-config"});
    ASSERT_TRUE(emu.ready());
    ASSERT_TRUE(cupsd_->start()) << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(id, 60)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(2));
    const std::string request = "vorqk1-" + std::to_string(id);
    const std::string first = emu.received(1);
    EXPECT_EQ(harness::escaped(first),
              harness::escaped(
                  deploy::banner_page("ann", request, {"memo"}, false, deploy::banner_date(first)) +
                  job));
    EXPECT_EQ(harness::escaped(emu.received(2)), harness::escaped(job));
    EXPECT_FALSE(emu.has(3));
    EXPECT_EQ(deploy::last_request("vorqk1", cupsd_->printers_dir()), request);
}

// The same for a job of two files, stopped during its second: cupsd sends a raw job of several
// files through CUPS's gziptoany, one for each file, to one run of the backend, and runs the
// whole job again after its start, which arrives with the banner page ahead of its first file.
TEST_F(cups, a_job_of_two_files_cut_short_in_its_second_gets_its_banner_when_run_again) {
    const std::string gziptoany = "/usr/lib/cups/filter/gziptoany";
    if (access(gziptoany.c_str(), X_OK) != 0)
        GTEST_SKIP() << "no " << gziptoany << " (Debian package cups-filters)";
    std::filesystem::copy_file(gziptoany, cupsd_->path("bin/filter/gziptoany"));
    chmod(cupsd_->path("bin/filter/gziptoany").c_str(), 0755);
    add_queue("vorqk2", harness::test_address());
    std::string job;
    while (job.size() < (256u << 10))
        job += "A plain text job.\n";
    const std::string first_file = "File one.\n";
    int id = 0;
    {
        harness::print_server stalling(harness::test_address(),
                                       {"--no-config", "--stall-after", "30000"});
        ASSERT_TRUE(stalling.ready());
        id = cupsd_->print({"-d", "vorqk2", "-U", "ann", "-t", "memo", job_file("one", first_file),
                            job_file("two", job)});
        ASSERT_NE(id, 0) << cupsd_->last_client();
        ASSERT_TRUE(harness::wait_until([&] { return stalling.received(1).size() >= 30000; }, 30))
            << cupsd_->transcript();
        EXPECT_EQ(deploy::last_request("vorqk2", cupsd_->printers_dir()), "")
            << "recorded before the job arrived";
        cupsd_->stop();
    }
    harness::print_server emu(harness::test_address(), {"--no-config"});
    ASSERT_TRUE(emu.ready());
    ASSERT_TRUE(cupsd_->start()) << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(id, 60)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    const std::string request = "vorqk2-" + std::to_string(id);
    const std::string first = emu.received(1);
    EXPECT_EQ(harness::escaped(first),
              harness::escaped(
                  deploy::banner_page("ann", request, {"memo"}, false, deploy::banner_date(first)) +
                  first_file + job));
    EXPECT_FALSE(emu.has(2));
    EXPECT_EQ(deploy::last_request("vorqk2", cupsd_->printers_dir()), request);
}

TEST_F(cups, a_job_waits_for_a_print_server_that_comes_up_late) {
    add_queue("vorqc4", harness::test_address(), "/?banner=no");
    // vorfilter's first attempt is refused, a later one is taken.
    harness::print_server emu(harness::test_address(), {"--no-config", "--refuse-for", "3"});
    ASSERT_TRUE(emu.ready());
    const std::string binary = deploy::binary_job();
    int job = cupsd_->print({"-d", "vorqc4", job_file("late", binary)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job, 40)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(binary));
}

TEST_F(cups, a_cancelled_job_is_a_clean_cancel_with_nothing_left_running) {
    // cupsd ends the backend's whole process group by SIGTERM: while the
    // print server is down (nothing listens) and while it stalls.
    struct row {
        const char *queue;
        int address; // the test's address number
        bool down;
        const char *reason; // the printer-state-reason shown before the cancel
    };
    const row rows[] = {
        {"vorqc5", 0, true, "Alerts: connecting-to-device"},
        {"vorqc14", 1, false, "Alerts: offline-report"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.queue);
        const std::string address = harness::test_address(r.address);
        add_queue(r.queue, address, "/?banner=no");
        std::unique_ptr<harness::print_server> emu;
        if (!r.down) {
            emu = std::make_unique<harness::print_server>(
                address, std::vector<std::string>{"--no-config", "--stall-after", "1000",
                                                  "--stall-for", "60"});
            ASSERT_TRUE(emu->ready());
        }
        const std::string bytes = r.down ? deploy::postscript_job() : std::string(4 << 20, 'x');
        int job = cupsd_->print({"-d", r.queue, job_file(r.queue, bytes)});
        ASSERT_NE(job, 0) << cupsd_->last_client();
        ASSERT_TRUE(printer_shows(r.queue, {r.reason}))
            << printer_status(r.queue) << cupsd_->transcript();

        harness::result res =
            cupsd_->client({"cancel", std::string(r.queue) + "-" + std::to_string(job)});
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
        EXPECT_TRUE(job_ends_as(job, "canceled")) << job_state(job) << cupsd_->transcript();
        EXPECT_TRUE(deploy::no_process_with_argument(cupsd_->backend(), 15))
            << "the backend left running";
        EXPECT_TRUE(printer_shows(r.queue, {"Alerts: none"})) << printer_status(r.queue);
        // No line of the job's says it failed: no E line in the error log,
        // and nothing of the kind on the printer.
        const std::string log = job_log(job);
        EXPECT_EQ(log.find("\nE "), std::string::npos) << log;
        EXPECT_FALSE(log.starts_with("E ")) << log;
        EXPECT_EQ(log.find("Backend returned status"), std::string::npos) << log;
        const std::string status = printer_status(r.queue);
        for (const char *failure : {"ERROR", "signal", "failed", "status 1"})
            EXPECT_EQ(status.find(failure), std::string::npos) << status;
    }
}

TEST_F(cups, a_print_server_that_is_down_shows_until_it_comes_up) {
    // The emulator refuses connections for its first 8 seconds: vorfilter's
    // first attempt fails, and one 5 seconds later too.
    const std::string address = harness::test_address();
    add_queue("vorqc6", address, "/?banner=no");
    harness::print_server emu(address, {"--no-config", "--refuse-for", "8"});
    ASSERT_TRUE(emu.ready());
    const std::string binary = deploy::binary_job();
    int job = cupsd_->print({"-d", "vorqc6", job_file("down", binary)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    EXPECT_TRUE(printer_shows("vorqc6", {"Alerts: connecting-to-device",
                                         "cannot connect to " + address +
                                             ":9100: Connection refused, trying again every 5 "
                                             "seconds"}))
        << printer_status("vorqc6") << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(job, 40)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(binary));
    EXPECT_TRUE(printer_shows("vorqc6", {"Alerts: none"})) << printer_status("vorqc6");
    // One warning, however many attempts failed; the connection withdraws
    // the reason.
    const std::string log = job_log(job);
    const std::string warning = "W cannot connect to " + address + ":9100";
    EXPECT_NE(log.find(warning), std::string::npos) << log;
    EXPECT_EQ(log.find(warning, log.find(warning) + 1), std::string::npos) << log;
    EXPECT_NE(
        cupsd_->error_log().find("[Job " + std::to_string(job) + "] STATE: -connecting-to-device"),
        std::string::npos);
    // The connection ends the warning with one of its level, which cupsd takes as the job's
    // status (it takes none less severe than the last), and the job's end follows it.
    EXPECT_NE(log.find("W connected to " + address + ":9100\n"), std::string::npos) << log;
    EXPECT_EQ(job_attribute(job, "job-printer-state-message"),
              "copy 1 of 1 delivered: the print server has taken all of it and closed the "
              "connection");
}

TEST_F(cups, a_stalled_print_server_shows_until_it_takes_data_again) {
    // The test build of vorfilter reports a stall after 2 seconds.
    const std::string address = harness::test_address();
    add_queue("vorqc7", address, "/?banner=no");
    harness::print_server emu(address,
                              {"--no-config", "--stall-after", "1000", "--stall-for", "6"});
    ASSERT_TRUE(emu.ready());
    const std::string big(4 << 20, 'x');
    int job = cupsd_->print({"-d", "vorqc7", job_file("big", big)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    EXPECT_TRUE(printer_shows(
        "vorqc7", {"Alerts: offline-report", "the print server has taken no data for 2 seconds"}))
        << printer_status("vorqc7") << cupsd_->transcript();
    ASSERT_TRUE(cupsd_->completed(job, 60)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(emu.received(1).size(), big.size());
    EXPECT_TRUE(printer_shows("vorqc7", {"Alerts: none"})) << printer_status("vorqc7");
    // The reason went when the print server took data again, not only at
    // the end of the job.
    const std::string log = cupsd_->error_log();
    const std::string tag = "[Job " + std::to_string(job) + "] ";
    size_t cleared = log.find(tag + "STATE: -offline-report\n");
    size_t flowing = log.find(tag + "the print server is taking data again\n");
    ASSERT_NE(cleared, std::string::npos) << log;
    ASSERT_NE(flowing, std::string::npos) << log;
    EXPECT_LT(cleared, flowing);
    // What CUPS keeps as the completed job's status is what became of it, never the stall that
    // passed: cupsd takes a line as the job's status only when it is at least as severe as the
    // last one it took, so each line after the stall's WARNING is one too, and the error log at
    // Debian's LogLevel warn has the stall, its end and the job's.
    const std::string delivered =
        "copy 1 of 1 delivered: the print server has taken all of it and closed the connection";
    EXPECT_EQ(job_attribute(job, "job-printer-state-message"), delivered);
    const std::string listed =
        cupsd_->client({"lpstat", "-W", "completed", "-l", "-o", "vorqc7"}).out;
    EXPECT_NE(listed.find(delivered), std::string::npos) << listed;
    EXPECT_EQ(listed.find("has taken no data"), std::string::npos) << listed;
    const std::string job_lines = job_log(job);
    const size_t stalled = job_lines.find("W the print server has taken no data for 2 seconds (");
    const size_t resumed = job_lines.find("W the print server is taking data again\n", stalled);
    const size_t ended = job_lines.find("W " + delivered + "\n", resumed);
    EXPECT_NE(stalled, std::string::npos) << job_lines;
    EXPECT_NE(resumed, std::string::npos) << job_lines;
    EXPECT_NE(ended, std::string::npos) << job_lines;
}

TEST_F(cups, a_print_server_that_does_not_close_shows_the_wait_at_once_and_names_waiteof) {
    // The emulator takes the whole job into its TCP, never reads it and drops it after 8
    // seconds: the job is lost. The wait is said at once, in CUPS's words; once it has lasted 2
    // seconds (the test build's stall threshold) the queue shows CUPS's reason and the device URI
    // option for a print server that never closes.
    const std::string address = harness::test_address();
    add_queue("vorqc15", address, "/?banner=no");
    harness::print_server emu(address, {"--no-config", "--never-read", "8", "--count", "1"});
    ASSERT_TRUE(emu.ready());
    int job = cupsd_->print({"-d", "vorqc15", job_file("unread", deploy::postscript_job())});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    EXPECT_TRUE(printer_shows("vorqc15", {"\tWaiting for printer to finish.\n"}))
        << printer_status("vorqc15") << cupsd_->transcript();
    const std::string advice =
        "(for a print server that never closes it, the device URI can say ?waiteof=false)";
    EXPECT_TRUE(printer_shows("vorqc15", {"Alerts: cups-waiting-for-job-completed", advice}))
        << printer_status("vorqc15") << cupsd_->transcript();
    EXPECT_TRUE(job_ends_as(job, "aborted")) << job_state(job) << cupsd_->transcript();
    EXPECT_TRUE(printer_shows("vorqc15", {"Alerts: none"})) << printer_status("vorqc15");
    // The job's status is why it failed, not the wait: its TCP took everything, and it dropped
    // the job unread.
    EXPECT_EQ(job_attribute(job, "job-printer-state-message"),
              "the print server reset the connection after taking the whole job: it may not have "
              "printed it");
    const std::string log = job_log(job);
    EXPECT_NE(log.find("W Waiting for printer to finish: the print server has taken the whole job "
                       "and not closed the connection for 2 seconds " +
                       advice + "\n"),
              std::string::npos)
        << log;
}

TEST_F(cups, a_lost_job_ends_with_its_error_and_the_queue_s_error_policy) {
    // The print server resets the connection early in a long job.
    struct row {
        const char *queue;
        int address; // the test's address number
        const char *policy;
        const char *job_state;
        const char *printer_state; // lpstat's first words on the queue
    };
    const row rows[] = {
        {"vorqc8", 0, "abort-job", "aborted", "printer vorqc8 is idle."},
        {"vorqc9", 1, "stop-printer", "pending", "printer vorqc9 disabled"},
    };
    const std::string big(4 << 20, 'x');
    for (const auto &r : rows) {
        SCOPED_TRACE(r.queue);
        const std::string address = harness::test_address(r.address);
        add_uri_queue(r.queue, "vorprint://" + address + "/?banner=no",
                      {std::string("printer-error-policy=") + r.policy});
        harness::print_server emu(address, {"--no-config", "--reset-after", "1000"});
        ASSERT_TRUE(emu.ready());
        int job = cupsd_->print({"-d", r.queue, job_file(r.queue, big)});
        ASSERT_NE(job, 0) << cupsd_->last_client();
        EXPECT_TRUE(job_ends_as(job, r.job_state)) << job_state(job) << cupsd_->transcript();
        EXPECT_TRUE(printer_shows(r.queue, {r.printer_state})) << printer_status(r.queue);
        const std::string log = job_log(job);
        EXPECT_NE(log.find("E the "), std::string::npos) << log;
        EXPECT_NE(log.find("the job did not reach the print server completely"), std::string::npos)
            << log;
        EXPECT_NE(log.find("Backend returned status 1 (failed)"), std::string::npos) << log;
        if (std::string(r.policy) == "stop-printer")
            cupsd_->client({"cancel", "-a", r.queue});
    }
}

TEST_F(cups, contimeout_gives_up_and_the_job_is_aborted) {
    // The host cannot be found in the tests' network namespace.
    add_uri_queue("vorqc10", "vorprint://no-such-host.invalid/?contimeout=2");
    int job = cupsd_->print({"-d", "vorqc10", job_file("t", deploy::postscript_job())});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    EXPECT_TRUE(job_ends_as(job, "aborted")) << cupsd_->transcript();
    const std::string log = job_log(job);
    EXPECT_NE(log.find("W host no-such-host.invalid not found, trying again every 5 seconds\n"),
              std::string::npos)
        << log;
    EXPECT_NE(
        log.find("E the print server no-such-host.invalid:9100 did not answer within 2 seconds\n"),
        std::string::npos)
        << log;
    EXPECT_TRUE(printer_shows("vorqc10", {"Alerts: none"})) << printer_status("vorqc10");
}

TEST_F(cups, a_class_job_whose_first_member_is_down_prints_on_the_next) {
    // CUPS offers a class's job to the member after the one it used last,
    // starting with the second: the member that is down goes second.
    const std::string address = harness::test_address();
    add_uri_queue("vorqc11", "vorprint://" + address + "/?banner=no");
    add_uri_queue("vorqc12", "vorprint://no-such-host.invalid/");
    for (const char *member : {"vorqc11", "vorqc12"}) {
        harness::result res = cupsd_->client({"lpadmin", "-p", member, "-c", "vorlabs"});
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    }
    ASSERT_EQ(cupsd_->client({"cupsenable", "vorlabs"}).exit_code, 0) << cupsd_->last_client();
    ASSERT_EQ(cupsd_->client({"cupsaccept", "vorlabs"}).exit_code, 0) << cupsd_->last_client();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    const std::string binary = deploy::binary_job();
    int job = cupsd_->print({"-d", "vorlabs", job_file("class", binary)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job, 40)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(binary));
    const std::string log = job_log(job);
    EXPECT_NE(cupsd_->error_log().find("the print server no-such-host.invalid:9100 does not "
                                       "answer: the job goes to the next printer of class vorlabs"),
              std::string::npos)
        << cupsd_->error_log();
    EXPECT_NE(log.find("Retrying job on another printer."), std::string::npos) << log;
}

TEST_F(cups, queues_with_a_dash_keep_their_own_last_request_files) {
    add_queue("lab-a", harness::test_address(0));
    add_queue("lab-b", harness::test_address(1));
    harness::print_server emu_a(harness::test_address(0), {"--no-config"});
    harness::print_server emu_b(harness::test_address(1), {"--no-config"});
    ASSERT_TRUE(emu_a.ready() && emu_b.ready());
    const std::string ps = deploy::postscript_job();
    int job_a = cupsd_->print({"-d", "lab-a", "-U", "ann", "-t", "a", job_file("a", ps)});
    int job_b = cupsd_->print({"-d", "lab-b", "-U", "bob", "-t", "b", job_file("b", ps)});
    ASSERT_NE(job_a, 0) << cupsd_->last_client();
    ASSERT_NE(job_b, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job_a) && cupsd_->completed(job_b)) << cupsd_->transcript();
    ASSERT_TRUE(emu_a.reported(1) && emu_b.reported(1));
    const std::string request_a = "lab%2Da-" + std::to_string(job_a);
    const std::string request_b = "lab%2Db-" + std::to_string(job_b);
    std::string got_a = emu_a.received(1), got_b = emu_b.received(1);
    // The page shows the queue as it is named, the file's key the escaped form.
    EXPECT_EQ(harness::escaped(got_a),
              harness::escaped(deploy::banner_page("ann", "lab-a-" + std::to_string(job_a), {"a"},
                                                   true, deploy::banner_date(got_a)) +
                               ps));
    EXPECT_EQ(harness::escaped(got_b),
              harness::escaped(deploy::banner_page("bob", "lab-b-" + std::to_string(job_b), {"b"},
                                                   true, deploy::banner_date(got_b)) +
                               ps));
    EXPECT_EQ(deploy::last_request("lab%2Da", cupsd_->printers_dir()), request_a);
    EXPECT_EQ(deploy::last_request("lab%2Db", cupsd_->printers_dir()), request_b);
    EXPECT_EQ(deploy::last_request("lab", cupsd_->printers_dir()), "");
}

// A PDF on a raw queue, as desktop programs send it, arrives as it is, with no banner page ahead
// of it; the backend's WARNING says so in the error log, and the request is recorded as one that
// had its page.
TEST_F(cups, a_pdf_on_a_raw_queue_arrives_without_a_banner_page) {
    add_queue("vorq-pdf", harness::test_address());
    harness::print_server emu(harness::test_address(), {"--no-config"});
    ASSERT_TRUE(emu.ready());
    const std::string pdf = printout::one_page_pdf("Quarterly");
    int job = cupsd_->print({"-d", "vorq-pdf", "-U", "ann", "-t", "q.pdf", job_file("q.pdf", pdf)});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    EXPECT_EQ(harness::escaped(emu.received(1)), harness::escaped(pdf));
    EXPECT_FALSE(emu.has(2));
    EXPECT_NE(job_log(job).find("W no banner page: the job is PDF, which not every printer prints "
                                "with a page ahead of it\n"),
              std::string::npos)
        << job_log(job);
    EXPECT_EQ(deploy::last_request("vorq%2Dpdf", cupsd_->printers_dir()),
              "vorq%2Dpdf-" + std::to_string(job));
}

// A PDF printed through a queue with CUPS's generic PostScript PPD on the
// vorprint backend: CUPS's filters make PostScript of it (pdftopdf, pdftops)
// as lp, in the scheduler's TempDir, and what the print server receives,
// given to Ghostscript as the printer, prints as the banner page and then
// the PDF's own two pages, plainly and as a job server, the pages after the
// banner page as the job prints alone. The PDF is made here, by
// Ghostscript, from a PostScript text.
TEST_F(cups, a_pdf_through_a_postscript_ppd_queue_prints_after_its_banner_page) {
    if (access("/usr/lib/cups/filter/pdftops", X_OK) != 0 ||
        access("/usr/lib/cups/filter/pdftopdf", X_OK) != 0 ||
        access("/usr/share/cups/drv/sample.drv", R_OK) != 0)
        GTEST_SKIP() << "CUPS's filters or sample drivers are missing (Debian packages "
                        "cups-filters, cups-filters-core-drivers, cups-common)";
    if (!printout::ghostscript_installed())
        GTEST_SKIP() << "no Ghostscript (gs)";
    restart_with_filters();
    harness::command make_pdf;
    make_pdf.argv = {"gs",
                     "-q",
                     "-dBATCH",
                     "-dNOPAUSE",
                     "-dSAFER",
                     "-sDEVICE=pdfwrite",
                     "-sOutputFile=" + files_ / "quarterly.pdf",
                     "-"};
    make_pdf.input = "%!PS\n/Helvetica findfont 24 scalefont setfont\n"
                     "72 700 moveto (Quarterly page one) show showpage\n"
                     "72 700 moveto (Quarterly page two) show showpage\n";
    const harness::result made = harness::run(make_pdf);
    ASSERT_EQ(made.exit_code, 0) << harness::describe(make_pdf, made);
    const std::string address = harness::test_address();
    harness::result res = cupsd_->client({"lpadmin", "-p", "vorqcpdf", "-E", "-v",
                                          "vorprint://" + address + ":" + harness::job_port, "-m",
                                          "drv:///sample.drv/generic.ppd"});
    ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    int job = cupsd_->print(
        {"-d", "vorqcpdf", "-U", "ann", "-t", "quarterly.pdf", files_ / "quarterly.pdf"});
    ASSERT_NE(job, 0) << cupsd_->last_client();
    ASSERT_TRUE(cupsd_->completed(job, 60)) << cupsd_->transcript();
    ASSERT_TRUE(emu.reported(1));
    const std::string received = emu.received(1);
    const std::string request = "vorqcpdf-" + std::to_string(job);
    const std::string page =
        deploy::banner_page("ann", request, {"quarterly.pdf"}, true, deploy::banner_date(received));
    ASSERT_EQ(harness::escaped(received.substr(0, page.size())), harness::escaped(page));
    const std::string pdf_as_postscript = received.substr(page.size());
    EXPECT_TRUE(pdf_as_postscript.starts_with("%!PS-Adobe-3.0")) << pdf_as_postscript.substr(0, 80);
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{}, std::vector<std::string>{"-dJOBSERVER"}}) {
        SCOPED_TRACE(mode.empty() ? "plain" : mode[0]);
        const printout::pages alone = printout::print(pdf_as_postscript, mode);
        ASSERT_EQ(alone.texts.size(), 2u) << alone.transcript;
        EXPECT_EQ(alone.texts[0], "Quarterlypageone") << alone.transcript;
        EXPECT_EQ(alone.texts[1], "Quarterlypagetwo") << alone.transcript;
        const printout::pages printed = printout::print(received, mode);
        EXPECT_EQ(printed.run.exit_code, 0) << printed.transcript;
        EXPECT_EQ(printed.run.out, "") << printed.transcript;
        EXPECT_EQ(printed.inked, 3) << printed.transcript;
        ASSERT_EQ(printed.texts.size(), 3u) << printed.transcript;
        EXPECT_NE(printed.texts[0].find("*****Username:ann*****Request:" + request +
                                        "*****Jobs:quarterly.pdf*****Date:"),
                  std::string::npos)
            << printed.texts[0];
        EXPECT_EQ(printed.texts[1], alone.texts[0]);
        EXPECT_EQ(printed.texts[2], alone.texts[1]);
    }
}

// A filter that hands its input on unchanged and counts one page in the
// copies asked for, as a queue's PPD names one (*cupsFilter); the PPD of such
// queues follows.
constexpr const char *copying_filter =
    "#!/bin/sh\necho \"PAGE: 1 $4\" >&2\nexec cat ${6:+\"$6\"}\n";
constexpr const char *copying_ppd = R"ppd(*PPD-Adobe: "4.3"
*FormatVersion: "4.3"
*FileVersion: "1.0"
*LanguageVersion: English
*LanguageEncoding: ISOLatin1
*PCFileName: "VORCOPY.PPD"
*Manufacturer: "vorprint tests"
*Product: "(copying filter)"
*ModelName: "copying filter"
*ShortNickName: "copying filter"
*NickName: "copying filter"
*PSVersion: "(3010.000) 0"
*LanguageLevel: "3"
*ColorDevice: False
*DefaultColorSpace: Gray
*FileSystem: False
*Throughput: "1"
*LandscapeOrientation: Plus90
*TTRasterizer: Type42
*cupsFilter: "application/postscript 0 vorcopy"
*OpenUI *PageSize/Media Size: PickOne
*OrderDependency: 10 AnySetup *PageSize
*DefaultPageSize: A4
*PageSize A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageSize
*OpenUI *PageRegion: PickOne
*OrderDependency: 10 AnySetup *PageRegion
*DefaultPageRegion: A4
*PageRegion A4/A4: "<</PageSize[595 842]>>setpagedevice"
*CloseUI: *PageRegion
*DefaultImageableArea: A4
*ImageableArea A4/A4: "0 0 595 842"
*DefaultPaperDimension: A4
*PaperDimension A4/A4: "595 842"
)ppd";

// page_log's count for each job is the one CUPS's socket backend gives the
// same job: a job file is one page per copy, counted by the backend; a job
// that a filter hands on (on standard input) is counted before the backend,
// which then adds nothing.
TEST_F(cups, pages_are_counted_as_the_socket_backend_counts_them) {
    const std::string address = harness::test_address();
    const std::string filter = cupsd_->path("bin/filter/vorcopy");
    harness::write_file(filter, copying_filter);
    chmod(filter.c_str(), 0755);
    const std::string ppd = job_file("copying.ppd", copying_ppd);
    add_queue("vorqc13", address, "/?banner=no");
    add_uri_queue("vorsock", "socket://" + address + ":" + harness::job_port);
    for (const char *queue : {"vorqc14", "vorsockf"}) {
        const std::string uri =
            std::string(queue) == "vorqc14"
                ? "vorprint://" + address + ":" + harness::job_port + "/?banner=no"
                : "socket://" + address + ":" + harness::job_port;
        harness::result res = cupsd_->client({"lpadmin", "-p", queue, "-E", "-v", uri, "-P", ppd});
        ASSERT_EQ(res.exit_code, 0) << cupsd_->last_client();
    }
    harness::print_server emu(address, {"--no-config"});
    ASSERT_TRUE(emu.ready());
    const std::string ps = deploy::postscript_job();
    const std::string first = job_file("first", ps), second = job_file("second", ps);

    // The page log: "QUEUE USER JOB [DATE] total N ...".
    auto total = [&](int job) {
        std::istringstream log(cupsd_->page_log());
        // Built up step by step: GCC 12 at -O3 takes `" " + std::string`
        // for an overlapping copy (-Wrestrict).
        std::string tag = " ";
        tag += std::to_string(job);
        tag += " [";
        for (std::string line; std::getline(log, line);)
            if (line.find(tag) != std::string::npos) {
                size_t at = line.find("] total ");
                if (at != std::string::npos)
                    return std::stoi(line.substr(at + 8));
            }
        return -1;
    };
    struct row {
        const char *what, *vorprint_queue, *socket_queue;
        std::vector<std::string> args;
        int pages; // what the socket backend's queue shows
    };
    const row rows[] = {
        {"a raw job", "vorqc13", "vorsock", {first}, 1},
        {"a raw job, -n 3", "vorqc13", "vorsock", {"-n", "3", first}, 3},
        {"two files through a filter", "vorqc14", "vorsockf", {first, second}, 2},
        {"two files through a filter, -n 3", "vorqc14", "vorsockf", {"-n", "3", first, second}, 6},
    };
    for (const row &r : rows) {
        int pages[2];
        for (int side = 0; side < 2; ++side) {
            std::vector<std::string> args = {"-d", side ? r.socket_queue : r.vorprint_queue};
            args.insert(args.end(), r.args.begin(), r.args.end());
            int job = cupsd_->print(args);
            ASSERT_NE(job, 0) << r.what << cupsd_->last_client();
            ASSERT_TRUE(cupsd_->completed(job)) << r.what << cupsd_->transcript();
            ASSERT_TRUE(harness::wait_until([&] { return total(job) >= 0; }, 10))
                << r.what << "\n"
                << cupsd_->page_log();
            pages[side] = total(job);
        }
        EXPECT_EQ(pages[1], r.pages) << r.what << ", socket backend\n" << cupsd_->page_log();
        EXPECT_EQ(pages[0], pages[1]) << r.what << ", vorprint backend\n" << cupsd_->page_log();
    }
}

} // namespace
