// Share configurations of any shape, as a bus peer or QML may hand them
// over: trees of strings, URLs, byte arrays, maps, lists and invalid values.
// On every input: no crash, exactly one share request, nothing written
// outside the call's request folder, a file of its own for every staged
// resource, and no file of the client's own folders ever accepted.

#include "emailui.h"
#include "fuzzsupport.h"
#include "owndatapath.h"
#include "shareintake.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QUrl>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>

namespace {

// Built once by fixture() and only read afterwards; every input is checked against the same lists.
struct Fixture
{
    QStringList paths;      // candidates for path resources
    QStringList ownFiles;   // canonical paths that must never be accepted
    QStringList ownRoots;   // canonical protected folders
    QString home;
    QString staging;
    QStringList treeBefore; // every file outside the staging folder, with size
};

void writeFile(const QString &path, const QByteArray &bytes = "x")
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        f.write(bytes);
}

// Starts at the parent of the home folder, so files written beside it are seen too. Each entry
// joins path and size, which shows a file that was added, removed or resized. Sorting is needed
// because the iterator promises no order.
QStringList treeOutsideStaging(const Fixture &fx)
{
    QStringList out;
    QDirIterator it(fx.home + QStringLiteral("/.."), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString p = QFileInfo(it.next()).absoluteFilePath();
        if (!p.startsWith(fx.staging + QLatin1Char('/')))
            out << p + QLatin1Char(' ') + QString::number(QFileInfo(p).size());
    }
    out.sort();
    return out;
}

// Needs the application object first, as the standard locations depend on its organization and
// application names.
const Fixture &fixture()
{
    static const Fixture fx = [] {
        Fixture f;
        f.home = QDir::homePath();
        const QString data = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
        const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
        const QString config = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
        const QString downloads = dovrikDownloadFolder(
                QStandardPaths::writableLocation(QStandardPaths::DownloadLocation));
        f.staging = shareStagingFolder();
        const QString outside = f.home + QStringLiteral("/outside");

        f.ownFiles = QStringList{data + QStringLiteral("/secret.eml"), cache + QStringLiteral("/cached.bin"),
                      config + QStringLiteral("/config.ini"), downloads + QStringLiteral("/attachment.pdf")};
        for (const QString &p : f.ownFiles)
            writeFile(p, "own data");
        writeFile(outside + QStringLiteral("/plain.txt"), "shared by the user");
        // This folder's path begins with the download folder's whole path yet lies outside it,
        // which tells a true folder check from a bare prefix comparison.
        writeFile(downloads + QStringLiteral("-sibling/sibling.txt"), "not own data");
        // One link leads from outside to an own file, the other from the data folder to an outside
        // file. The checks go by the resolved target, so only the first must never be accepted.
        QFile::link(f.ownFiles.at(0), outside + QStringLiteral("/link-to-secret"));
        QFile::link(outside + QStringLiteral("/plain.txt"), data + QStringLiteral("/link-out"));

        // Canonical paths exist only for files that exist, so this has to follow the writing
        // above.
        for (QString &p : f.ownFiles)
            p = QFileInfo(p).canonicalFilePath();
        for (const QString &root : {data, cache, config, downloads})
            f.ownRoots << QFileInfo(root).canonicalFilePath();

        // Besides plain files: a folder, a missing file, a detour through ".." that leads back
        // into the data folder, a proc file and a relative path. The own files come in too, as
        // paths the share must refuse.
        f.paths = QStringList{outside + QStringLiteral("/plain.txt"),
                              outside + QStringLiteral("/link-to-secret"),
                              outside,
                              outside + QStringLiteral("/missing"),
                              downloads + QStringLiteral("-sibling/sibling.txt"),
                              data + QStringLiteral("/link-out"),
                              data + QStringLiteral("/../harbour-dovrik/secret.eml"),
                              QStringLiteral("/proc/self/status"),
                              QStringLiteral("relative.txt")}
                + f.ownFiles;
        // Taken last, once all planted files and links are there; anything planted later would
        // count as a stray write on every input.
        f.treeBefore = treeOutsideStaging(f);
        return f;
    }();
    return fx;
}

// True for a path that does not resolve, so accepting a missing file fails the run as well. With
// the root /d/own, /d/own and /d/own/x match but /d/own-sibling/x does not, thanks to the added
// slash.
bool isOwn(const Fixture &fx, const QString &path)
{
    const QString c = QFileInfo(path).canonicalFilePath();
    if (c.isEmpty())
        return true;
    for (const QString &root : fx.ownRoots)
        if (c == root || c.startsWith(root + QLatin1Char('/')))
            return true;
    return false;
}

// Spells one candidate in one of four ways: bare path, proper URL, upper-case scheme, or unescaped
// URL with up to 8 arbitrary bytes at its end. Used-up input yields the first candidate as a bare
// path.
QString pickPath(FuzzedDataProvider &in, const Fixture &fx)
{
    QString p = fx.paths.at(in.ConsumeIntegralInRange<int>(0, fx.paths.size() - 1));
    switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return p;
    case 1: return QUrl::fromLocalFile(p).toString();
    case 2: return QStringLiteral("FILE://") + p;
    default: return QStringLiteral("file://") + p + QString::fromStdString(in.ConsumeRandomLengthString(8));
    }
}

// Declared ahead because resourceMap() and value() call each other.
QVariant value(FuzzedDataProvider &in, const Fixture &fx, int depth);

