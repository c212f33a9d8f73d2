// bench_envprobe: a CUPS backend that records the environment the scheduler
// gives its backends, so that bench/run can give the backends it runs
// directly the same one.
//
// Without arguments it prints its discovery line. Run as a backend (JOB
// USER TITLE COPIES OPTIONS [FILE]) with the device URI envprobe:DIR it
// writes, in the directory DIR, its environment to
// vorbench-environ.JOB and its command line to vorbench-argv.JOB, each
// string ended by a NUL, and its umask to vorbench-umask.JOB (octal, one
// line); then it reads its job to the end and exits with status 0.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

namespace {

// Writes the strings of list, each followed by end, to DIR/vorbench-WHAT.JOB.
bool write_list(const char *dir, const char *what, const char *job, char **list, char end) {
    char path[4096];
    std::snprintf(path, sizeof path, "%s/vorbench-%s.%s", dir, what, job);
    FILE *out = std::fopen(path, "we");
    if (out == nullptr) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", path);
        return false;
    }
    for (char **item = list; *item != nullptr; ++item) {
        std::fwrite(*item, 1, std::strlen(*item), out);
        std::fputc(end, out);
    }
    if (std::fclose(out) != 0) {
        std::fprintf(stderr, "ERROR: cannot write %s\n", path);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 1) {
        std::printf("network envprobe \"Unknown\" \"the bench's environment probe\"\n");
        return 0;
    }
    constexpr char scheme[] = "envprobe:";
    const char *uri = std::getenv("DEVICE_URI");
    if ((argc != 6 && argc != 7) || uri == nullptr ||
        std::strncmp(uri, scheme, sizeof scheme - 1) != 0) {
        std::fprintf(stderr, "ERROR: usage: envprobe job-id user title copies options [file], "
                             "with DEVICE_URI=envprobe:DIR\n");
        return 1;
    }
    const char *dir = uri + sizeof scheme - 1;
    const mode_t mask = umask(0);
    umask(mask);
    char umask_text[16];
    std::snprintf(umask_text, sizeof umask_text, "%04o", unsigned(mask));
    const char *umask_list[] = {umask_text, nullptr};
    if (!write_list(dir, "environ", argv[1], environ, '\0') ||
        !write_list(dir, "argv", argv[1], argv, '\0') ||
        !write_list(dir, "umask", argv[1], const_cast<char **>(umask_list), '\n'))
        return 1;
    const int job = argc == 7 ? open(argv[6], O_RDONLY | O_CLOEXEC) : 0;
    char block[4096];
    while (job >= 0 && read(job, block, sizeof block) > 0) {
    }
    return 0;
}
