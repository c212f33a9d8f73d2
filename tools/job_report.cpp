#include "job_report.h"

#include "banner_page.h"
#include "recognize.h"

#include <algorithm>
#include <array>

namespace job_report {

namespace {

// The banner page's fixed texts are the filter's own.
using banner::first_row;
using banner::form_feed;
using banner::ps_page_end;
using banner::ps_preamble;

// The text lines of the banner page, in order; after the date line the page
// ends with a form feed, or after a PostScript preamble with its last line
// (the form feed and the marker), a line end and the end-of-job byte.
constexpr auto text_lines = std::to_array<std::string_view>({
    banner::user_label,
    banner::request_label,
    banner::jobs_label,
    banner::date_label,
});

struct language_row {
    recognize::language code;
    std::string_view name;
};
// In the order the help text names them, unrecognised last.
constexpr auto languages = std::to_array<language_row>({
    {recognize::language::postscript, "PostScript"},
    {recognize::language::pdf, "PDF"},
    {recognize::language::pcl, "PCL"},
    {recognize::language::text, "ASCII text"},
    {recognize::language::embedded, "embedded command language"},
    {recognize::language::unrecognised, "unrecognised"},
});
// One name for every language of recognition.
static_assert(
    languages.size() == recognize::languages.size() &&
        [] {
            for (recognize::language code : recognize::languages) {
                int rows = 0;
                for (const language_row &row : languages)
                    rows += row.code == code ? 1 : 0;
                if (rows != 1)
                    return false;
            }
            return true;
        }(),
    "languages: a row with its name for each language of recognize::languages, once");

} // namespace

banner_scan find_banner(std::string_view head) {
    banner_scan scan;
    bool postscript = head.substr(0, ps_preamble.size()) == ps_preamble &&
                      head.substr(ps_preamble.size(), first_row.size()) == first_row;
    if (!postscript && head.substr(0, first_row.size()) != first_row)
        return scan;
    scan.banner = true;
    std::size_t at = postscript ? ps_preamble.size() + first_row.size() : first_row.size();
    for (std::string_view text : text_lines) {
        at = head.find(text, at);
        if (at == std::string_view::npos)
            break;
        at += text.size();
    }
    const std::string_view page_end = postscript ? ps_page_end : std::string_view(&form_feed, 1);
    if (at != std::string_view::npos)
        at = head.find(page_end, at);
    if (at == std::string_view::npos) {
        // The page was cut short: nothing of the job follows it.
        scan.data_start = head.size();
        return scan;
    }
    scan.whole = true;
    scan.data_start = at + page_end.size();
    return scan;
}

std::string_view language(std::string_view data) {
    recognize::language code = recognize::language::unrecognised;
    if (!data.empty()) {
        char text[recognize::text_size];
        int length = static_cast<int>(std::min<std::size_t>(data.size(), recognize::text_size));
        recognize::make_uppercase(data.data(), length, text);
        code = recognize::recognize(text);
    }
    for (const auto &row : languages)
        if (row.code == code)
            return row.name;
    return "unrecognised";
}

std::string language_names() {
    std::string out;
    for (std::size_t i = 0; i < languages.size(); ++i) {
        if (i > 0)
            out += i + 1 == languages.size() ? " and " : ", ";
        out += languages[i].name;
    }
    return out;
}

std::string line(int number, std::uint64_t size, std::string_view head) {
    banner_scan scan = find_banner(head);
    std::string out = "job " + std::to_string(number) + ": " + std::to_string(size) + " bytes, ";
    out += language(head.substr(scan.data_start));
    out += scan.banner ? ", banner" : ", no banner";
    return out;
}

} // namespace job_report
