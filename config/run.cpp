#include "run.h"

#include "exchange.h"
#include "reader.h"
#include "records.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

namespace run {

namespace {

constexpr const char *settings_file_name = "vorprint.conf";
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
class settings_file {
  public:
    explicit settings_file(std::FILE *file) : file_(file) {}
    ~settings_file() {
        if (file_ != nullptr)
            std::fclose(file_);
    }
    settings_file(const settings_file &) = delete;
    settings_file &operator=(const settings_file &) = delete;

    std::FILE *get() const { return file_; }
    int close() {
        std::FILE *file = file_;
        file_ = nullptr;
        return std::fclose(file);
    }

  private:
    std::FILE *file_;
};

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
    if (error_exit != nullptr)
        error_exit();
    std::exit(1);
}

void set_error_exit(error_exit_function end) {
    error_exit = end;
}

int vorset_main(int argc, char **argv) {
    records::net_settings net;
    records::serial_direction direction;
    records::serial_settings serial;
    records::protocol_flags flags;
    records::initialise(net, direction, serial, flags);

    settings_file file(std::fopen(settings_file_name, "r"));
    if (file.get() == nullptr)
        conf_error(open_failed);
    if (argc < 2)
        return print_usage();
    // The tool acts on no option: any option before the host means usage.
    if (getopt(argc, argv, option_letters) != -1)
        return print_usage();

    const char *host = argv[1];
    std::uint32_t address = resolve(host);
    reader::read_configuration_file(file.get(), net, direction, serial, flags);
    if (file.close() != 0)
        conf_error(close_failed);
    return exchange::send_configuration_details(net, direction, serial, flags, address, host);
}

} // namespace run
