#pragma once

#include <set>
#include <string>

struct archive;

// Writes a gzip tar of the installed products' certificates and a
// "data.json" description of the host, for another tool to read.
class ExportService {
public:
    // True only when the whole archive is in place at path. It is built
    // beside path under a temporary name and renamed over path at the end,
    // so a failure leaves no truncated archive, and a link at path is
    // replaced, never followed. Only nothing, a regular file or a link to a
    // regular file or to nothing is replaced: a device, FIFO, socket or
    // directory at path, or a link to one, is refused and left as it was.
    // The path is looked at again right before the rename; where nothing
    // stood, whatever appeared there meanwhile is kept and the export fails.
    // Where a file stood, it is exchanged with the archive, and anything
    // else put there meanwhile is exchanged back (where the file system
    // cannot exchange names, a plain rename replaces it, but never a
    // directory).
    bool exportData(const std::string& path, const std::set<std::string>& productIds);

    // The entries of the installed products among ids, in id order; false
    // when an entry cannot be written.
    bool compressProducts(archive* writer, const std::set<std::string>& ids);

    // One regular file entry; false when libarchive refuses any part of it.
    bool addEntry(archive* writer, const std::string& name, const char* data, unsigned long size);
};
