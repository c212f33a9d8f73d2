// The test helpers that stand in for the world around the programs: the
// network that drops the sender's end, shown on a plain connection over
// loopback, the judgement of the suite's own network namespace that lets it
// be put there, and the spooler's stand-in, shown with ordinary commands.
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int port = 9100;

struct socket_fd {
    int fd = -1;
    socket_fd() = default;
    explicit socket_fd(int f) : fd(f) {}
    socket_fd(const socket_fd &) = delete;
    socket_fd &operator=(const socket_fd &) = delete;
    ~socket_fd() {
        if (fd >= 0)
            close(fd);
    }
};

sockaddr_in address_of(const std::string &address) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    return addr;
}

// What a read on fd sees within timeout seconds: the bytes, "" for the end
// of the stream, or nullopt for nothing at all.
std::optional<std::string> read_within(int fd, double timeout) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout * 1000)) <= 0)
        return std::nullopt;
    char buf[256];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

int tcp_state(int fd) {
    tcp_info info{};
    socklen_t length = sizeof info;
    getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length);
    return info.tcpi_state;
}

// The sender's data passes, and the receiver's end reaches the sender; the
// sender's end never reaches the receiver, so that it stays unacknowledged,
// until the rule is removed.
TEST(fin_drop, keeps_the_senders_end_from_the_receiver_until_removed) {
    const std::string address = harness::test_address();
    const sockaddr_in addr = address_of(address);
    socket_fd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    int one = 1;
    setsockopt(listener.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ASSERT_EQ(bind(listener.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    ASSERT_EQ(listen(listener.fd, 1), 0);
    socket_fd sender(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(sender.fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr), 0)
        << std::strerror(errno);
    socket_fd receiver(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(receiver.fd, 0) << std::strerror(errno);

    harness::fin_drop rule(address, port);
    if (rule.not_isolated())
        GTEST_SKIP() << rule.error();
    ASSERT_EQ(rule.error(), "");

    ASSERT_EQ(send(sender.fd, "job", 3, MSG_NOSIGNAL), 3);
    EXPECT_EQ(read_within(receiver.fd, 5), "job");
    shutdown(receiver.fd, SHUT_WR);
    EXPECT_EQ(read_within(sender.fd, 5), "") << "the receiver's end did not arrive";

    shutdown(sender.fd, SHUT_WR);
    EXPECT_EQ(read_within(receiver.fd, 1), std::nullopt) << "the sender's end arrived";
    EXPECT_EQ(tcp_state(sender.fd), TCP_LAST_ACK) << "the sender's end was acknowledged";

    rule.remove();
    EXPECT_EQ(read_within(receiver.fd, 15), "") << "the sender's end never came";
    EXPECT_TRUE(harness::wait_until([&] { return tcp_state(sender.fd) == TCP_CLOSE; }, 5))
        << tcp_state(sender.fd);
}

// The judgement that lets the nftables rows run, made in namespaces the test makes: one with
// lo alone is the suite's own whatever the processes around it (here its judge is pid 1 of a
// pid namespace, with no parent to look at, as a suite started in a container or detached from
// its shell may be); one with another interface is not.
TEST(in_own_network_namespace, judges_by_the_interfaces_of_the_namespace_itself) {
    if (geteuid() != 0)
        GTEST_SKIP() << "making network namespaces needs root";
    struct row {
        const char *name;
        const char *set_up; // a command run in the new namespace first, or null
        bool own;
    };
    const row rows[] = {
        {"lo_alone_judged_as_pid_1", nullptr, true},
        {"with_another_interface", "ip link add vorprint0 type veth peer name vorprint1", false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        int answer[2];
        ASSERT_EQ(pipe(answer), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(answer[0]);
            if (unshare(CLONE_NEWNET | CLONE_NEWPID) != 0)
                _exit(2);
            // The first process of the new pid namespace is its pid 1.
            const pid_t judge = fork();
            if (judge == 0) {
                if (r.set_up != nullptr && std::system(r.set_up) != 0)
                    _exit(3);
                std::string why;
                const char verdict = harness::in_own_network_namespace(why) ? 'y' : 'n';
                const std::string said = verdict + why;
                _exit(write(answer[1], said.data(), said.size()) < 0 ? 4 : 0);
            }
            int status = 0;
            _exit(judge > 0 && waitpid(judge, &status, 0) == judge && WIFEXITED(status)
                      ? WEXITSTATUS(status)
                      : 5);
        }
        close(answer[1]);
        std::string said;
        char buf[512];
        for (ssize_t n; (n = read(answer[0], buf, sizeof buf)) > 0;)
            said.append(buf, static_cast<std::size_t>(n));
        close(answer[0]);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_FALSE(said.empty());
        EXPECT_EQ(said[0] == 'y', r.own) << said.substr(1);
        // The reason names the interfaces beyond lo.
        for (const char *name : {"vorprint0", "vorprint1"})
            EXPECT_EQ(said.find(name) != std::string::npos, !r.own) << said;
    }
}

// ---- the spooler's stand-in -------------------------------------------------

harness::command standin(const std::vector<std::string> &args) {
    harness::command cmd;
    cmd.argv = {harness::spooler_standin_path};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    cmd.timeout = 20;
    return cmd;
}

// The pid of "spooler: started PID" in out, or -1.
pid_t started_pid(const std::string &out) {
    const std::string mark = "spooler: started ";
    std::size_t at = out.find(mark);
    return at == std::string::npos ? -1 : std::atoi(out.c_str() + at + mark.size());
}

// The child outlives the thread that started it and is waited for.
TEST(spooler_standin, reports_the_childs_status_after_the_thread_ended) {
    auto cmd = standin({"--thread-ends-after", "0.1", "sh", "-c", "sleep 0.5; exit 7"});
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    pid_t child = started_pid(res.out);
    EXPECT_EQ(res.out, "spooler: started " + std::to_string(child) +
                           "\n"
                           "spooler: thread ended\n"
                           "spooler: child exited with status 7\n");
    EXPECT_EQ(res.err, "");
}

// The thread is the child's parent: a child that asks for a signal when its
// parent ends gets it when the thread ends, though the process lives on.
TEST(spooler_standin, is_a_parent_whose_thread_ends_before_the_process) {
    auto cmd =
        standin({"--thread-ends-after", "0.3", "setpriv", "--pdeathsig", "TERM", "sleep", "10"});
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    EXPECT_NE(res.out.find("spooler: thread ended\n"
                           "spooler: child killed by signal " +
                           std::to_string(SIGTERM) + "\n"),
              std::string::npos)
        << harness::describe(cmd, res);
}

// With --end-after the process ends while the child runs on; the child,
// which does not watch its parent, is then this test's to end.
TEST(spooler_standin, ends_at_the_moment_asked_and_leaves_the_child) {
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // The child's output goes elsewhere, so that the stand-in's output ends with the stand-in.
    auto cmd = standin({"--end-after", "0.3", "sh", "-c", "exec sleep 10 >/dev/null 2>&1"});
    auto res = harness::run(cmd);
    EXPECT_EQ(res.exit_code, 0) << harness::describe(cmd, res);
    pid_t child = started_pid(res.out);
    ASSERT_GT(child, 0) << res.out;
    EXPECT_EQ(res.out, "spooler: started " + std::to_string(child) +
                           "\n"
                           "spooler: thread ended\n"
                           "spooler: ending with the child running\n");
    // The orphan came to this process, alive.
    EXPECT_EQ(waitpid(child, nullptr, WNOHANG), 0) << "the child ended with the stand-in";
    kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(spooler_standin, refuses_a_missing_command) {
    auto res = harness::run(standin({"--end-after", "1"}));
    EXPECT_EQ(res.exit_code, 2);
    EXPECT_EQ(res.err.rfind("spooler_standin: missing COMMAND\n", 0), 0u) << res.err;
}

} // namespace
