// The CUPS backend `vorprint`: run by CUPS as "vorprint job-id user title
// copies options [file]" with the queue's device URI in DEVICE_URI, it runs
// the filter's core in its own process once per copy and turns the core's
// events into CUPS's message lines; run without arguments, it prints its
// discovery line.
#include "backend.h"
#include "device.h"
#include "fdio.h"
#include "last_request.h"
#include "report.h"
#include "variant.h"

#include <cups/backend.h>
#include <cups/sidechannel.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string_view>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view discovery =
    "network vorprint \"Unknown\" \"Network print server (vorprint)\"\n";
constexpr std::string_view usage = "Usage: vorprint job-id user title copies options [file]\n";
// A job sent to a class whose member does not answer waits this long
// before it goes back to the class, as CUPS's network backends do, so that
// it does not hop between members too fast.
constexpr int class_pause_seconds = 5;

// What the backend takes from CUPS for its copies: the device URI, the port as the filter's
// text, the request id that names the last-request file and the one the page shows (the queue
// as it is named), the banner suppression, the copies and the job file (none: standard input).
struct cups_job {
    device::uri dev;
    char port_text[8];
    char request[512];
    char request_shown[512];
    const char *suppress;
    int copies;
    fdio::unique_fd file;
};
cups_job job;
// The filter's run, once per copy: large (its input buffer and the banner command's argument),
// so not on the stack.
run::job filter_job;

// The number of the job's file that this run sends, from 1, when the job file is one of cupsd's
// spool files, "dNNNNN-FFF" with the file's number FFF; 0 for any other name. cupsd gives the
// backend the job's file so only for a raw job of one file and one copy; a job of several files
// or copies, or one that filters convert, comes on standard input, in one run for all of its
// files (on a queue whose PPD asks for one file at a time, one run a file).
int file_number(const char *path) {
    const char *base = std::strrchr(path, '/');
    base = base != nullptr ? base + 1 : path;
    if (*base++ != 'd')
        return 0;
    const char *digits = base;
    while (*base >= '0' && *base <= '9')
        ++base;
    if (base == digits || *base++ != '-')
        return 0;
    int number = 0;
    digits = base;
    for (; *base >= '0' && *base <= '9' && number < 100000; ++base)
        number = number * 10 + (*base - '0');
    return *base == '\0' && base != digits ? number : 0;
}

// The job's first file, as cupsd names it: the request begins (again). A record that names it
// was left by an attempt of the job that arrived and was run again all the same (the scheduler
// stopped before it took the backend's end, say), or whose later file was lost: the run again
// of the job gets its banner page, and is never taken for a later file of a request that has
// had it. True when it said that it could not.
bool forget_request(const char *request) {
    char printer[last_request::printer_name_max + 1];
    if (!last_request::printer_name(request, printer, sizeof printer))
        return false;
    const char *dir = variant::built().printers_dir;
    if (last_request::forget(dir, printer, request))
        return false;
    report::line("WARNING: ", "", "cannot remove the record of request %s in %s/%s: %s", request,
                 dir, printer, std::strerror(errno));
    return true;
}

// Ends the backend by SIGTERM, as CUPS expects of a cancelled job.
[[noreturn]] void end_by_sigterm() {
    signal(SIGTERM, SIG_DFL);
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
    raise(SIGTERM);
    _exit(128 + SIGTERM);
}

bool is_socket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

// Waits class_pause_seconds, or until SIGTERM.
void class_pause(const backend::watch &w) {
    const long long end = fdio::now_ms() + class_pause_seconds * 1000LL;
    for (long long left; (left = end - fdio::now_ms()) > 0;) {
        pollfd term = {w.signal_fd, POLLIN, 0};
        poll(&term, 1, static_cast<int>(left));
        if (backend::cancel_seen(w))
            end_by_sigterm();
    }
}

// SIGTERM (a cancel) stays blocked and arrives as a descriptor that the backend's waits watch
// (the banner command gets it unblocked); a side channel whose other end has gone fails a write
// instead of ending the backend. False, with its line, when the cancel cannot be watched.
bool watch_for_cancel(fdio::unique_fd &term_fd) {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    signal(SIGPIPE, SIG_IGN);
    term_fd.reset(signalfd(-1, &term, SFD_NONBLOCK | SFD_CLOEXEC));
    if (!term_fd.valid()) {
        report::line("ERROR: ", "", "cannot watch for a cancel: %s", std::strerror(errno));
        return false;
    }
    return true;
}

// The device URI, from DEVICE_URI (older versions of CUPS give it as argv[0]), with a WARNING for
// each option that is not known; the exit code.
int take_device_uri(const char *argv0, cups_job &j) {
    const char *uri = getenv("DEVICE_URI");
    if (uri == nullptr && std::strchr(argv0, ':') != nullptr)
        uri = argv0;
    char error[1024];
    if (device::parse_uri(uri, j.dev, error, sizeof error) != CUPS_BACKEND_OK) {
        report::line("ERROR: ", "", "%s", error);
        return CUPS_BACKEND_STOP;
    }
    for (std::size_t i = 0; i < j.dev.unknown_count; ++i)
        report::line("WARNING: ", "", "the device URI's option \"%s\" is not known and is ignored",
                     j.dev.unknown[i]);
    std::snprintf(j.port_text, sizeof j.port_text, "%d", j.dev.port);
    return CUPS_BACKEND_OK;
}

