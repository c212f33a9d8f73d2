// The banner page as the print server must receive it, written out piece by
// piece for the tests to compare with, and the date line's masking.
#pragma once

#include <string>
#include <vector>

namespace expected {

// The page for user, request and job names; big_letters is what the banner
// command printed, already with CR LF line ends.
std::string page(const std::string &user, const std::string &request,
                 const std::vector<std::string> &jobs, bool postscript,
                 const std::string &big_letters);

// The bytes with the 24 date characters after the date label replaced by
// '#', and whether they have the shape of a ctime date ("Thu Jan  1 00:00:00 1970").
struct masked {
    std::string bytes;
    bool date_found = false;
};
masked mask_date(const std::string &bytes);

} // namespace expected
