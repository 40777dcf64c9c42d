#pragma once

class QString;

namespace guard {

// Fills the sweep list from the application data and download folders:
// decrypted, smime-decrypted, the download folder's dovrik, smime. A path
// longer than a slot leaves its slot empty. Call once, before the watchdog
// starts.
void fillSweepList(const QString &appData, const QString &downloads);

} // namespace guard
