#pragma once

#include <sys/types.h>

#include <cstdio>
#include <streambuf>

// The descriptor under a stream buffer, where the buffer's type tells it:
// libstdc++'s two stdio buffers, the one std::cin and std::cout have while
// synchronised with C's stdio (it goes through a FILE) and the one they get
// after sync_with_stdio(false) (it reads and writes the descriptor itself).
// Of any other buffer (a string's, a host's own) nothing is known: it may
// read from anywhere, or from nothing at all.
class StreamDescriptor {
public:
    enum class Kind {
        Unknown,  // no descriptor is known
        Synced,   // through a C stream, file()
        Buffered, // straight to the descriptor, with a buffer of its own
    };

    StreamDescriptor() = default;

    // What buffer reads or writes now, and which open file that is.
    static StreamDescriptor of(std::streambuf* buffer);

    Kind kind() const { return m_kind; }
    bool known() const { return m_kind != Kind::Unknown; }
    int fd() const { return m_fd; }
    std::FILE* file() const { return m_file; }
    bool open() const { return m_open; }

    // Whether this is still the descriptor earlier was: the same number on
    // the same open file. A number closed meanwhile may have been taken by
    // whatever the process opened next, so it counts as another.
    bool sameAs(const StreamDescriptor& earlier) const;

private:
    Kind m_kind = Kind::Unknown;
    int m_fd = -1;
    std::FILE* m_file = nullptr;
    bool m_open = false;
    dev_t m_device = 0;
    ino_t m_inode = 0;
};
