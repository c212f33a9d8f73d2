// bench_soak_check: the judge of bench/soak. It reads what the soak
// submitted, the final state of every job, the scheduler's error log
// (LogLevel debug, LogTimeFormat usecs) and what the emulators in fault mode
// stored and reported, and checks job by job:
//
//   - a job the scheduler calls completed has an attempt (one run of the
//     backend, with the runs for the job's later files, if the scheduler
//     starts one for each) whose connections carried every copy of every
//     file whole, after the banner page naming its request when banners are
//     on; otherwise it is a false completion. A connection that the print
//     server held unread and dropped (fault hold-unread) carried nothing,
//     whatever its TCP acknowledged: such a job completed on it is a false
//     completion, and its report names the connection;
//   - a job that did not complete, and that the soak did not cancel, has an
//     ERROR line for the administrator: in its job-printer-state-message or
//     in the error log; otherwise it is a silent loss;
//   - no job is pending, held or processing at the end (stuck);
//   - every job connection falls within a run of the backend on its print
//     server (a stray connection is one that a filter made after its
//     backend had ended).
//
// Whole copies beyond those asked for are counted as duplicates, and the
// submissions that lp refused (--refused) as refused: figures, not failures.
// Writes the table of faults, the jobs' waits in their queues (from
// "Queued on" to the start of their first backend run) and the summary line
// on standard output, the faults it finds before them; exit status 1 when
// any check fails, 2 for bad input.
//
// It holds one job's files and connections at a time and reads the error
// log line by line, so that its memory does not grow with the soak's
// length (a soak of 20,000 jobs writes about 600 MB of log and 14 GB of
// files).
//
// Input:
//   bench_soak_check --manifest FILE --states FILE --error-log FILE
//                    --emulator HOST:PORT DIR LOG [--emulator ...] --seconds T
//                    [--refused N]
// manifest: one line a job, tab-separated: id, destination, nobanner (0/1),
//   copies, cancelled by the soak (0/1), then the job's files;
// states: one line a job, tab-separated: id, job-state keyword,
//   job-printer-state-message.
#include "job_report.h"

#include "banner_page.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct job {
    int id = 0;
    std::string destination;
    bool nobanner = false;
    int copies = 1;
    bool cancelled = false;
    std::vector<std::string> files; // paths
    std::string state = "unknown";
    std::string message;
    std::vector<std::string> errors; // its ERROR lines in the error log
    double queued = -1;              // when the scheduler queued it
};

struct connection {
    std::string address;
    int number = 0;
    double accepted = 0;
    std::string fault; // kind
    bool hit = false;
    std::string path; // what the emulator stored, read when its job is judged
    bool used = false;
};

struct run {
    int job = 0;
    long pid = 0;
    double start = 0, end = 1e300;
    std::string address;
    std::string printer;
    bool banner = true; // the device URI does not say banner=no
    int file_index = 1; // the job file the run starts with
    std::vector<connection *> conns;
};

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::vector<std::string> split(const std::string &line, char sep) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        std::size_t at = line.find(sep, start);
        out.push_back(line.substr(start, at - start));
        if (at == std::string::npos)
            return out;
        start = at + 1;
    }
}

// "[21/Dec/2026:05:40:38.875671 +0000]" at the start of an error-log line, in seconds since 1970.
bool log_time(const std::string &line, double &t) {
    std::size_t open = line.find('[');
    if (open == std::string::npos)
        return false;
    int day, year, hour, minute, second;
    char month[4] = "";
    double fraction = 0;
    int zone = 0;
    char micro[16] = "";
    if (std::sscanf(line.c_str() + open, "[%d/%3s/%d:%d:%d:%d.%15[0-9] %d]", &day, month, &year,
                    &hour, &minute, &second, micro, &zone) != 8)
        return false;
    fraction = std::atof(("0." + std::string(micro)).c_str());
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (std::strcmp(month, months[i]) == 0)
            mon = i;
    if (mon < 0)
        return false;
    std::tm tm{};
    tm.tm_mday = day;
    tm.tm_mon = mon;
    tm.tm_year = year - 1900;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    int sign = zone < 0 ? -1 : 1;
    int z = zone * sign;
    long offset = sign * ((z / 100) * 3600L + (z % 100) * 60L);
    t = static_cast<double>(timegm(&tm) - offset) + fraction;
    return true;
}

