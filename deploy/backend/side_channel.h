// CUPS's side channel between the filters of a job and its backend, as
// backend(7) describes it: each message is one write of a command code, a
// status code, the data's length in two bytes (most significant first) and
// the data, the codes those of libcups's <cups/sidechannel.h>. The backend
// speaks it itself, so that it needs no library for it.
#pragma once

#include <cups/sidechannel.h>

namespace side_channel {

// The most data a message carries.
inline constexpr int max_data = 65535;

// Reads one message from fd with one read, as libcups's reader does (what
// follows a message in the same read is dropped with it). False for an end,
// an error, fewer than 4 bytes or an unknown command. A message whose data
// is longer than length, or than what arrived, keeps data and length as
// they were, with the status CUPS_SC_STATUS_TOO_BIG; any other sets them.
bool read(int fd, cups_sc_command_t &command, cups_sc_status_t &status, char *data, int &length);

// Writes one message (length bytes of data, at most max_data) once fd takes
// it, waiting at most timeout_ms for that; false when it could not.
bool write(int fd, cups_sc_command_t command, cups_sc_status_t status, const char *data, int length,
           int timeout_ms);

} // namespace side_channel
