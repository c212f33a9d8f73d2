// What a PostScript printer makes of a stream: Ghostscript, given the stream
// on its standard input as a printer's channel gives it, counts the pages it
// inks (its bbox device) and finds the text on each (its txtwrite device).
#pragma once

#include "harness.h"

#include <string>
#include <vector>

namespace printout {

struct pages {
    harness::result run;            // the txtwrite run: an error shows here
    int inked = -1;                 // the pages the bbox device counted
    std::vector<std::string> texts; // the text of each page, blanks and line ends left out
    std::string transcript;         // both runs, for failure messages
};

// Whether Ghostscript (gs) is on the command search path; the first answer holds for the whole
// run, in which print finds it where it was then.
bool ghostscript_installed();

// The stream printed by Ghostscript on A4 sheets, with the options given
// (-dJOBSERVER, say) besides -dBATCH -dNOPAUSE -dSAFER.
pages print(const std::string &stream, const std::vector<std::string> &options = {});

// The text without its blanks and line ends, as pages.texts holds it.
std::string squeezed(const std::string &text);

// A PDF file of one A4 page that shows text (ASCII without parentheses or backslashes) in
// Helvetica, as desktop programs send a job: "%PDF-1.4" first, its cross-reference table right.
std::string one_page_pdf(const std::string &text);

} // namespace printout