// The job id of "[Job N] " in line, or 0.
int job_of(const std::string &line, std::size_t &rest) {
    std::size_t at = line.find("] [Job ");
    if (at == std::string::npos)
        return 0;
    at += 7;
    int id = std::atoi(line.c_str() + at);
    std::size_t close = line.find("] ", at);
    if (close == std::string::npos)
        return 0;
    rest = close + 2;
    return id;
}

// The scheduler's own error lines about a job, which tell the administrator
// nothing of why the job failed.
bool scheduler_text(const std::string &text) {
    static const char *own[] = {"Job aborted",      "Job stopped",     "Stopping job",
                                "Backend returned", "Printer stopped", "Job held"};
    for (const char *prefix : own)
        if (text.rfind(prefix, 0) == 0)
            return true;
    return false;
}

// Splits stream into whole copies of files, from its start; the count of
// each file's whole copies, and whether the stream was nothing else. Every
// split is tried, not only the first that fits: a file may begin with
// another whole file ("\x02\x01" and "\x02\x01so" ahead of "soak..."), so
// that a greedy split stops where a longer one goes on. The counts are
// those of a split that reaches farthest.
bool tokenize(const std::string &stream, const std::vector<std::string> &files,
              std::vector<int> &counts) {
    counts.assign(files.size(), 0);
    // Each reachable position: the position before it and the file that led there.
    std::map<std::size_t, std::pair<std::size_t, std::size_t>> reached{{0, {0, files.size()}}};
    std::size_t farthest = 0;
    for (auto at = reached.begin(); at != reached.end(); ++at) {
        farthest = at->first;
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string &f = files[i];
            if (!f.empty() && stream.compare(at->first, f.size(), f) == 0)
                reached.emplace(at->first + f.size(), std::make_pair(at->first, i));
        }
    }
    for (std::size_t at = farthest; at != 0;) {
        const auto &[before, file] = reached[at];
        ++counts[file];
        at = before;
    }
    return farthest == stream.size();
}

// Whether data starts with a whole banner page naming request; sets data_start.
bool whole_banner(const std::string &data, const std::string &request, std::size_t &data_start) {
    job_report::banner_scan scan = job_report::find_banner(data);
    data_start = scan.data_start;
    if (!scan.banner || !scan.whole)
        return false;
    // A PostScript page splits a line longer than it holds, a long request id's among them.
    const std::string text = std::string(banner::request_label) + request;
    std::string split;
    for (std::size_t at = 0; at < text.size(); at += banner::ps_columns)
        split += text.substr(at, banner::ps_columns) + "\r\n";
    const std::string page = data.substr(0, scan.data_start);
    return page.find(text + "\r\n") != std::string::npos || page.find(split) != std::string::npos;
}

} // namespace

