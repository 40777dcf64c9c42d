#pragma once

// A pipe filled until it takes no more, whose reader never reads until the
// test says so: standard error of a process whose journal or terminal has
// stopped reading.

#include <QByteArray>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

class FullPipe
{
public:
    FullPipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
            return;
        m_read = fds[0];
        m_write = fds[1];
        // Whole pages first, then single bytes for the last partly used one:
        // afterwards no write of any size fits.
        const QByteArray page(4096, 'x');
        for (int chunk : {page.size(), 1}) {
            for (;;) {
                const ssize_t n = write(m_write, page.constData(), size_t(chunk));
                if (n <= 0)
                    break;
                m_filled += int(n);
            }
        }
        if (errno != EAGAIN)
            m_filled = -1;
        // Given to a child, the write end blocks, as a terminal's or a
        // journal's would.
        fcntl(m_write, F_SETFL, 0);
    }
    ~FullPipe()
    {
        for (int fd : {m_read, m_write}) {
            if (fd >= 0)
                close(fd);
        }
    }

    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;

    bool ok() const { return m_read >= 0 && m_filled > 0; }
    int writeFd() const { return m_write; }

    // Reads what is in the pipe now, making room for the writers; kept for
    // takeWritten().
    void drain()
    {
        char buf[65536];
        ssize_t n;
        while ((n = read(m_read, buf, sizeof buf)) > 0)
            m_drained.append(buf, int(n));
    }

    // Call once the writers are gone: what they got into the pipe beyond
    // the filling.
    QByteArray takeWritten()
    {
        drain();
        return m_drained.mid(m_filled);
    }

private:
    int m_read = -1;
    int m_write = -1;
    int m_filled = 0;
    QByteArray m_drained;
};
