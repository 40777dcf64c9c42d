#pragma once

#include <QString>

// text without control characters (below U+0020, and U+007F), trimmed.
// Used on names and types that other applications send with a share.
QString cleanShareText(const QString &text);
