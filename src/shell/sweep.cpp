// Runs on the watchdog thread: no Qt, no locks shared with the main thread;
// only the fixed paths of the sweep list and buffers on the stack. Never
// called from a signal handler (opendir allocates).

#include "sweep.h"

#include "guardstate.h"

#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace guard {

namespace {

// A slot path has at most 511 bytes and an entry name at most 255, so a work
// folder path fits in 767 bytes and an entry inside it in 1023.
constexpr size_t kPathBytes = 1024;

const char *const kWorkPrefixes[] = {"gen-", "import-", "sign-", "send-", "verify-"};

// Never acts on a cut-off path: it could name something else.
bool joinPath(char (&out)[kPathBytes], const char *folder, const char *name)
{
    const int n = snprintf(out, sizeof out, "%s/%s", folder, name);
    return n > 0 && static_cast<size_t>(n) < sizeof out;
}

bool isWorkFolderName(const char *name)
{
    for (const char *prefix : kWorkPrefixes) {
        if (strncmp(name, prefix, strlen(prefix)) == 0)
            return true;
    }
    return false;
}

// Leaves hidden entries and sub-folders alone: unlink() fails on folders.
void emptyPlainFolder(const char *folder, char (&path)[kPathBytes])
{
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return;
    while (const struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] == '.')
            continue;
        if (joinPath(path, folder, entry->d_name))
            unlink(path);
    }
    closedir(dir);
}

void removeWorkFolders(const char *folder, char (&path)[kPathBytes], char (&subPath)[kPathBytes])
{
    DIR *dir = opendir(folder);
    if (dir == nullptr)
        return;
    while (const struct dirent *entry = readdir(dir)) {
        if (!isWorkFolderName(entry->d_name))
            continue;
        if (!joinPath(subPath, folder, entry->d_name))
            continue;
        DIR *sub = opendir(subPath);
        if (sub == nullptr)
            continue;
        while (const struct dirent *inner = readdir(sub)) {
            if (strcmp(inner->d_name, ".") == 0 || strcmp(inner->d_name, "..") == 0)
                continue;
            if (joinPath(path, subPath, inner->d_name))
                unlink(path);
        }
        closedir(sub);
        // Fails, and keeps the folder, when a nested folder is left in it.
        rmdir(subPath);
    }
    closedir(dir);
}

} // namespace

void plaintextSweep()
{
    char path[kPathBytes];
    char subPath[kPathBytes];
    for (int slot = 0; slot < 3; ++slot) {
        if (sweepList[slot][0] != '\0')
            emptyPlainFolder(sweepList[slot], path);
    }
    if (sweepList[3][0] != '\0')
        removeWorkFolders(sweepList[3], path, subPath);
}

} // namespace guard
