/*
 * Prints a stream with Ghostscript twice and gathers what came of it. The bbox run is read for its
 * per-page report lines, the txtwrite run for one text file per page in a temporary directory.
 * Both command lines start with the path looked up once, so a caller asks ghostscript_installed
 * before print: without Ghostscript the program name would be empty.
 */
#include "printout.h"

#include <cstdio>
#include <sstream>

namespace printout {

namespace {

// Ghostscript's path as the command search path had it when first asked; empty when it was not
// there.
const std::string &ghostscript() {
    static const std::string found = [] {
        harness::command cmd;
        cmd.argv = {"sh", "-c", "command -v gs"};
        const harness::result res = harness::run(cmd);
        // The shell ends the path with a newline, which is cut off: "/usr/bin/gs\n", 12
        // characters, gives 11. A lone newline counts as not found.
        return res.exit_code == 0 && res.out.size() > 1 ? res.out.substr(0, res.out.size() - 1)
                                                        : std::string();
    }();
    return found;
}

std::vector<std::string> ghostscript_command(const std::vector<std::string> &options,
                                             const std::string &device) {
    std::vector<std::string> argv = {
        ghostscript(),    "-q",           "-dBATCH",           "-dNOPAUSE", "-dSAFER",
        "-sPAPERSIZE=a4", "-dFIXEDMEDIA", "-sDEVICE=" + device};
    // Ghostscript takes its arguments in order, so the options stand before the "-" that print
    // appends to have standard input read.
    argv.insert(argv.end(), options.begin(), options.end());
    return argv;
}

} // namespace

bool ghostscript_installed() {
    return !ghostscript().empty();
}

std::string squeezed(const std::string &text) {
    std::string out;
    for (const char c : text)
        if (c != ' ' && c != '\n' && c != '\r')
            out += c;
    return out;
}

std::string one_page_pdf(const std::string &text) {
    const std::string content = "BT /F1 24 Tf 72 700 Td (" + text + ") Tj ET";
    // The position in this array fixes the object number, from 1, and references such as "4 0 R"
    // count on it.
    const std::string objects[] = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents 4 0 R "
        "/Resources << /Font << /F1 5 0 R >> >> >>",
        "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    };
    std::string pdf = "%PDF-1.4\n";
    std::string offsets;
    int number = 0;
    for (const std::string &object : objects) {
        char offset[32];
        // The offset is taken before the object is appended; the first is 9, the length of the
        // header line. An entry must be exactly 20 bytes long, hence the blank before the newline.
        std::snprintf(offset, sizeof offset, "%010zu 00000 n \n", pdf.size());
        offsets += offset;
        pdf += std::to_string(++number) + " 0 obj\n" + object + "\nendobj\n";
    }
    const std::size_t table = pdf.size();
    const std::string size = std::to_string(number + 1);
    pdf += "xref\n0 " + size + "\n0000000000 65535 f \n" + offsets + "trailer\n<< /Size " + size +
           " /Root 1 0 R >>\nstartxref\n" + std::to_string(table) + "\n%%EOF\n";
    return pdf;
}

pages print(const std::string &stream, const std::vector<std::string> &options) {
    pages printed;
    harness::temp_dir dir;
    harness::command bbox;
    bbox.argv = ghostscript_command(options, "bbox");
    bbox.argv.push_back("-");
    bbox.input = stream;
    const harness::result counted = harness::run(bbox);
    printed.inked = 0;
    std::istringstream lines(counted.err + counted.out);
    // The bbox device also writes a plain %%BoundingBox line for a page, so just one of the two
    // kinds is counted.
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("%%HiResBoundingBox:"))
            ++printed.inked;
    harness::command txtwrite;
    txtwrite.argv = ghostscript_command(options, "txtwrite");
    txtwrite.argv.push_back("-sOutputFile=" + dir / "page-%03d.txt");
    txtwrite.argv.push_back("-");
    txtwrite.input = stream;
    printed.run = harness::run(txtwrite);
    for (int page = 1;; ++page) {
        char name[32];
        std::snprintf(name, sizeof name, "page-%03d.txt", page);
        if (!harness::file_exists(dir / name))
            break;
        printed.texts.push_back(squeezed(harness::read_file(dir / name)));
    }
    printed.transcript =
        harness::describe(bbox, counted) + harness::describe(txtwrite, printed.run);
    return printed;
}

} // namespace printout
