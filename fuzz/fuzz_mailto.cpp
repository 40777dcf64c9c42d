// Elements of mailto: lists, as any bus peer may send them: every call must
// end in exactly one compose request, whatever the elements hold.

#include "emailui.h"
#include "fuzzsupport.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    static EmailUi *ui = [] {
        auto *u = new EmailUi(nullptr, nullptr);
        u->setReady();
        return u;
    }();

    // Line feeds separate the list's elements; the bytes are taken as UTF-8
    // the way the bus library hands strings over.
    const QStringList content =
            QString::fromUtf8(reinterpret_cast<const char *>(data), int(size)).split(QLatin1Char('\n'));
    int composes = 0;
    const auto connection = QObject::connect(ui, &EmailUi::composeRequested, [&composes] { ++composes; });
    ui->mailto(content);
    QObject::disconnect(connection);
    if (composes != 1)
        std::abort();
    return 0;
}
