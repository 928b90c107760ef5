#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Access to the test sandbox (tests/support/runner/sandbox_launcher.cpp)
// from inside a test.
namespace ms::test {

// True when the test runs inside the sandbox launcher.
bool inSandbox();

// The lines the sandbox's /dev/log received so far, oldest first.
std::vector<std::string> syslogLines();

// Waits until a captured syslog line contains needle; returns that line or
// an empty text after the timeout.
std::string waitForSyslog(const std::string& needle,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The library reads its configuration while it loads, so a test that needs
// a particular file at load time runs its body again in a fresh process of
// the same test program (started by exec): the parent places the file,
// re-runs just the current test, and reports whether the child passed.
//
//   TEST(Config, ReadAtLoad) {
//       if (!ms::test::isChild()) {
//           EXPECT_TRUE(ms::test::rerunInChild({"server:\n  port: 8443\n"}));
//           return;
//       }
//       ... assertions run in the child ...
//   }
struct ChildOptions {
    std::string config;                   // written to the config path unless unset
    bool writeConfig = true;              // false: leave the config path alone
    std::vector<std::string> environment; // extra "NAME=value" entries
    int uid = -1;                         // run the child under this uid/gid (setpriv)
    int gid = -1;
};

bool isChild();
bool rerunInChild(const ChildOptions& options);
// The same, answering the child's exit status (-1 when it could not start
// or a signal ended it), for a child that may end on purpose part-way. A
// child that skipped itself skips the test too (answering 0).
int rerunInChildStatus(const ChildOptions& options);

// The "nobody" ids, for cases that must run without privileges.
int nobodyUid();
int nobodyGid();

// Runs a command line through /bin/sh and returns its exit status; output
// is appended to *output when given.
int runCommand(const std::string& command, std::string* output = nullptr);

// Runs fn in a fresh process without a controlling terminal whose standard
// input holds line, and returns what fn left of it unread, as the host
// program would go on to read it through std::cin ("child failed" when fn
// answers false). Shows that nothing prompts the host program's
// user, e.g. OpenSSL asking for a pass phrase. The fresh process is a re-run
// of the current test (started by exec, never a forked copy of this one)
// that stops right after the matching call, so everything the test did
// before the call is done again there.
std::string inputLeftAfter(const std::string& line, const std::function<bool()>& fn);

// Creates a fresh directory below $TMPDIR (the sandbox's own temporary
// directory inside the sandbox).
std::string makeTempDir(const std::string& prefix = "ms-test");

std::string readText(const std::string& path);
void writeText(const std::string& path, const std::string& text);

} // namespace ms::test
