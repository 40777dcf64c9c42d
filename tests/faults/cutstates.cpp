/*
 * Works out which folder trees a power cut could leave behind, from a record of file calls and the
 * folders as they stood before. parseRecord turns the record into Ops, Model::load reads the
 * starting folders into nodes, and replay applies the Ops while keeping flushed and unflushed
 * state apart in each node. Replay saves a copy of all nodes before each flush of a followed file
 * or folder and once at the end; states then builds trees from those copies and merges equal ones
 * by fingerprint. The order is load, replay, then states or liveEnd, once per Model, because load
 * and replay append to what is there. Nodes refer to each other by index into one vector and are
 * never removed from it.
 */
#include "cutstates.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>

namespace cutstates {

namespace {

// How much of each file's unflushed content survives a cut. With nothing flushed and two writes
// pending, "abcd" at 0 and "ef" at 4, the modes give in order an empty file, "ab", "abcd", "abcde"
// and "abcdef". ContentModes is the count, so it has to stay last.
enum ContentMode { DataLost, FirstTorn, AllButLast, LastTorn, DataKept, ContentModes };

// Indexed by ContentMode, so the order must follow the enum.
const char *const kContentModeNames[ContentModes] = {"unflushed data lost", "the first unflushed write cut halfway",
                                                     "all but the last call kept", "the last write cut halfway",
                                                     "everything kept"};

// Gives the content after one write or truncation. For a truncation, offset is the new length and
// data is ignored; a file shorter than that grows with zero bytes.
QByteArray applied(QByteArray content, qint64 offset, const QByteArray &data, bool truncate)
{
    if (truncate) {
        if (content.size() > offset)
            content.truncate(int(offset));
        else
            content.append(QByteArray(int(offset - content.size()), '\0'));
        return content;
    }
    // A write beyond the end leaves a gap that reads as zeros.
    if (content.size() < offset)
        content.append(QByteArray(int(offset - content.size()), '\0'));
    // Only the bytes that exist past offset are replaced, and the rest of data extends the file:
    // "XYZ" at 4 in "abcdef" replaces two bytes and gives "abcdXYZ".
    content.replace(int(offset), qMin(data.size(), int(content.size() - offset)), data);
    return content;
}

// Adds the folder and everything below it to tree, under paths relative to root. A skipped name
// leaves out its whole subtree, at whatever depth it turns up.
void readFolder(const QString &root, const QString &relative, const QStringList &skipped, Tree &tree)
{
    tree.folders.append(relative);
    const QDir dir(root + QLatin1Char('/') + relative);
    for (const QFileInfo &entry :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (skipped.contains(entry.fileName()))
            continue;
        const QString path = relative + QLatin1Char('/') + entry.fileName();
        // A link to a folder is not descended into, so a link that points back up cannot cause
        // endless recursion.
        if (entry.isDir() && !entry.isSymLink()) {
            readFolder(root, path, skipped, tree);
        } else {
            QFile file(entry.filePath());
            // A file that cannot be opened is still listed, with empty content.
            tree.files.insert(path, file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray());
        }
    }
}

} // namespace

// Reads entries of tab-separated fields, each ended by a line break. The kind and the number of
// fields must both match, or the parse stops with error set. On failure, ops keeps the entries
// read up to there.
bool parseRecord(const QByteArray &bytes, QVector<Op> &ops, QString *error)
{
    int at = 0;
    while (at < bytes.size()) {
        const int end = bytes.indexOf('\n', at);
        if (end < 0) {
            *error = QStringLiteral("record ends in the middle of an entry");
            return false;
        }
        const QList<QByteArray> fields = bytes.mid(at, end - at).split('\t');
        // Moves past the header line now, since a write's bytes start right after it.
        at = end + 1;
        const QByteArray kind = fields.value(0);
        Op op;
        auto text = [&](int i) { return QFile::decodeName(fields.value(i)); };
        auto number = [&](int i) { return fields.value(i).toLongLong(); };
        if (kind == "open" && fields.size() == 4) {
            op.kind = Op::Open;
            op.flags = fields.at(1).toInt(nullptr, 16);
            op.ino = fields.at(2).toULongLong();
            op.path = text(3);
        } else if (kind == "write" && fields.size() == 5) {
            op.kind = Op::Write;
            op.ino = fields.at(1).toULongLong();
            op.offset = number(2);
            op.length = number(3);
            op.path = text(4);
            // The bytes are taken by length and not by searching for a line break, so they may
            // hold line breaks and tabs themselves. After a header with length 3, the bytes "a",
            // line break, "b" are all data, and the next entry starts straight after them.
            if (at + op.length > bytes.size()) {
                *error = QStringLiteral("record ends in the middle of a write's bytes");
                return false;
            }
            op.data = bytes.mid(at, int(op.length));
            at += int(op.length);
        } else if (kind == "truncate" && fields.size() == 4) {
            op.kind = Op::Truncate;
            op.ino = fields.at(1).toULongLong();
            op.length = number(2);
            op.path = text(3);
        } else if (kind == "fsync" && fields.size() == 4) {
            op.kind = Op::Flush;
            op.folder = fields.at(1) == "d";
            op.ino = fields.at(2).toULongLong();
            op.path = text(3);
        } else if (kind == "rename" && fields.size() == 3) {
            op.kind = Op::Rename;
            op.path = text(1);
            op.to = text(2);
        } else if (kind == "link" && fields.size() == 3) {
            op.kind = Op::Link;
            op.ino = fields.at(1).toULongLong();
            op.to = text(2);
        } else if (kind == "mkdir" && fields.size() == 3) {
            op.kind = Op::Mkdir;
            op.ino = fields.at(1).toULongLong();
            op.path = text(2);
        } else if ((kind == "unlink" || kind == "rmdir") && fields.size() == 2) {
            op.kind = kind == "unlink" ? Op::Unlink : Op::Rmdir;
            op.path = text(1);
        } else if (kind == "note" && fields.size() >= 2) {
            // A note is free text, so tabs in it are put back after the split.
            op.kind = Op::Note;
            op.path = QString::fromUtf8(fields.mid(1).join('\t'));
        } else {
            *error = QStringLiteral("unreadable record entry: %1").arg(QString::fromUtf8(fields.join(' ')));
            return false;
        }
        ops.append(op);
    }
    return true;
}

// Equal trees give equal results only if their folders are in the same order, which is why
// readTree and build both sort them.
QByteArray Tree::fingerprint() const
{
    QCryptographicHash hash(QCryptographicHash::Sha1);
    for (const QString &folder : folders)
        hash.addData("d " + folder.toUtf8() + '\0');
    for (auto it = files.cbegin(); it != files.cend(); ++it) {
        // The zero byte ends the name and the content's digest has a fixed length, so a name
        // cannot run into what follows and make two different trees hash alike.
        hash.addData("f " + it.key().toUtf8() + '\0');
        hash.addData(QCryptographicHash::hash(it.value(), QCryptographicHash::Sha1));
    }
    return hash.result();
}

// A tracked folder that does not exist is left out without an error, whereas Model::load fails on
// one.
Tree readTree(const QString &root, const QStringList &tracked, const QStringList &skipped)
{
    Tree tree;
    for (const QString &folder : tracked) {
        if (QFileInfo(root + QLatin1Char('/') + folder).isDir())
            readFolder(root, folder, skipped, tree);
    }
    tree.folders.sort();
    return tree;
}

// Nothing is removed first: files already under root that the tree lacks stay there, so an exact
// copy needs an empty root. Stops at the first failure, with the tree partly written.
bool writeTree(const Tree &tree, const QString &root)
{
    for (const QString &folder : tree.folders) {
        if (!QDir().mkpath(root + QLatin1Char('/') + folder))
            return false;
    }
    for (auto it = tree.files.cbegin(); it != tree.files.cend(); ++it) {
        QFile file(root + QLatin1Char('/') + it.key());
        if (!QDir().mkpath(QFileInfo(file.fileName()).path()))
            return false;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(it.value()) != it.value().size())
            return false;
    }
    return true;
}

