#include "records.h"

namespace records {

void initialise(net_settings &net, serial_direction &direction, serial_settings &serial,
                protocol_flags &flags) {
    net = net_settings{};
    direction = direction_in;
    serial = serial_settings{};
    flags = initial_protocol_flags;
}

} // namespace records
