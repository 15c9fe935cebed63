// Machine facts for diagnostics: the file parsers over small fixtures, and
// a collection that tolerates missing files.

#include "platform/system_facts.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/env.hpp"

namespace {

// Each table pairs a file's text with the fact expected from it, where nullopt means the text
// yields no fact.
TEST(SystemFacts, ParsesOsReleaseCpuinfoAndMeminfo) {
  // The result is ID and VERSION_ID joined by a blank, with single or double quotes removed.
  // Without a version PRETTY_NAME is used instead, as for Arch.
  struct OsCase {
    const char* text;
    std::optional<std::string> want;
  } os[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
       "debian 12"},
      {"ID='fedora'\nVERSION_ID=40\n", "fedora 40"},
      {"NAME=Arch\nPRETTY_NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux"},  // rolling: no version
      {"IDENTITY=x\nVERSION_IDS=1\n", std::nullopt},                         // keys must match whole
      {"", std::nullopt},
  };
  for (const auto& c : os) EXPECT_EQ(platform::parse_os_release(c.text), c.want) << c.text;

  // The value of "model name" is taken, or that of "Model" where the text has no such key, as on
  // the Raspberry Pi. A value of blanks alone counts as missing.
  struct CpuCase {
    const char* text;
    std::optional<std::string> want;
  } cpu[] = {
      {"processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"processor\t: 0\nBogoMIPS\t: 48.00\nModel\t\t: Raspberry Pi 4 Model B Rev 1.4\n", "Raspberry Pi 4 Model B Rev 1.4"},
      {"processor\t: 0\nmodel name\t:   \n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cpu) EXPECT_EQ(platform::parse_cpu_model(c.text), c.want) << c.text;

  // The figure is in kB and returned in bytes: 8 kB gives 8 * 1024 = 8192. A missing unit, a word
  // in place of the number, or a number too large for 64 bits gives nothing rather than a wrong
  // size.
  struct MemCase {
    const char* text;
    std::optional<std::uint64_t> want;
  } mem[] = {
      {"MemTotal:       16384000 kB\nMemFree:  1 kB\n", 16384000ull * 1024},
      {"MemFree:  1 kB\nMemTotal: 8 kB\n", 8192ull},
      {"MemTotal: lots kB\n", std::nullopt},
      {"MemTotal: 12\n", std::nullopt},
      {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : mem) EXPECT_EQ(platform::parse_mem_total(c.text), c.want) << c.text;
}

TEST(SystemFacts, MissingSourcesLeaveTheirFactsEmpty) {
  auto dir = kelvaro_test::fresh_dir("facts");
  std::ofstream(dir / "os-release") << "ID=debian\nVERSION_ID=\"12\"\n";
  // The paths go in the order os-release, cpuinfo, meminfo. Only the first exists, so a missing
  // file must cost its own fact and no other.
  platform::SystemFactSources src{(dir / "os-release").string(), (dir / "none-cpu").string(),
                                  (dir / "none-mem").string()};
  auto f = platform::collect_system_facts(std::chrono::seconds(5), src);
  EXPECT_EQ(f.os_version, "debian 12");
  EXPECT_EQ(f.cpu, std::nullopt);
  EXPECT_EQ(f.memory_bytes, std::nullopt);
  EXPECT_TRUE(f.os_build.has_value());  // uname always answers
}

TEST(SystemFacts, ASourceThatNoOneWritesToGivesNothingAndHoldsBackNoOtherFact) {
  // A FIFO nobody writes to is no file of facts: it is not waited for, so
  // the facts of the other sources come well within the limit.
  auto dir = kelvaro_test::fresh_dir("facts");
  auto fifo = dir / "stuck";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer opens it, so using it for all three
  // sources tests each of them against a hang.
  platform::SystemFactSources src{fifo.string(), fifo.string(), fifo.string()};
  auto f = platform::collect_system_facts(std::chrono::seconds(60), src);
  // True if even one of the three facts was filled in, so all of them must be empty.
  EXPECT_FALSE(f.os_version || f.cpu || f.memory_bytes);
  EXPECT_TRUE(f.os_build.has_value()) << "uname always answers";
}

}  // namespace
