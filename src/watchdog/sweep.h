#pragma once

namespace guard {

// Removes the plaintext that handling encrypted mail leaves on disk: the
// files (not hidden ones, not sub-folders) of the three plain folders of the
// sweep list, and the S/MIME work folders ("gen-", "import-", "sign-",
// "send-", "verify-") of the fourth, one level deep. Symbolic links are
// never followed into folders. Ignores every failure.
// Runs on the watchdog thread only.
void plaintextSweep();

} // namespace guard
