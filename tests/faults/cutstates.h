#pragma once

// What a power cut could leave of the files a process wrote, built from the
// fault injector's record of its file calls (faultinject.c, recording).
//
// The disk is taken to be as strict as POSIX allows: a file's data reaches
// it only with an fsync or fdatasync of that file, and a folder's entries
// (a create, a rename, a link, an unlink, a mkdir) only with an fsync of the
// folder. A cut therefore keeps of each file its data as of its last flush
// and of each folder its entries as of its last flush, plus some of what
// came after: nothing of it, up to the first unflushed write cut halfway,
// all of it but the last call, all but the last write's second half, or
// all of it; and for the folders none or all of their unflushed changes.
// Each way applies to every file and folder at once, so that a rename
// kept with the renamed file's data lost is among the states. A cut point between two flushes can leave no
// state that the point just before the next flush cannot leave too, so the
// cuts tried are those just before each flush, and the end.

#include <QByteArray>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVector>

namespace cutstates {

// One entry of the record.
struct Op
{
    enum Kind { Open, Write, Truncate, Flush, Rename, Link, Unlink, Rmdir, Mkdir, Note };
    Kind kind = Note;
    QString path; // for Rename the old name, for Note the text
    QString to; // Rename, Link: the new name
    quint64 ino = 0;
    qint64 offset = 0;
    qint64 length = 0;
    int flags = 0;
    bool folder = false; // Flush: of a folder
    QByteArray data; // Write
};

// False, with what is wrong, for a record the parse cannot read.
bool parseRecord(const QByteArray &bytes, QVector<Op> &ops, QString *error);

// Files and folders below a root, by path relative to it.
struct Tree
{
    QMap<QString, QByteArray> files;
    QStringList folders; // sorted
    bool operator==(const Tree &other) const { return files == other.files && folders == other.folders; }
    bool operator!=(const Tree &other) const { return !(*this == other); }
    QByteArray fingerprint() const;
};

// What lies below root/tracked for each tracked folder; entries named
// skipped (at any depth) are left out.
Tree readTree(const QString &root, const QStringList &tracked, const QStringList &skipped);
// Creates the folders and files of tree below root.
bool writeTree(const Tree &tree, const QString &root);

struct State
{
    Tree tree;
    // The cut points (index of the record entry before which power went;
    // the record's length for the end) that can leave this state, and how.
    QVector<int> cuts;
    QStringList labels;
};

class Model
{
public:
    // root: the folder the recorded run's paths lie below; tracked: the
    // folders below it whose files are followed, each there before the run
    // and taken as on disk; skipped: entry names left out at any depth.
    Model(const QString &root, const QStringList &tracked, const QStringList &skipped);

    // Replays the record from the files as they are now (before the run).
    // False when the record cannot be replayed: a call the recorder missed
    // shows as a write to a file that never came to be, say.
    bool load(const QString &root);
    bool replay(const QVector<Op> &ops, QString *error);

    // What the record says the tracked folders hold at its end: the real
    // folders must hold the same, or the recorder missed a call.
    Tree liveEnd() const;
    // The states a cut can leave, each once, with every cut point and way
    // that leaves it.
    QVector<State> states() const;
    // The record entries the cuts stand before, for naming them.
    QString cutName(int cut) const;

private:
    struct ContentOp
    {
        bool truncate = false;
        qint64 offset = 0;
        QByteArray data; // truncate: empty, offset is the length
    };
    struct Node
    {
        bool folder = false;
        QByteArray durable;
        QVector<ContentOp> pending;
        QByteArray live;
        // Folders: entries as flushed, the changes since, and as they are now.
        QMap<QString, int> durableEntries;
        QVector<QPair<QString, int>> pendingEntries; // -1 removes the name
        QMap<QString, int> liveEntries;
    };
    struct Cut
    {
        int at = 0;
        QVector<Node> nodes;
    };

    bool followed(const QString &absolute) const;
    int resolve(const QString &absolute, bool parent, QString *name) const;
    int newNode(bool folder);
    void change(int folder, const QString &name, int node);
    void changeContent(int node, const ContentOp &op);
    Tree build(const QVector<Node> &nodes, int contentMode, bool namesKept) const;

    QString m_root;
    QStringList m_tracked;
    QStringList m_skipped;
    QVector<int> m_trackedNodes;
    QVector<Node> m_nodes;
    QHash<quint64, int> m_byIno;
    QVector<Cut> m_cuts;
    QVector<Op> m_ops;
};

} // namespace cutstates