Model::Model(const QString &root, const QStringList &tracked, const QStringList &skipped)
    : m_root(root), m_tracked(tracked), m_skipped(skipped)
{
}

// Returns an index because appending can move the nodes; a reference to a node must not be held
// across this call.
int Model::newNode(bool folder)
{
    Node node;
    node.folder = folder;
    m_nodes.append(node);
    return m_nodes.size() - 1;
}

// Contents come from the root given here, while replay matches the record's paths against m_root.
// Returns false when a tracked folder is missing.
bool Model::load(const QString &root)
{
    // Each tracked folder as it is, its contents flushed.
    std::function<int(const QString &)> scan = [&](const QString &path) {
        const int folder = newNode(true);
        const QDir dir(path);
        for (const QFileInfo &entry :
             dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (m_skipped.contains(entry.fileName()))
                continue;
            int node = -1;
            if (entry.isDir() && !entry.isSymLink()) {
                node = scan(entry.filePath());
            } else {
                node = newNode(false);
                QFile file(entry.filePath());
                if (file.open(QIODevice::ReadOnly))
                    m_nodes[node].durable = m_nodes[node].live = file.readAll();
            }
            struct stat st;
            // Writes, truncations, flushes and links find their node by inode number, so files
            // present before the record began must be known too.
            if (::lstat(QFile::encodeName(entry.filePath()).constData(), &st) == 0)
                m_byIno.insert(quint64(st.st_ino), node);
            m_nodes[folder].durableEntries.insert(entry.fileName(), node);
        }
        // Names start out flushed as well, so both views of the folder are equal until the first
        // change.
        m_nodes[folder].liveEntries = m_nodes[folder].durableEntries;
        return folder;
    };
    for (const QString &folder : m_tracked) {
        const QString path = root + QLatin1Char('/') + folder;
        if (!QFileInfo(path).isDir())
            return false;
        const int node = scan(path);
        struct stat st;
        // A tracked folder is nobody's entry in the scan, and replaying an open of it resolves to
        // no parent. Without this its own flush could not be matched to a node.
        if (::lstat(QFile::encodeName(path).constData(), &st) == 0)
            m_byIno.insert(quint64(st.st_ino), node);
        // Same order as m_tracked; resolve and build pair the two lists by index.
        m_trackedNodes.append(node);
    }
    return true;
}