int main(int argc, char **argv) {
    std::string manifest_path, states_path, log_path;
    struct emulator {
        std::string address, dir, log;
    };
    std::vector<emulator> emulators;
    double seconds = 0;
    int refused = 0;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--manifest" && i + 1 < argc)
            manifest_path = argv[++i];
        else if (a == "--states" && i + 1 < argc)
            states_path = argv[++i];
        else if (a == "--error-log" && i + 1 < argc)
            log_path = argv[++i];
        else if (a == "--seconds" && i + 1 < argc)
            seconds = std::atof(argv[++i]);
        else if (a == "--refused" && i + 1 < argc)
            refused = std::atoi(argv[++i]);
        else if (a == "--emulator" && i + 3 < argc) {
            emulators.push_back({argv[i + 1], argv[i + 2], argv[i + 3]});
            i += 3;
        } else {
            std::fprintf(stderr, "bench_soak_check: bad argument %s\n", a.c_str());
            return 2;
        }
    }

    std::map<int, job> jobs;
    {
        std::istringstream in(read_all(manifest_path));
        for (std::string line; std::getline(in, line);) {
            auto f = split(line, '\t');
            if (f.size() < 6)
                continue;
            job j;
            j.id = std::atoi(f[0].c_str());
            j.destination = f[1];
            j.nobanner = f[2] == "1";
            j.copies = std::atoi(f[3].c_str());
            j.cancelled = f[4] == "1";
            for (std::size_t k = 5; k < f.size(); ++k)
                j.files.push_back(f[k]);
            jobs[j.id] = std::move(j);
        }
    }
    {
        std::istringstream in(read_all(states_path));
        for (std::string line; std::getline(in, line);) {
            auto f = split(line, '\t');
            auto it = jobs.find(std::atoi(f[0].c_str()));
            if (it == jobs.end() || f.size() < 2)
                continue;
            it->second.state = f[1];
            it->second.message = f.size() > 2 ? f[2] : "";
        }
    }

    // The backend's runs, from the error log.
    std::vector<run> runs;
    {
        std::map<int, std::string> uri, printer;
        std::map<int, int> file_index;
        // When the scheduler began to set up the job's next run: a backend
        // may connect before the scheduler logs that it started it.
        std::map<int, double> setting_up;
        std::map<long, std::size_t> open_runs; // pid -> runs index
        std::ifstream in(log_path, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "bench_soak_check: cannot read %s\n", log_path.c_str());
            return 2;
        }
        for (std::string line; std::getline(in, line);) {
            std::size_t rest = 0;
            int id = job_of(line, rest);
            if (id == 0)
                continue;
            double t = 0;
            if (!log_time(line, t))
                continue;
            std::string text = line.substr(rest);
            if (line.rfind("E ", 0) == 0 && jobs.count(id))
                jobs[id].errors.push_back(text);
            if (text.rfind("Queued on ", 0) == 0 && jobs.count(id)) {
                jobs[id].queued = t;
            } else if (text.rfind("envp[", 0) == 0) {
                std::size_t eq = text.find("=\"");
                std::string value = eq == std::string::npos ? "" : text.substr(eq + 2);
                if (!value.empty() && value.back() == '"')
                    value.pop_back();
                if (value.rfind("DEVICE_URI=", 0) == 0)
                    uri[id] = value.substr(11);
                else if (value.rfind("PRINTER=", 0) == 0)
                    printer[id] = value.substr(8);
            } else if (text.rfind("argv[0]=", 0) == 0) {
                setting_up.emplace(id, t);
            } else if (text.rfind("argv[6]=\"", 0) == 0) {
                std::size_t dash = text.rfind('-');
                file_index[id] = dash == std::string::npos ? 1 : std::atoi(text.c_str() + dash + 1);
            } else if (text.rfind("Started backend ", 0) == 0) {
                run r;
                r.job = id;
                r.start = setting_up.count(id) ? setting_up[id] : t;
                setting_up.erase(id);
                std::size_t pid_at = text.rfind("(PID ");
                r.pid = pid_at == std::string::npos ? 0 : std::atol(text.c_str() + pid_at + 5);
                const std::string &u = uri[id];
                // vorprint://HOST:PORT...: a print server has several ports, each an
                // emulator of its own.
                std::size_t host = u.find("://");
                if (host != std::string::npos) {
                    host += 3;
                    std::size_t end = u.find_first_of("/?", host);
                    r.address = u.substr(host, end - host);
                }
                r.banner = u.find("banner=no") == std::string::npos;
                r.printer = printer[id];
                r.file_index = file_index.count(id) ? file_index[id] : 1;
                open_runs[r.pid] = runs.size();
                runs.push_back(r);
            } else if (text.rfind("PID ", 0) == 0) {
                long pid = std::atol(text.c_str() + 4);
                auto it = open_runs.find(pid);
                if (it != open_runs.end() && runs[it->second].job == id &&
                    text.find("backend") != std::string::npos) {
                    runs[it->second].end = t;
                    open_runs.erase(it);
                    setting_up.erase(id);
                }
            }
        }
    }

    // The connections, from the emulators.
    std::vector<connection> conns;
    std::map<std::string, int> drawn, hit;
    for (const auto &e : emulators) {
        std::istringstream in(read_all(e.log));
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("job ", 0) != 0)
                continue;
            connection c;
            c.address = e.address;
            c.number = std::atoi(line.c_str() + 4);
            std::size_t f = line.find("; fault ");
            std::size_t a = line.find("; accepted ");
            if (f == std::string::npos || a == std::string::npos)
                continue;
            std::string fault = line.substr(f + 8, a - f - 8);
            c.fault = fault.substr(0, fault.find_first_of(" ,"));
            c.hit = fault.size() >= 5 && fault.compare(fault.size() - 5, 5, ", hit") == 0;
            c.accepted = std::atof(line.c_str() + a + 11);
            c.path = e.dir + "/job-" + std::to_string(c.number);
            ++drawn[c.fault];
            if (c.hit)
                ++hit[c.fault];
            conns.push_back(std::move(c));
        }
    }
    // Each connection goes to the earliest run on its print server that
    // spans the moment it was accepted: the runs of an address sorted by
    // their start, with the latest end so far beside each, are searched in
    // log time rather than one by one.
    struct address_runs {
        std::vector<std::size_t> order; // runs indices, by start
        std::vector<double> latest_end; // the latest end of order[0..i]
    };
    std::map<std::string, address_runs> by_address;
    for (std::size_t i = 0; i < runs.size(); ++i)
        by_address[runs[i].address].order.push_back(i);
    for (auto &[address, list] : by_address) {
        std::stable_sort(list.order.begin(), list.order.end(), [&](std::size_t a, std::size_t b) {
            return runs[a].start < runs[b].start;
        });
        double latest = -1e300;
        for (std::size_t i : list.order)
            list.latest_end.push_back(latest = std::max(latest, runs[i].end));
    }
    int strays = 0;
    for (auto &c : conns) {
        auto it = by_address.find(c.address);
        if (it != by_address.end()) {
            const address_runs &list = it->second;
            // The first run whose end is at or after the moment...
            std::size_t k = static_cast<std::size_t>(
                std::lower_bound(list.latest_end.begin(), list.latest_end.end(), c.accepted) -
                list.latest_end.begin());
            // ... that had started by then.
            if (k < list.order.size() && runs[list.order[k]].start <= c.accepted) {
                runs[list.order[k]].conns.push_back(&c);
                c.used = true;
            }
        }
        if (!c.used) {
            ++strays;
            std::printf("stray connection: %s job-%d (%zu bytes, fault %s), accepted at %.6f "
                        "outside every run of the backend there\n",
                        c.address.c_str(), c.number, read_all(c.path).size(), c.fault.c_str(),
                        c.accepted);
        }
    }
    std::map<int, std::vector<const run *>> runs_of;
    for (const auto &r : runs)
        runs_of[r.job].push_back(&r);
    std::vector<std::pair<double, int>> waits; // queued to first run, job

    int completed = 0, aborted = 0, cancelled = 0, false_completions = 0, silent_losses = 0,
        stuck = 0, duplicates = 0, unexpected_cancel = 0;
    for (auto &[id, j] : jobs) {
        // The job's files and connections, for as long as it is judged.
        std::vector<std::string> files;
        for (const std::string &path : j.files)
            files.push_back(read_all(path));
        std::map<const connection *, std::string> data;
        // The job's attempts: a run that starts with its first file opens one.
        std::vector<std::vector<const run *>> attempts;
        for (const run *r : runs_of[id]) {
            if (r->file_index <= 1 || attempts.empty())
                attempts.emplace_back();
            attempts.back().push_back(r);
            for (const connection *c : r->conns)
                data[c] = read_all(c->path);
        }
        if (!attempts.empty() && j.queued >= 0)
            waits.emplace_back(attempts.front().front()->start - j.queued, id);
        bool delivered = false;
        int whole_copies = 0;
        // The job's connections that the print server dropped unread.
        std::string dropped_unread;
        std::string why = attempts.empty() ? "the backend never ran" : "";
        for (const auto &attempt : attempts) {
            std::vector<const connection *> list;
            for (const run *r : attempt)
                list.insert(list.end(), r->conns.begin(), r->conns.end());
            std::sort(list.begin(), list.end(), [](const connection *a, const connection *b) {
                return a->accepted < b->accepted;
            });
            for (const connection *c : list)
                if (c->fault == "hold-unread" && c->hit)
                    dropped_unread += " " + c->address + " job-" + std::to_string(c->number);
            const run &first = *attempt.front();
            // The page shows the queue as it is named (its last-request file has the escaped
            // form).
            const std::string request = first.printer + "-" + std::to_string(id);
            const bool banner_on = first.banner && !j.nobanner;
            std::string stream;
            bool banner_ok = !banner_on;
            // The page goes ahead of the first copy: on the first connection that carried
            // anything (a connection the print server refused at once carried nothing, and the
            // backend connected again).
            bool first_bytes = true;
            for (std::size_t k = 0; k < list.size(); ++k) {
                const std::string &bytes = data[list[k]];
                std::size_t start = 0;
                bool has = whole_banner(bytes, request, start);
                if (first_bytes && has)
                    banner_ok = true;
                first_bytes = first_bytes && bytes.empty();
                stream += bytes.substr(job_report::find_banner(bytes).banner ? start : 0);
            }
            std::vector<int> counts;
            bool exact = tokenize(stream, files, counts);
            // The whole copies of this attempt, up to where it broke off.
            int wholes = 0;
            for (int n : counts)
                wholes += n;
            whole_copies += wholes;
            // Files of the same bytes (two PCL resets, say) cannot be told apart in the
            // stream: they are counted together.
            bool all = exact;
            for (std::size_t a = 0; a < files.size(); ++a) {
                int pooled = 0, alike = 0;
                for (std::size_t b = 0; b < files.size(); ++b)
                    if (files[b] == files[a]) {
                        pooled += counts[b];
                        ++alike;
                    }
                all = all && pooled == j.copies * alike;
            }
            if (all && banner_ok) {
                delivered = true;
            } else if (all) {
                why = "an attempt carried every copy, but without the banner page naming " +
                      request + " ahead of the first";
            } else if (why.empty() || why.rfind("an attempt", 0) != 0) {
                why = "no attempt carried every copy whole (last: " + std::to_string(list.size()) +
                      " connection(s), " + std::to_string(stream.size()) +
                      " bytes after the banner)";
            }
        }
        const int needed = j.copies * static_cast<int>(j.files.size());
        if (j.state == "completed") {
            ++completed;
            if (!delivered) {
                ++false_completions;
                if (!dropped_unread.empty())
                    why += "; dropped unread by the print server:" + dropped_unread;
                std::printf("false completion: job %d (%s, %zu file(s), %d copies): %s\n", id,
                            j.destination.c_str(), j.files.size(), j.copies, why.c_str());
            }
            duplicates += std::max(0, whole_copies - needed);
        } else if (j.state == "canceled") {
            if (j.cancelled) {
                ++cancelled;
            } else {
                ++unexpected_cancel;
                std::printf("job %d was canceled, not by the soak\n", id);
            }
        } else if (j.state == "aborted") {
            ++aborted;
        } else {
            ++stuck;
            std::printf("stuck: job %d (%s) is %s at the end: %s\n", id, j.destination.c_str(),
                        j.state.c_str(), j.message.c_str());
        }
        if (j.state == "aborted" || (j.state == "canceled" && !j.cancelled)) {
            bool told = j.message.find("ERROR") != std::string::npos ||
                        j.message.find("rror") != std::string::npos;
            for (const auto &e : j.errors)
                told = told || !scheduler_text(e);
            if (!told) {
                ++silent_losses;
                std::printf("silent loss: job %d (%s) is %s with no ERROR line (message \"%s\")\n",
                            id, j.destination.c_str(), j.state.c_str(), j.message.c_str());
            }
        }
    }

    int faults = 0;
    for (const auto &[kind, n] : hit)
        if (kind != "none")
            faults += n;
    std::printf("\n| fault | connections | acted | missed |\n|---|---:|---:|---:|\n");
    for (const auto &[kind, n] : drawn)
        std::printf("| %s | %d | %d | %d |\n", kind.c_str(), n, kind == "none" ? 0 : hit[kind],
                    kind == "none" ? 0 : n - hit[kind]);
    std::printf("\n");
    if (!waits.empty()) {
        std::sort(waits.begin(), waits.end());
        auto at = [&](double share) {
            return waits[std::min(waits.size() - 1, static_cast<std::size_t>(share * waits.size()))]
                .first;
        };
        std::printf("wait in the queue (queued to the first backend run): median %.1f s, 99th "
                    "percentile %.1f s, longest %.1f s (job %d)\n",
                    at(0.5), at(0.99), waits.back().first, waits.back().second);
    }
    if (strays)
        std::printf("%d stray connection(s)\n", strays);
    std::printf("soak: %zu jobs, %d refused, %d faults, %d completed, %d aborted, %d cancelled, "
                "%d false completions, %d silent losses, %d stuck, %d duplicates, %.0f s\n",
                jobs.size() + static_cast<std::size_t>(refused), refused, faults, completed,
                aborted, cancelled, false_completions, silent_losses, stuck, duplicates, seconds);
    return false_completions || silent_losses || stuck || strays || unexpected_cancel ? 1 : 0;
}
