#include "run.h"

#include "exchange.h"
#include "fdio.h"
#include "reader.h"
#include "records.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

namespace run {

namespace {

constexpr const char *usage_text = "\nusage: [-?] [-h] <internet address>\n";
// The leading '+' keeps the option parser from looking past the host
// argument: options after it are never seen.
constexpr const char *option_letters = "+?vp:";

constexpr std::string_view open_failed = "Unable to open file.";
constexpr std::string_view close_failed = "Unable to close file.";
constexpr std::string_view invalid_host = "Invalid IP Address!";

// What ends the process after an error report; null means exit(1).
error_exit_function error_exit = nullptr;

// The open settings file. It is closed explicitly at the end of its reading;
// the holder only closes it when an error report unwinds past it.
using settings_file = std::unique_ptr<std::FILE, int (*)(std::FILE *)>;

// Opens the settings file for reading when it is a regular file; null
// otherwise. The open never waits: a FIFO without a writer or a device is
// opened at once and then refused, as is a directory.
std::FILE *open_settings_file() {
    fdio::unique_fd fd(
        open(reader::settings_file_name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!fd.valid() || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    std::FILE *file = fdopen(fd.get(), "r");
    if (file != nullptr)
        fd.release();
    return file;
}

int print_usage() {
    std::fputs(usage_text, stdout);
    std::fflush(stdout);
    return 0;
}

// The print server's address in network byte order: from the name service
// when it knows the text as a host name, otherwise from the dotted form.
std::uint32_t resolve(const char *host) {
    const hostent *entry = gethostbyname(host);
    if (entry != nullptr && entry->h_addrtype == AF_INET && entry->h_length == 4 &&
        entry->h_addr_list[0] != nullptr) {
        std::uint32_t address = 0;
        std::memcpy(&address, entry->h_addr_list[0], sizeof address);
        return address;
    }
    in_addr_t address = inet_addr(host);
    if (address == INADDR_NONE)
        conf_error(invalid_host);
    return address;
}

} // namespace

void conf_error(std::string_view message) {
    std::printf("\nError configuring N.I.C. : \n\t%.*s\n", static_cast<int>(message.size()),
                message.data());
    std::fflush(stdout);
    reader::say_where();
    if (error_exit != nullptr)
        error_exit();
    std::exit(1);
}

void set_error_exit(error_exit_function end) {
    error_exit = end;
}

int vorset_main(int argc, char **argv, const variant &build) {
    // With a standard descriptor closed, the settings file or the connection
    // would take its number and receive what is printed.
    fdio::open_standard_descriptors();
    records::settings values;
    records::initialise(values);

    settings_file file(open_settings_file(), std::fclose);
    if (file.get() == nullptr)
        conf_error(open_failed);
    if (argc < 2)
        return print_usage();
    // The tool acts on no option: any option before the host means usage.
    if (getopt(argc, argv, option_letters) != -1)
        return print_usage();

    const char *host = argv[1];
    std::uint32_t address = resolve(host);
    reader::read_configuration_file(file.get(), values);
    if (std::fclose(file.release()) != 0)
        conf_error(close_failed);
    return exchange::send_configuration_details(values, address, host, build.wait_seconds);
}

} // namespace run