// Whether an absolute path lies in a followed folder (or is one), with no
// skipped name on the way.
bool Model::followed(const QString &absolute) const
{
    for (const QString &tracked : m_tracked) {
        const QString base = m_root + QLatin1Char('/') + tracked;
        // The added slash keeps a folder such as "data2" from passing as part of "data".
        if (absolute != base && !absolute.startsWith(base + QLatin1Char('/')))
            continue;
        for (const QString &part : absolute.mid(base.size()).split(QLatin1Char('/'))) {
            if (m_skipped.contains(part))
                return false;
        }
        return true;
    }
    return false;
}

// The node at an absolute path, or its parent folder (with the last name in
// name); -1 when the path is not followed or not there.
int Model::resolve(const QString &absolute, bool parent, QString *name) const
{
    for (int i = 0; i < m_tracked.size(); ++i) {
        const QString base = m_root + QLatin1Char('/') + m_tracked.at(i);
        if (absolute != base && !absolute.startsWith(base + QLatin1Char('/')))
            continue;
        QStringList parts = absolute.mid(base.size()).split(QLatin1Char('/'));
        parts.removeAll(QString());
        for (const QString &part : parts) {
            if (m_skipped.contains(part))
                return -1;
        }
        // A tracked folder itself has no parent in the model, so asking for one gives -1.
        if (parent) {
            if (parts.isEmpty())
                return -1;
            *name = parts.takeLast();
        }
        int node = m_trackedNodes.at(i);
        for (const QString &part : parts) {
            if (!m_nodes.at(node).folder)
                return -1;
            // Walks the live names, so a path means what it meant at this point of the replay,
            // after earlier renames and removals.
            node = m_nodes.at(node).liveEntries.value(part, -1);
            if (node < 0)
                return -1;
        }
        return node;
    }
    return -1;
}

