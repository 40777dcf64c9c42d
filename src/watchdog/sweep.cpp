// Runs on the watchdog thread: no Qt, no locks shared with the main thread;
// only the fixed paths of the sweep list. Never called from a signal handler
// (opendir allocates).
//
// Every folder is opened without following a symbolic link and emptied
// through its descriptor: the download folder is open to other programs, and
// a link planted there (or in a work folder's place) must not turn the sweep
// onto files elsewhere.

#include "sweep.h"

#include "guardstate.h"

#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace guard {

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

const char *const kWorkPrefixes[] = {"gen-", "import-", "sign-", "send-", "verify-"};

bool isWorkFolderName(const char *name)
{
    for (const char *prefix : kWorkPrefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// Takes over fd: closed with the stream, or at once when that fails.
DIR *openFolder(int fd)
{
    if (fd < 0)
        return nullptr;
    DIR *dir = fdopendir(fd);
    if (dir == nullptr)
        close(fd);
    return dir;
}

// Leaves hidden entries and sub-folders alone: unlinkat() without
// AT_REMOVEDIR fails on folders.
void emptyPlainFolder(const char *folder)
{
    DIR *dir = openFolder(open(folder, kFolderFlags));
    if (dir == nullptr)
        return;
    const int fd = dirfd(dir);
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        unlinkat(fd, entry->d_name, 0);
    }
    closedir(dir);
}

void removeWorkFolders(const char *folder)
{
    DIR *dir = openFolder(open(folder, kFolderFlags));
    if (dir == nullptr)
        return;
    const int fd = dirfd(dir);
    while (const struct dirent *entry = readdir(dir)) {
        if (!isWorkFolderName(entry->d_name))
            continue;
        // Fails for plain files and links: they stay.
        DIR *sub = openFolder(openat(fd, entry->d_name, kFolderFlags));
        if (sub == nullptr)
            continue;
        const int subFd = dirfd(sub);
        while (const struct dirent *inner = readdir(sub)) {
            if (strcmp(inner->d_name, ".") == 0 || strcmp(inner->d_name, "..") == 0)
                continue;
            unlinkat(subFd, inner->d_name, 0);
        }
        closedir(sub);
        // Fails, and keeps the folder, when a nested folder is left in it.
        unlinkat(fd, entry->d_name, AT_REMOVEDIR);
    }
    closedir(dir);
}

} // namespace

void plaintextSweep()
{
    for (int slot = 0; slot < 3; ++slot) {
        if (sweepList[slot][0] != '\0')
            emptyPlainFolder(sweepList[slot]);
    }
    if (sweepList[3][0] != '\0')
        removeWorkFolders(sweepList[3]);
}

} // namespace guard
