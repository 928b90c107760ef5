/*
 * Finds the descriptor under a stdio-backed stream buffer by the buffer's dynamic type and records
 * the device and inode open there, so that sameAs can tell whether a later lookup still names the
 * same open file.
 */
#include "services/stream_descriptor.h"

#include <sys/stat.h>

#include <ext/stdio_filebuf.h>
#include <ext/stdio_sync_filebuf.h>

StreamDescriptor StreamDescriptor::of(std::streambuf* buffer)
{
    StreamDescriptor found;
    // A synced buffer with a null FILE stays Unknown with descriptor -1.
    if (auto* synced = dynamic_cast<__gnu_cxx::stdio_sync_filebuf<char>*>(buffer)) {
        found.m_file = synced->file();
        if (found.m_file != nullptr) {
            found.m_kind = Kind::Synced;
            found.m_fd = fileno(found.m_file);
        }
    } else if (auto* own = dynamic_cast<__gnu_cxx::stdio_filebuf<char>*>(buffer)) {
        // -1 once the buffer was closed: then it reads and writes nothing.
        found.m_fd = own->fd();
        if (found.m_fd >= 0)
            found.m_kind = Kind::Buffered;
    }
    struct stat info {};
    // When fstat fails, m_open stays false, so sameAs never matches this descriptor to another
    // known one.
    if (found.m_fd >= 0 && fstat(found.m_fd, &info) == 0) {
        found.m_open = true;
        found.m_device = info.st_dev;
        found.m_inode = info.st_ino;
    }
    return found;
}

bool StreamDescriptor::sameAs(const StreamDescriptor& earlier) const
{
    // Two unknown descriptors count as the same; an unknown one never matches a known one.
    if (!known() || !earlier.known())
        return known() == earlier.known();
    return m_fd == earlier.m_fd && m_open && earlier.m_open && m_device == earlier.m_device &&
           m_inode == earlier.m_inode;
}