// The job of CUPS's arguments (job-id user title copies options [file]) and PRINTER: its copies,
// banner suppression, request ids and job file; the exit code.
int take_job(int argc, char **argv, cups_job &j) {
    j.copies = device::parse_copies(argv[4]);
    if (j.copies == 0) {
        report::line("ERROR: ", "", "bad number of copies \"%s\"", argv[4]);
        return CUPS_BACKEND_FAILED;
    }
    j.suppress = !j.dev.banner || device::options_say_nobanner(argv[5]) ? "yes" : "no";
    const char *queue = getenv("PRINTER");
    if (queue == nullptr || *queue == '\0')
        queue = "vorprint";
    if (!device::request_id(queue, argv[1], j.request, sizeof j.request)) {
        report::line("ERROR: ", "", "the queue name is too long");
        return CUPS_BACKEND_STOP;
    }
    std::snprintf(j.request_shown, sizeof j.request_shown, "%s-%s", queue, argv[1]);
    if (argc == 7) {
        j.file.reset(open(argv[6], O_RDONLY | O_CLOEXEC));
        struct stat st;
        if (!j.file.valid() || fstat(j.file.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
            report::line("ERROR: ", "", "cannot read the job file \"%s\"", argv[6]);
            return CUPS_BACKEND_FAILED;
        }
    } else {
        // From standard input the job can be sent only once; the filters
        // before the backend have made the copies already.
        j.copies = 1;
    }
    return CUPS_BACKEND_OK;
}

// Sends each copy through its own run of the filter's core, the banner page ahead of the first,
// and records the request once the last has arrived, so that an attempt ended before, by
// SIGKILL too, leaves the job's run again its banner page; the exit code.
int send_copies(char **argv, cups_job &j, backend::watch &w) {
    const run::variant config = variant::built();
    // The job's title is the page's one job name.
    char *const jobs[] = {argv[3], nullptr};
    run::description what = {j.dev.host, j.port_text,     j.suppress, argv[2],
                             j.request,  j.request_shown, jobs};
    // The filter's core reads the job from the job file, or from standard input.
    const int job_fd = j.file.valid() ? j.file.get() : 0;
    bool page = false;
    for (int copy = 1; copy <= j.copies; ++copy) {
        report::line("INFO: ", "", "Sending copy %d of %d to %s:%d", copy, j.copies, j.dev.host,
                     j.dev.port);
        if (j.file.valid() && lseek(j.file.get(), 0, SEEK_SET) != 0) {
            report::line("ERROR: ", "", "cannot read the job file \"%s\"", argv[6]);
            return CUPS_BACKEND_FAILED;
        }
        const backend::outcome got =
            backend::run_copy(filter_job, what, job_fd, config, w, j.dev, {copy, j.copies});
        if (got.cancelled)
            end_by_sigterm();
        if (got.to_class)
            class_pause(w);
        if (got.code != CUPS_BACKEND_OK)
            return got.code;
        // What CUPS's socket backend records for a job file: one page a
        // copy. A job on standard input has been counted by the filters
        // before the backend.
        if (j.file.valid())
            report::line("PAGE: ", "", "1 1");
        page = page || got.page;
        what.suppress = "yes";
    }
    if (page) {
        what.suppress = j.suppress;
        backend::record(filter_job, what, config);
    }
    return CUPS_BACKEND_OK;
}

// The backend's run; its exit code.
int backend_main(int argc, char **argv) {
    // No pipe or job file may land on a closed standard descriptor.
    fdio::open_standard_descriptors();
    if (argc == 1) {
        fdio::write_all(1, discovery.data(), discovery.size());
        return CUPS_BACKEND_OK;
    }
    if (argc != 6 && argc != 7) {
        fdio::write_all(2, usage.data(), usage.size());
        return CUPS_BACKEND_FAILED;
    }
    fdio::unique_fd term_fd;
    if (!watch_for_cancel(term_fd))
        return CUPS_BACKEND_FAILED;
    int code = take_device_uri(argv[0], job);
    if (code == CUPS_BACKEND_OK)
        code = take_job(argc, argv, job);
    if (code != CUPS_BACKEND_OK)
        return code;
    backend::watch w = {term_fd.get(), is_socket(CUPS_SC_FD) ? CUPS_SC_FD : -1, job.dev.contimeout,
                        getenv("CLASS"), job.dev.unknown_count > 0};
    // The job's first file begins the request (again).
    if (std::strcmp(job.suppress, "no") == 0 && argc == 7 && file_number(argv[6]) == 1)
        w.warned = forget_request(job.request) || w.warned;
    return send_copies(argv, job, w);
}

} // namespace

// The backend ends through _exit, as it writes through no buffer that an exit
// would flush: the exit handlers of the libraries it has loaded have nothing
// to do for it.
int main(int argc, char **argv) {
    _exit(backend_main(argc, argv));
}
