// The texts that the configuration tool prints, written out here again so
// that the tests check the program's own copies. Every test of vorset takes
// them from here.
#pragma once

#include <string>
#include <vector>

namespace conf_test {

// The bound of the test build vorset_test on the connection attempt and on
// each acknowledgement, in seconds.
inline constexpr double test_wait_seconds = VORSET_TEST_WAIT_SECONDS;
// The same bound of the installed vorset, as vorset(8) documents it: written here, not taken
// from the build, so that a build whose bound differs fails.
inline constexpr double installed_wait_seconds = 30;

inline const std::string address_message =
    "\n\tReading in Internet Address from configuration file.\n\tEnsure that the parameter is in "
    "the format A.B.C.D where A, B, C, and D \n\tare all numerical values between and inclusive "
    "of 0-254.";
inline const std::string address_null_message =
    "\n\tIP Address is NULL. Please enter a N.I.C. IP address in\n\tthe vorprint.conf file\n";
inline const std::string netmask_message =
    "\n\tReading in Subnet Mask from configuration file.\n\tEnsure that the parameter is in the "
    "format 255.B.C.D where B, C, and D \n\tare all numerical values between and inclusive of "
    "0-255.";
// The first character decides: "Yellow" passes as yes and "nil" as no, while "true" and "1" get
// this text.
inline const std::string forwarding_message =
    "\n\tReading in Forwarding from configuration file.\n\tEnsure that the parameteris one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
// Also reported for digits beyond a signed 32-bit number: 2147483647 is accepted, 2147483648 is
// not. Leading zeros are fine while the word stays within 79 characters.
inline const std::string base_port_message =
    "Reading in Base Port Number from configuration file.\nEnsure that the parameter contains "
    "only numerical [0-9] values in it's entry.\n";
inline const std::string keepalive_message =
    "Reading in Keepalive from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
// A value above 16 bits is not an error: 70000 is accepted and stored as 70000 - 65536 = 4464.
// 4294967872 is refused rather than wrapping round to 576.
inline const std::string mtu_message =
    "Reading in Max. Transmission Unit from configuration file.\nEnsure that the parameter "
    "contains only numerical [0-9] values in it's entry.\n";
// "10" is accepted and stored as 1; "2" is refused, and so is a "1" with a hundred characters
// after it.
inline const std::string broadcast_message =
    "Reading in Broadcast from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\t1\n\t\t\tor\n\t\t\t\t0.\n";
inline const std::string object_id_message =
    "Reading in System Object ID from configuration file.\nEnsure that the parameter has at most "
    "32 characters.\n";
// Also the expected report when a commented description shifts the later entries by a line: the
// router line is then read as the Ethernet pair, and its value starts with no Y or N.
inline const std::string ethernet_message =
    "Reading in Ethernet from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor\tN\tor\tn.\n";
inline const std::string router_message =
    "\n\tReading in default router IP Address from configuration file.\n\tEnsure that the "
    "parameter is in the format A.B.C.D where A, B, \n\tC, and D are all numerical values "
    "between and inclusive of 0-254.";
inline const std::string router_subnet_message =
    "\n\tInvalid default router IP address. The router specified \n\tmust be on the same subnet "
    "as the N.I.C. .\n";
inline const std::string direction_message =
    "Invalid serial port direction.  Please specify IN or OUT.";
// The word may be 39 characters long: 9600 followed by 35 other characters still reads as 9600,
// and one more character brings this report.
inline const std::string baud_message =
    "Illegal Baud Rate.\n Please specify: 2400, 4800, 9600, 19200, 38400, 57600, 76800 or 115200.";
inline const std::string data_bits_message =
    "Illegal Number of Data Bits.\n Please specify 5, 6, 7, or 8.";
// The word is matched as text, not as a number, so "1.0" is refused although "1" is accepted.
inline const std::string stop_bits_message =
    "Illegal Number of Stop Bits.\n Please specify 1, 1.5, or 2.";
inline const std::string parity_message =
    "Illegal Parity Specification.\n Please specify None, Odd or Even.";
inline const std::string ready_busy_message =
    "Illegal Ready/Busy Specification.\n Please specify Enabled or Disabled.";
inline const std::string xon_xoff_message =
    "Illegal Xon/Xoff Specification.\n Please specify Enabled or Disabled.";
inline const std::string novell_message =
    "Reading in Novell from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\tor";
inline const std::string apple_message =
    "Reading in Apple from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\t\tor";
// Case is ignored in a plain entry, but a commented pair keeps its value unchanged: "#Banner OFF"
// is accepted and "#Banner on" is refused.
inline const std::string banner_message =
    "Reading in banner on/off from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tON or OFF\t\n";
inline const std::string pdl_mask_message =
    "Reading in pdl mask from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tON or OFF\t\n";
// Also shows up when the mask lines are out of step: after "Banner ON Name ASCII" the Port4 line
// is read as LAT's pair.
inline const std::string lat_message =
    "Reading in LAT from configuration file.\nEnsure that the parameter\nis one of the "
    "following :\n\n\t\t\t\tY\tor\ty\n\t\tor\n\n\t\t\t\tN\tor\tn\n\t\tor";
// Belongs to the last entry, so a run that reports it without connecting shows that the whole file
// is checked before the print server is contacted.
inline const std::string powerup_message =
    "Reading in powerup status on/off from configuration file.\nEnsure that the parameter\nis one "
    "of the following :\n\n\t\t\t\tON or OFF\t\n";

// The run's own messages.
inline const std::string usage_text = "\nusage: [-?] [-h] <internet address>\n";
inline const std::string open_failed = "Unable to open file.";
// Takes precedence over faults in the file: the tests pair a bad host with a wrong address entry
// and still expect this text.
inline const std::string invalid_host = "Invalid IP Address!";

// The exchange's error messages.
inline const std::string cant_connect = "\nclient: can't connect with the server.\n";
inline const std::string ack_read_failed = "Vorset: Couldn't read Acknowledgment from socket.\n";
inline const std::string bad_ack = "Vorset: Error reading Acknowledgment from server.\n";
inline const std::string server_failed = "Vorset: Error on server end.\n";

// What a failed write of each field reports, in the order the fields go out.
// The echo of the first answer reports with the banner byte's text.
inline const std::vector<std::string> write_failed_messages = {
    "Vorset: Couldn't write Internet Address to socket.\n",
    "Vorset: Couldn't write Subnet Mask to socket.\n",
    "Vorset: Couldn't write Forward Broadcast to socket.\n",
    "Vorset: Couldn't write Trailers to socket.\n",
    "Vorset: Couldn't write Base Port Number to socket.\n",
    "Vorset: Couldn't write Keepalive to socket.\n",
    "Vorset: Couldn't write Max. Transmission Unit to socket.\n",
    "Vorset: Couldn't write Broadcast to socket.\n",
    "Vorset: Couldn't write System Description to socket.\n",
    "Vorset: Couldn't write System Object ID to socket.\n",
    "Vorset: Couldn't write Ethernet to socket.\n",
    "Vorset: Couldn't write default router IP Address to socket.\n",
    "Vorset: Couldn't write <Serial in or out> to socket.\n",
    "Vorset: Couldn't write Serial Config Info to socket.\n",
    "Vorset: Couldn't write Protocols Info to socket.\n",
    "Vorset: Couldn't write banner on/off to socket.\n", // the echo
    "Vorset: Couldn't write banner on/off to socket.\n",
    "Vorset: Couldn't write port 1 pdl mask to socket.\n",
    "Vorset: Couldn't write port 2 pdl mask to socket.\n",
    "Vorset: Couldn't write port 3 pdl mask to socket.\n",
    "Vorset: Couldn't write port 4 pdl mask to socket.\n",
    "Vorset: Couldn't write PowerUP Status information to socket.\n",
};

// The error report around a message, as the tool frames it.
inline std::string report_of(const std::string &message) {
    // The closing line end is added whatever the message ends with, so messages must stay exactly
    // as the tool passes them, with or without their own.
    return "\nError configuring N.I.C. : \n\t" + message + "\n";
}

// Progress after the first acknowledgement 1, for the host argument as typed.
inline std::string basic_success(const std::string &host) {
    // Printed before the echo goes out, so a write failing at byte 289 or later has this text
    // ahead of its report, and an earlier one has the report alone. The host is not normalised:
    // 127.0.316 stays so, not 127.0.1.60.
    return "\nVorset(" + host +
           ") : Basic TCP/IP configuration succeeded.\n"
           "\nVorset: Sending LPD parameters...\n\n";
}

// Success after the second acknowledgement 1 (or the end of the stream).
inline std::string reconfigured(const std::string &host) {
    return "Vorset: Successfully reconfigured " + host + ".\n";
}

// Success after a second acknowledgement that could not be read.
inline std::string lpd_not_supported(const std::string &host) {
    // Already ends with the reconfigured line, so use it in place of reconfigured(), not together
    // with it.
    return "Vorset: LPD is not supported by this Rom Release.\n\n" + reconfigured(host);
}

} // namespace conf_test
