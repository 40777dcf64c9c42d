// The two files the shell reads at start-up, with any content: the takeover
// marker (off exactly when it trims to "0") and signed.ini.

#include "emailui.h"
#include "fuzzsupport.h"
#include "messagehandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdint>
#include <cstdlib>

namespace {

void writeBytes(const QString &path, const char *data, size_t size)
{
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(data, qint64(size));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    static EmailUi *ui = new EmailUi(nullptr, nullptr);
    QDir().mkpath(QFileInfo(EmailUi::takeoverMarkerPath()).absolutePath());

    // The first byte splits the input between the two files.
    const size_t split = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
    const char *bytes = reinterpret_cast<const char *>(data) + (size == 0 ? 0 : 1);
    const size_t markerSize = size == 0 ? 0 : split;
    const size_t iniSize = size == 0 ? 0 : size - 1 - split;

    writeBytes(EmailUi::takeoverMarkerPath(), bytes, markerSize);
    const bool expectedOn = QByteArray(bytes, int(markerSize)).trimmed() != "0";
    if (ui->takeoverEnabled() != expectedOn)
        std::abort();

    writeBytes(settingsPath(), bytes + markerSize, iniSize);
    const bool first = loadDebugLoggingSetting();
    if (loadDebugLoggingSetting() != first)
        std::abort();
    return 0;
}
