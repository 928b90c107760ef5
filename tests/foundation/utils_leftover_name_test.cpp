#include "foundation/durable/leftover_name.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

using utils::LeftoverName;

namespace {

// Recovery removes what this reading calls a leftover of a process that is
// gone: a name it misreads costs a file of the host, a leftover it does not
// recognise keeps a key in a hidden file.
TEST(LeftoverName, NamesAreReadBackAsTheyAreMadeAndNothingElseCounts)
{
    using Kind = LeftoverName::Kind;
    const pid_t self = ::getpid();
    std::string staged = LeftoverName::stagedTemplate("5-key.pem");
    staged.replace(staged.size() - 6, 6, "aZ09xY");
    struct Case {
        std::string name;
        bool leftover;
        Kind kind;
        pid_t owner; // 0: none named
        std::string file;
    };
    const Case cases[] = {
        {staged, true, Kind::Staged, self, "5-key.pem"},
        {LeftoverName::backup("cert.pem"), true, Kind::Backup, self, "cert.pem"},
        {LeftoverName::backup("cert.pem") + ".3", true, Kind::Backup, self, "cert.pem"},
        {LeftoverName::record(7), true, Kind::Record, self, ""},
        // What earlier versions left.
        {".cert.pem.tmp-Ab3dEf", true, Kind::Staged, 0, "cert.pem"},
        {".cert.pem.old-1234-0", true, Kind::Backup, 1234, "cert.pem"},
        // The copy a backup is made from where no hard link can be made.
        {"..cert.pem.old-42.tmp-42-abcdef", true, Kind::Staged, 42, ".cert.pem.old-42"},
        // A file named like a leftover is still the file it is named for.
        {".x.tmp-1-abcdef.old-5", true, Kind::Backup, 5, "x.tmp-1-abcdef"},
        // Process ids of six and seven digits, up to the kernel's largest.
        {".5-key.pem.tmp-123456-abcdef", true, Kind::Staged, 123456, "5-key.pem"},
        {".cert.pem.old-4194304", true, Kind::Backup, 4194304, "cert.pem"},
        {".cert.pem.old-999999.2", true, Kind::Backup, 999999, "cert.pem"},
        {".morvek-subscription.commit-4194304-12", true, Kind::Record, 4194304, ""},
        // A record set aside, under its own name and when that was taken.
        {LeftoverName::setAside(LeftoverName::record(7), 0), true, Kind::SetAside, self, ""},
        {".morvek-subscription.refused-4194304-3.2", true, Kind::SetAside, 4194304, ""},
        // Numbers no process id can be: an administrator's dated copy, one
        // above the largest, zero, a leading zero.
        {".cert.pem.old-20240101", false, Kind::Staged, 0, ""},
        {".cert.pem.old-4194305", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-4194305-abcdef", false, Kind::Staged, 0, ""},
        {".morvek-subscription.commit-4194305-0", false, Kind::Staged, 0, ""},
        {".morvek-subscription.refused-4194305-0", false, Kind::Staged, 0, ""},
        {".cert.pem.old-0123", false, Kind::Staged, 0, ""},
        {".morvek-subscription.refused-12-0.x", false, Kind::Staged, 0, ""},
        {"cert.pem", false, Kind::Staged, 0, ""},
        {"cert.pem.tmp-12-abcdef", false, Kind::Staged, 0, ""},
        {".cert.pem", false, Kind::Staged, 0, ""},
        {"..tmp-12-abcdef", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-12-abcde", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-12-abc/ef", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-x2-abcdef", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-0-abcdef", false, Kind::Staged, 0, ""},
        {".cert.pem.tmp-99999999999-abcdef", false, Kind::Staged, 0, ""},
        {".cert.pem.old-", false, Kind::Staged, 0, ""},
        {".cert.pem.old-12.x", false, Kind::Staged, 0, ""},
        {".morvek-subscription.commit-12", false, Kind::Staged, 0, ""},
        {".morvek-subscription.commit-12-", false, Kind::Staged, 0, ""},
        {".other.commit-12-0", false, Kind::Staged, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = LeftoverName::parse(c.name);
        ASSERT_EQ(parsed.has_value(), c.leftover);
        if (!parsed)
            continue;
        EXPECT_EQ(static_cast<int>(parsed->kind), static_cast<int>(c.kind));
        EXPECT_EQ(parsed->owner.value_or(0), c.owner);
        EXPECT_EQ(parsed->file, c.file);
    }
}

} // namespace
