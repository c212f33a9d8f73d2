// The one-line report of a print job: its size, whether it starts with a
// banner page, and the language of the job data after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace job_report {

// How many first bytes of a job the report needs to see at most.
inline constexpr std::size_t head_limit = 4 * 1024 * 1024;

struct banner_scan {
    bool banner = false;
    bool whole = false;         // the page's end is there
    std::size_t data_start = 0; // where the job data begins, after the banner page
};

// Finds the banner page at the start of a job's first bytes.
banner_scan find_banner(std::string_view head);

// The language name of job data, judged from its first 1024 bytes.
std::string_view language(std::string_view data);

// Every language name the report gives, as a list: "A, B and C".
std::string language_names();

// "job N: SIZE bytes, LANGUAGE, banner|no banner", without a newline.
std::string line(int number, std::uint64_t size, std::string_view head);

} // namespace job_report
