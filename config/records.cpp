/*
 * Assigns a freshly built settings object, so nothing held before survives.
 */
#include "records.h"

namespace records {

void initialise(settings &values) {
    values = settings{};
}

} // namespace records
