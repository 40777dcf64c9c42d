#pragma once

class QString;

namespace guard {

// Fills the sweep list from the application data and download folders.
void fillSweepList(const QString &appData, const QString &downloads);

// Empties the plaintext folders of the sweep list.
void plaintextSweep();

} // namespace guard