// Points name at node in the folder, or removes it when node is negative. Only the live view
// changes; durableEntries keeps the old state until the folder is flushed.
void Model::change(int folder, const QString &name, int node)
{
    Node &f = m_nodes[folder];
    f.pendingEntries.append(qMakePair(name, node));
    if (node < 0)
        f.liveEntries.remove(name);
    else
        f.liveEntries.insert(name, node);
}

// Keeps the rule that live equals durable with all pending operations applied in order. build
// relies on it to replay just a part of them.
void Model::changeContent(int node, const ContentOp &op)
{
    Node &n = m_nodes[node];
    n.pending.append(op);
    n.live = applied(n.live, op.offset, op.data, op.truncate);
}

// Entries outside the followed folders are passed over. A followed entry that contradicts the
// model ends the replay with its index, counted from 0, in error; cuts taken before it remain.
bool Model::replay(const QVector<Op> &ops, QString *error)
{
    m_ops = ops;
    auto fail = [&](int i, const QString &what) {
        *error = QStringLiteral("record entry %1 (%2): %3").arg(i).arg(ops.at(i).path, what);
        return false;
    };
    // A call on a descriptor: the file by its inode, when the descriptor's
    // path (its folder, for a file without a name) lies in a followed
    // folder; an inode number can come back for a file elsewhere.
    auto known = [&](const Op &op, int i, int *node) {
        *node = -1;
        QString path = op.path;
        // Linux adds this suffix, ten characters long, to a descriptor's path once the file has no
        // name. The folder part still tells whether the file is followed.
        if (path.endsWith(QLatin1String(" (deleted)")))
            path.chop(10);
        // Success with node at -1 means the call is to be ignored, so callers check the return
        // value first and the node second.
        if (!followed(path))
            return true;
        *node = m_byIno.value(op.ino, -1);
        return *node >= 0 || fail(i, QStringLiteral("a file the record never saw come to be"));
    };
    for (int i = 0; i < ops.size(); ++i) {
        const Op &op = ops.at(i);
        QString name;
        int node = -1;
        switch (op.kind) {
        case Op::Note:
            break;
        // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; testing for any
        // common bit would also take a plain folder open for an unnamed file.
        case Op::Open: {
            // O_TMPFILE: a file without a name, in the folder named, until
            // a link gives it one.
            const bool unnamed = (op.flags & O_TMPFILE) == O_TMPFILE;
            const int folder = unnamed ? resolve(QFileInfo(op.path).path(), false, nullptr)
                                       : resolve(op.path, true, &name);
            if (folder < 0)
                break;
            if (unnamed) {
                node = newNode(false);
            } else {
                node = m_nodes.at(folder).liveEntries.value(name, -1);
                if (node < 0) {
                    node = newNode(false);
                    change(folder, name, node);
                } else if (op.flags & O_TRUNC) {
                    // Emptying an existing file is queued like other content changes, so a cut
                    // before its flush can still bring back the old bytes.
                    ContentOp cut;
                    cut.truncate = true;
                    changeContent(node, cut);
                }
            }
            // Replaces an earlier mapping, because a number freed by a deleted file can be given
            // to a new one.
            m_byIno.insert(op.ino, node);
            break;
        }
        case Op::Write:
        case Op::Truncate: {
            if (!known(op, i, &node))
                return false;
            if (node < 0)
                break;
            ContentOp change;
            change.truncate = op.kind == Op::Truncate;
            // applied reads a truncation's new length from offset.
            change.offset = op.kind == Op::Truncate ? op.length : op.offset;
            change.data = op.data;
            changeContent(node, change);
            break;
        }
        case Op::Flush: {
            if (!known(op, i, &node))
                return false;
            if (node < 0)
                break;
            // The snapshot is taken before the flush counts. Nothing becomes durable between
            // flushes, so the pending lists are at their longest here.
            Cut cut;
            cut.at = i;
            cut.nodes = m_nodes;
            m_cuts.append(cut);
            // This reference must be taken after the copy above. QVector shares its data until a
            // non-const access detaches it, so one taken earlier would write into the snapshot as
            // well.
            Node &n = m_nodes[node];
            n.durable = n.live;
            n.pending.clear();
            // Flushing a file does not flush its name: a new file that was written and flushed is
            // still absent with names lost until its folder is flushed too.
            if (n.folder) {
                n.durableEntries = n.liveEntries;
                n.pendingEntries.clear();
            }
            break;
        }
        case Op::Rename: {
            QString toName;
            const int from = resolve(op.path, true, &name);
            const int to = resolve(op.to, true, &toName);
            node = from >= 0 ? m_nodes.at(from).liveEntries.value(name, -1) : -1;
            // Leaving the followed folders just drops the name. Coming in from outside fails,
            // since the content of such a file is unknown; a skipped name counts as outside.
            if (from >= 0 && node < 0)
                return fail(i, QStringLiteral("renamed a name the record does not know"));
            if (to >= 0 && node < 0)
                return fail(i, QStringLiteral("renamed in from outside the followed folders"));
            // Removing before inserting keeps a rename onto the same name intact. Across folders
            // the two changes become durable separately, so with only the target flushed, the
            // lost-names tree shows the file under both names.
            if (from >= 0)
                change(from, name, -1);
            if (to >= 0)
                change(to, toName, node);
            break;
        }
        case Op::Link: {
            const int folder = resolve(op.to, true, &name);
            if (folder < 0)
                break;
            // Found by inode because an unnamed file has no path to look up. The new name shares
            // the node, and so its content and flush state.
            node = m_byIno.value(op.ino, -1);
            if (node < 0)
                return fail(i, QStringLiteral("linked a file the record never saw come to be"));
            change(folder, name, node);
            break;
        }
        case Op::Unlink:
        case Op::Rmdir: {
            const int folder = resolve(op.path, true, &name);
            if (folder < 0)
                break;
            if (!m_nodes.at(folder).liveEntries.contains(name))
                return fail(i, QStringLiteral("removed a name the record does not know"));
            // Only the name goes. The node stays, so later calls on a descriptor still open find
            // it by inode.
            change(folder, name, -1);
            break;
        }
        case Op::Mkdir: {
            const int folder = resolve(op.path, true, &name);
            if (folder < 0)
                break;
            // Until the parent is flushed, a tree with names lost omits this folder and all below
            // it, even files that were flushed themselves.
            node = newNode(true);
            change(folder, name, node);
            m_byIno.insert(op.ino, node);
            break;
        }
        }
    }
    // Covers what came after the last flush. Its index is one past the last entry, which cutName
    // recognises.
    Cut end;
    end.at = ops.size();
    end.nodes = m_nodes;
    m_cuts.append(end);
    return true;
}

