// A stand-in for the banner command that prints, in place of big letters, its argument and what
// it was started with: its descriptors, whether any signal is blocked, the signals it ignores and
// what its standard input is.
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    std::string line = std::string(argc > 1 ? argv[1] : "") + ": fds";
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return 1;
    for (dirent *entry; (entry = readdir(dir)) != nullptr;) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && std::atoi(name.c_str()) != dirfd(dir))
            line += " " + name;
    }
    closedir(dir);
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    line += std::string(" blocked ") + (sigisemptyset(&mask) ? "none" : "some");
    std::string ignored;
    for (int sig = 1; sig < SIGRTMIN; ++sig) {
        struct sigaction now {};
        if (sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_IGN)
            ignored += " " + std::to_string(sig);
    }
    line += " ignored" + (ignored.empty() ? std::string(" none") : ignored);
    char input[PATH_MAX] = "";
    const ssize_t n = readlink("/proc/self/fd/0", input, sizeof input - 1);
    line += " input " + std::string(input, n > 0 ? static_cast<std::size_t>(n) : 0) + "\n";
    std::fputs(line.c_str(), stdout);
    return 0;
}
