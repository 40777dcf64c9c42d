#include "logtail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

void cutTornLastLine(const char *path)
{
    const int fd = ::open(path, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        // From the end backwards: a whole log ends in a line feed at once.
        char chunk[4096];
        off_t end = st.st_size;
        off_t keep = 0;
        bool found = false;
        while (end > 0 && !found) {
            const off_t start = end > off_t(sizeof chunk) ? end - off_t(sizeof chunk) : 0;
            const ssize_t n = ::pread(fd, chunk, size_t(end - start), start);
            if (n != ssize_t(end - start))
                break;
            for (ssize_t i = n; i > 0; --i) {
                if (chunk[i - 1] == '\n') {
                    keep = start + i;
                    found = true;
                    break;
                }
            }
            end = start;
        }
        // A read that failed says nothing about the tail: leave it.
        if ((found || end == 0) && keep < st.st_size && ::ftruncate(fd, keep) != 0) {
            // Left as it is; the lines before the fragment are whole.
        }
    }
    ::close(fd);
}
