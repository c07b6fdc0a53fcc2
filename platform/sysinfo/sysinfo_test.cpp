/*
 * Checks the os-release parser on fixed texts, then the two machine queries on whatever host runs
 * the test.
 */
#include "platform/sysinfo/sysinfo.h"

#include <gtest/gtest.h>

namespace platform::sysinfo {
namespace {

TEST(OSReleaseName, Table) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "Debian GNU/Linux 12 (bookworm)"},
      {"NAME=Fedora\nVERSION_ID=39\n", "Fedora 39"},
      {"NAME='Arch Linux'\n", "Arch Linux"},
      {"# comment\nPRETTY_NAME=\"Say \\\"hi\\\"\"\n", "Say \"hi\""},
      {"ID=debian\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(OSReleaseName(c.text), c.want) << c.text;
}

// The real names are unknown here, so it only asks that both exist.
TEST(SysInfo, ThisMachine) {
  std::string host;
  // An error converts to true when set, so false means success.
  EXPECT_FALSE(HostName(&host));
  EXPECT_FALSE(host.empty());
  EXPECT_FALSE(SystemName().empty());
}

}  // namespace
}  // namespace platform::sysinfo