// Key and content are drawn independently, so "data" may hold a type and "type" a nested list. A
// key drawn twice overwrites the first, so five rounds can leave fewer entries. The number ranges
// must follow the lengths of the three tables.
QVariantMap resourceMap(FuzzedDataProvider &in, const Fixture &fx, int depth)
{
    static const char *const keys[] = {"data", "type", "name", "status", "other"};
    static const char *const types[] = {"text/plain", "TEXT/PLAIN", "image/png", "text/plain; charset=utf-8",
                                        "", "x", "application/octet-stream"};
    static const char *const names[] = {"../../escape", "/abs/evil.txt", ".", "..", "", "a/b/c.txt",
                                        "\x01\x7f name", "note.txt", "sub/..", "..."};
    QVariantMap m;
    const int n = in.ConsumeIntegralInRange<int>(0, 5);
    for (int i = 0; i < n; ++i) {
        const QString key = QLatin1String(keys[in.ConsumeIntegralInRange<int>(0, 4)]);
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
        case 0: m[key] = QByteArray::fromStdString(in.ConsumeRandomLengthString(64)); break;
        case 1: m[key] = QString::fromUtf8(types[in.ConsumeIntegralInRange<int>(0, 6)]); break;
        case 2: m[key] = QString::fromUtf8(names[in.ConsumeIntegralInRange<int>(0, 9)]); break;
        default: m[key] = value(in, fx, depth + 1); break;
        }
    }
    return m;
}

QVariant value(FuzzedDataProvider &in, const Fixture &fx, int depth)
{
    // Past depth 3 only the cases 0 to 4 remain, which hold no further values, so the recursion
    // ends. From depth 0, containers can appear at depths 0 to 3; from depth 2, at 2 and 3.
    switch (in.ConsumeIntegralInRange<int>(0, depth > 3 ? 4 : 7)) {
    case 0: return QVariant();
    case 1: return pickPath(in, fx);
    case 2: return QUrl(pickPath(in, fx), QUrl::TolerantMode);
    case 3: return QByteArray::fromStdString(in.ConsumeRandomLengthString(64));
    case 4: return QString::fromStdString(in.ConsumeRandomLengthString(32));
    // Depth is passed on unchanged because resourceMap() adds the one for its entries itself.
    case 5: return resourceMap(in, fx, depth);
    case 6: {
        QVariantList list;
        const int n = in.ConsumeIntegralInRange<int>(0, 6);
        for (int i = 0; i < n; ++i)
            list << value(in, fx, depth + 1);
        return list;
    }
    default: {
        QStringList list;
        const int n = in.ConsumeIntegralInRange<int>(0, 4);
        for (int i = 0; i < n; ++i)
            list << pickPath(in, fx);
        return list;
    }
    }
}

// For a request folder R, R/a.txt and R/2/a.txt pass. R/1/a.txt fails as numbering begins at 2,
// R/02/a.txt because 2 is not written "02", and R/2/3/a.txt because its folder's parent is not R.
bool stagedInRequestFolder(const QString &path, const QString &requestFolder)
{
    const QString folder = QFileInfo(path).absolutePath();
    if (folder == requestFolder)
        return true;
    const QString number = QFileInfo(folder).fileName();
    bool ok = false;
    const int n = number.toInt(&ok);
    return QFileInfo(folder).absolutePath() == requestFolder && ok && n >= 2 && QString::number(n) == number;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::ensureApplication();
    const Fixture &fx = fixture();
    // Kept across inputs, so whatever state one share call leaves behind meets the next.
    static EmailUi *ui = [] {
        auto *u = new EmailUi(nullptr, nullptr);
        u->setReady();
        return u;
    }();

    FuzzedDataProvider in(data, size);
    QVariantMap config;
    if (in.ConsumeBool())
        config[QStringLiteral("resources")] = value(in, fx, 0);
    if (in.ConsumeBool())
        config[QStringLiteral("linkTitle")] = value(in, fx, 2);
    // The arbitrary key may happen to be one of the two above and then replaces its value.
    if (in.ConsumeBool())
        config[QString::fromStdString(in.ConsumeRandomLengthString(8))] = value(in, fx, 2);

    QList<QVariantList> requests;
    // The lambda runs inside share(), so the request must be raised before that call returns. It
    // refers to the local list, hence the disconnect before this function ends.
    const auto connection = QObject::connect(ui, &EmailUi::shareRequested,
                                             [&requests](const QVariantList &files) { requests << files; });
    ui->share(config);
    QObject::disconnect(connection);
    if (requests.size() != 1)
        std::abort();

    // Every input ends by emptying the staging folder, so more than one entry means this single
    // call made several request folders.
    const QStringList folders = QDir(fx.staging).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
    if (folders.size() > 1)
        std::abort();
    QSet<QString> staged;
    for (const QVariant &entry : requests.at(0)) {
        const QVariantMap file = entry.toMap();
        const QString path = file.value(QStringLiteral("path")).toString();
        // A MIME type marks an entry as staged content; an entry without one names an existing
        // file and goes through the ownership check instead.
        if (file.contains(QStringLiteral("mimeType"))) {
            // Staged content: a file of its own under the entry's name, in
            // this call's request folder or a numbered sub-folder of it.
            if (folders.isEmpty() || !stagedInRequestFolder(path, fx.staging + QLatin1Char('/') + folders.at(0))
                || QFileInfo(path).fileName() != file.value(QStringLiteral("name")).toString()
                || !QFileInfo(path).isFile() || staged.contains(path))
                std::abort();
            staged.insert(path);
        } else if (isOwn(fx, path) || fx.ownFiles.contains(QFileInfo(path).canonicalFilePath())) {
            std::abort();
        }
    }
    if (treeOutsideStaging(fx) != fx.treeBefore)
        std::abort();
    // Without this the next input would find an old request folder and fail the count above.
    QDir(fx.staging).removeRecursively();
    return 0;
}
