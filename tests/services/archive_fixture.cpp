#include "archive_fixture.h"

#include "foundation/logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace fs = std::filesystem;

void ArchiveFixture::SetUp()
{
    if (!ms::test::inSandbox())
        GTEST_SKIP() << "needs the sandbox";
    if (ms::test::pkiDir().empty())
        GTEST_FAIL() << "the test PKI could not be made";
    for (const std::string& dir : {CONSUMER_DIR, ENTITLEMENT_DIR, INTERMEDIATE_DIR, PRODUCT_DIR})
        fs::create_directories(dir);
    m_work = ms::test::makeTempDir("archive");
    m_log = m_work + "/library.log";
    Logger::m_logFilePath = m_log;
    Logger::m_isJson = false;
    Logger::m_isSyslog = true;
}

void ArchiveFixture::TearDown()
{
    Logger::m_logFilePath.clear();
    Logger::m_isSyslog = false;
}

std::string ArchiveFixture::makeArchive(const web::json::value& spec, const std::string& name)
{
    const std::string specFile = m_work + "/" + name + ".json";
    const std::string archive = m_work + "/" + name;
    ms::test::writeText(specFile, spec.serialize());
    std::string output;
    const int rc = ms::test::runCommand(MS_TEST_PYTHON " " MS_TEST_SOURCE_DIR "/services/make_archive.py " + specFile +
                                            " " + archive,
                                        &output);
    EXPECT_EQ(rc, 0) << output;
    return archive;
}

bool ArchiveFixture::Entry::operator==(const Entry& other) const
{
    return type == other.type && mode == other.mode && uid == other.uid && content == other.content;
}

std::map<std::string, ArchiveFixture::Entry> ArchiveFixture::snapshot(const std::string& dir)
{
    std::map<std::string, Entry> result;
    for (const auto& item : fs::recursive_directory_iterator(dir)) {
        struct stat info {};
        lstat(item.path().c_str(), &info);
        Entry entry{"other", static_cast<mode_t>(info.st_mode & 07777), info.st_uid, {}};
        if (S_ISREG(info.st_mode)) {
            entry.type = "file";
            entry.content = ms::test::readText(item.path().string());
        } else if (S_ISDIR(info.st_mode)) {
            entry.type = "dir";
        } else if (S_ISLNK(info.st_mode)) {
            entry.type = "link";
            entry.content = fs::read_symlink(item.path()).string();
        }
        result[item.path().string()] = entry;
    }
    return result;
}

mode_t ArchiveFixture::modeOf(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

std::string eventLine(const std::string& action, const std::string& text)
{
    const std::string event = "type=SUBSCRIPTION action='" + action + "' text='";
    for (int i = 0; i < 200; ++i) {
        for (const auto& line : ms::test::syslogLines()) {
            const auto start = line.find(event);
            if (start != std::string::npos && line.find(text, start) != std::string::npos)
                return line;
        }
        usleep(10000);
    }
    return {};
}

namespace {

web::json::value entry(const std::string& name, const std::string& type)
{
    auto value = web::json::value::object();
    value["name"] = web::json::value::string(name);
    value["type"] = web::json::value::string(type);
    return value;
}

} // namespace

web::json::value fileEntry(const std::string& name, const std::string& source, int mode)
{
    auto value = entry(name, "file");
    value["source"] = web::json::value::string(source);
    value["mode"] = web::json::value::number(mode);
    return value;
}

web::json::value textEntry(const std::string& name, const std::string& text, int mode)
{
    auto value = entry(name, "file");
    value["text"] = web::json::value::string(text);
    value["mode"] = web::json::value::number(mode);
    return value;
}

web::json::value linkEntry(const std::string& name, const std::string& type, const std::string& target)
{
    auto value = entry(name, type);
    value["link"] = web::json::value::string(target);
    return value;
}

web::json::value specialEntry(const std::string& name, const std::string& type)
{
    return entry(name, type);
}

web::json::value entries(const std::vector<web::json::value>& list)
{
    auto array = web::json::value::array(list.size());
    for (std::size_t i = 0; i < list.size(); ++i)
        array[i] = list[i];
    return array;
}