// Builds one tree from a snapshot. Both choices apply to all files and folders alike; mixtures,
// such as one file kept and another lost, are not produced.
Tree Model::build(const QVector<Node> &nodes, int contentMode, bool namesKept) const
{
    Tree tree;
    std::function<void(int, const QString &)> walk = [&](int folder, const QString &path) {
        tree.folders.append(path);
        const Node &f = nodes.at(folder);
        QMap<QString, int> entries = f.durableEntries;
        if (namesKept)
            entries = f.liveEntries;
        for (auto it = entries.cbegin(); it != entries.cend(); ++it) {
            const QString child = path + QLatin1Char('/') + it.key();
            const Node &n = nodes.at(it.value());
            if (n.folder) {
                walk(it.value(), child);
                continue;
            }
            QByteArray content = n.durable;
            const int count = n.pending.size();
            // Applies operations up to the first write of at least two bytes, keeps half of that
            // one, rounded down, and drops the rest. Truncations and one-byte writes cannot be
            // halved and are applied whole; if there is nothing else, the result equals everything
            // kept.
            if (contentMode == FirstTorn) {
                for (const ContentOp &op : n.pending) {
                    const bool tearable = !op.truncate && op.data.size() >= 2;
                    content = applied(content, op.offset, tearable ? op.data.left(op.data.size() / 2) : op.data,
                                      op.truncate);
                    if (tearable)
                        break;
                }
                tree.files.insert(child, content);
                continue;
            }
            // AllButLast and LastTorn both stop one short here; qMax covers a file with nothing
            // pending.
            const int kept = contentMode == DataLost ? 0 : contentMode == DataKept ? count : qMax(0, count - 1);
            for (int c = 0; c < kept; ++c)
                content = applied(content, n.pending.at(c).offset, n.pending.at(c).data, n.pending.at(c).truncate);
            // When the last operation is a truncation or a one-byte write, the result is the same
            // as for AllButLast.
            if (contentMode == LastTorn && count > 0 && !n.pending.last().truncate
                && n.pending.last().data.size() >= 2) {
                const ContentOp &last = n.pending.last();
                content = applied(content, last.offset, last.data.left(last.data.size() / 2), false);
            }
            tree.files.insert(child, content);
        }
    };
    for (int i = 0; i < m_tracked.size(); ++i)
        walk(m_trackedNodes.at(i), m_tracked.at(i));
    tree.folders.sort();
    return tree;
}

