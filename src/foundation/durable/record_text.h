#pragma once

#include "foundation/durable/staged_record.h"
#include "foundation/i18n.h"

#include <cstddef>
#include <string>

namespace utils {

// The bytes of a StagedRecord on disk: "key=value" fields, each ended by a
// NUL (the one byte no path can hold), and a last field "end". A record
// without its end was cut short while it was written, and was never acted
// on.
//
//   format=2  owner=<pid>
//   dir=<directory>...                  the targets' directories
//   made=<directory>...                 made for the targets, outermost first
//   target=<dir index>/<name>  staged=<name>  backup=<name or empty>
//   size=<bytes>  sha256=<hex>  inode=<device>:<inode>  old=<device>:<inode>
//                                       (per target; the staged file, the backup)
//   end
//
// Records of the first format named whole paths and no content; they are
// still read, so that a change an older version left half done is undone.
class RecordText {
public:
    enum class Parse { Complete, CutShort, Refused };

    // The largest record the largest set (one file per archive member of an
    // import) can write, with room to spare; a file named like a record
    // that is larger is none.
    static std::size_t maxSize();

    static std::string serialize(const StagedRecord& record);
    // Fills record from text. Refused: *why says what is wrong (another
    // format version among it).
    static Parse parse(const std::string& text, StagedRecord& record, I18n* why);
};

} // namespace utils
