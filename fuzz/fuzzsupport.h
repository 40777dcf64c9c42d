#pragma once

// Shared set-up of the fuzz targets: one application object with the
// shell's names, and Qt's messages kept quiet.

#include <QString>

namespace fuzz {

// Creates the application object once; safe to call on every input.
void ensureApplication();

// Messages raised so far (they are not printed).
int messageCount();

} // namespace fuzz