// The tree with nothing lost after the whole record, in the same form as readTree gives for the
// folders on disk.
Tree Model::liveEnd() const
{
    return build(m_nodes, DataKept, true);
}

// Tries ten combinations per cut, two for names and five for content, and keeps each distinct tree
// once, in order of first appearance.
QVector<State> Model::states() const
{
    QVector<State> states;
    QHash<QByteArray, int> seen;
    for (const Cut &cut : m_cuts) {
        for (int names = 0; names < 2; ++names) {
            for (int content = 0; content < ContentModes; ++content) {
                const Tree tree = build(cut.nodes, content, names == 1);
                const QByteArray key = tree.fingerprint();
                int index = seen.value(key, -1);
                if (index < 0) {
                    index = states.size();
                    seen.insert(key, index);
                    State state;
                    state.tree = tree;
                    states.append(state);
                }
                // Recorded for repeats too, so a state lists every combination that leads to it.
                // The same cut can therefore appear several times, in step with labels.
                states[index].cuts.append(cut.at);
                states[index].labels.append(QStringLiteral("%1; unflushed names %2, %3")
                                                    .arg(cutName(cut.at), names ? QStringLiteral("kept")
                                                                                : QStringLiteral("lost"),
                                                         QLatin1String(kContentModeNames[content])));
            }
        }
    }
    return states;
}

QString Model::cutName(int cut) const
{
    if (cut >= m_ops.size())
        return QStringLiteral("cut at the end");
    QString path = m_ops.at(cut).path;
    // Shortens a path under m_root to its relative part, without the slash.
    if (path.startsWith(m_root))
        path = path.mid(m_root.size() + 1);
    return QStringLiteral("cut before record entry %1, the flush of %2").arg(cut).arg(path);
}

} // namespace cutstates
