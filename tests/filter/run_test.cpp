// The filter's run as a function that a program calls: two runs at once in one process, each
// with its own record, print server, banner page and events.
#include "expected_page.h"
#include "run.h"

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "harness.h"

namespace {

// One run of a program that runs several: its record, what it carries, and what it said.
struct one_run {
    std::unique_ptr<run::job> job = std::make_unique<run::job>();
    std::vector<events::kind> kinds;
    std::chrono::steady_clock::time_point began;
    std::chrono::steady_clock::time_point ended;
    run::outcome got{run::ending::usage, 0};
};

void note(void *context, events::kind what, std::string_view) {
    static_cast<one_run *>(context)->kinds.push_back(what);
}

// Every wait is bounded: a run still going after 60 seconds is stopped.
waits::answer before_wait(void *context, int &timeout_ms, pollfd *, int &own_count) {
    own_count = 0;
    const auto &r = *static_cast<const one_run *>(context);
    const long long left = 60'000 - std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - r.began)
                                        .count();
    if (left <= 0)
        return waits::answer::stop;
    if (timeout_ms < 0 || timeout_ms > left)
        timeout_ms = static_cast<int>(left);
    return waits::answer::go_on;
}

waits::answer after_wait(void *, const pollfd *, int) {
    return waits::answer::go_on;
}

// The printer of the first run stops taking data for 6 seconds after 2000 bytes (out of paper),
// which the run reports after 2; the second run's job, to another print server, arrives
// meanwhile, with its own page. (With one state for the whole process, the second run could
// not start until the first ended, or would have taken over its connection.)
TEST(two_runs, at_once_in_one_process_each_deliver_their_own_job) {
    harness::temp_dir bin, work, printers;
    harness::write_file(bin / "banner", "#!/bin/sh\nprintf '#%s %s\\n' \"$#\" \"$1\"\n");
    chmod((bin / "banner").c_str(), 0755);
    const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (bin.path() + ":" + saved_path).c_str(), 1);

    struct side {
        std::string user, request, job_name, data;
        std::vector<std::string> emulator_args;
    };
    const side sides[2] = {
        {"ann",
         "lpa-1",
         "big",
         std::string(300 * 1024, 'a'),
         {"--stall-after", "2000", "--stall-for", "6"}},
        {"bob", "lpb-7", "small", "hello\n", {}},
    };
    std::vector<std::unique_ptr<harness::print_server>> servers;
    one_run runs[2];
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        servers.push_back(std::make_unique<harness::print_server>(harness::test_address(i),
                                                                  sides[i].emulator_args));
        ASSERT_TRUE(servers.back()->ready());
        harness::write_file(work / sides[i].job_name, sides[i].data);
    }
    const run::variant config = {printers.path().c_str(), connection::test_stall, 0, 0, false};
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            const side &s = sides[i];
            one_run &r = runs[i];
            const std::string host = harness::test_address(i);
            std::string user = s.user, request = s.request, job_name = s.job_name;
            char *const jobs[] = {job_name.data(), nullptr};
            const run::description what = {host.c_str(),    "9100",  "no", user.c_str(),
                                           request.c_str(), nullptr, jobs};
            const int input = open((work / s.job_name).c_str(), O_RDONLY | O_CLOEXEC);
            const run::io with = {input, {before_wait, after_wait, &r}, {note, &r}, true};
            r.began = std::chrono::steady_clock::now();
            r.got = run::filter(*r.job, what, config, with);
            r.ended = std::chrono::steady_clock::now();
            close(input);
        });
        // The stalled run first, well into its stall before the second begins.
        if (i == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    for (auto &t : threads)
        t.join();
    setenv("PATH", saved_path.c_str(), 1);

    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(sides[i].request);
        const side &s = sides[i];
        EXPECT_EQ(runs[i].got.how, run::ending::delivered);
        EXPECT_TRUE(runs[i].got.page);
        ASSERT_TRUE(servers[i]->reported(1));
        const expected::masked got = expected::mask_date(servers[i]->received(1));
        EXPECT_EQ(harness::escaped(got.bytes),
                  harness::escaped(expected::page(s.user, s.request, {s.job_name}, false,
                                                  "#1 " + s.user + "\r\n") +
                                   s.data));
        EXPECT_EQ(harness::read_file(printers / s.request.substr(0, 3)), s.request);
    }
    // The stalled run said so, and that its printer took data again; both that their print
    // server took the whole job; and the second was done while the first still waited.
    using events::kind;
    EXPECT_EQ(runs[0].kinds, (std::vector<kind>{kind::stalled, kind::flowing, kind::all_taken}));
    EXPECT_EQ(runs[1].kinds, std::vector<kind>{kind::all_taken});
    EXPECT_LT(runs[1].ended, runs[0].ended - std::chrono::seconds(3));
}

} // namespace
