#pragma once

namespace guard {

// Registered with atexit: with debug logging on, appends
// "<timestamp> === [EXIT] process exit ===\n" through the raw log descriptor.
void exitRecord();

} // namespace guard
