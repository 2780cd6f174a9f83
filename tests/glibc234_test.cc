// The portable program's stand-ins for _dl_find_object (glibc 2.35) and arc4random (glibc
// 2.36): compared with glibc's own on this host, and at work in a program linked as the
// portable one is.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <set>
#include <string>

#include "tests/support/process.h"

// glibc234.cc compiled a second time under these names, beside glibc's own.
extern "C" int compat_dl_find_object(void* pc, dl_find_object* result) noexcept;
extern "C" std::uint32_t compat_arc4random() noexcept;

namespace {

int inThisProgram() { return 1; }

TEST(Glibc234, FindObjectAgreesWithGlibc) {
  int onTheStack = 0;
  auto heap = std::make_unique<int>(0);
  const struct {
    const char* what;
    void* pc;
  } cases[] = {
      {"this program", reinterpret_cast<void*>(&inThisProgram)},
      {"the C library", reinterpret_cast<void*>(&std::fopen)},
      {"the C++ runtime", reinterpret_cast<void*>(&std::terminate)},
      {"the stack", &onTheStack},
      {"the heap", heap.get()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dl_find_object want{}, got{};
    const int wantFound = ::_dl_find_object(c.pc, &want);
    ASSERT_EQ(compat_dl_find_object(c.pc, &got), wantFound);
    if (wantFound != 0) continue;
    // What the unwinder reads, and bounds that hold the address within glibc's own.
    EXPECT_EQ(got.dlfo_eh_frame, want.dlfo_eh_frame);
    EXPECT_NE(got.dlfo_eh_frame, nullptr);
    EXPECT_LE(got.dlfo_map_start, c.pc);
    EXPECT_GT(got.dlfo_map_end, c.pc);
    EXPECT_GE(got.dlfo_map_start, want.dlfo_map_start);
    EXPECT_LE(got.dlfo_map_end, want.dlfo_map_end);
  }
}

TEST(Glibc234, Arc4randomDraws) {
  std::set<std::uint32_t> seen;
  for (int i = 0; i < 64; ++i) seen.insert(compat_arc4random());
  // 64 draws of 32 bits: a repeat is a one-in-a-hundred-million event.
  EXPECT_EQ(seen.size(), 64u);
}

TEST(Glibc234, ProbeUnwindsAndDrawsAndNeedsNothingNewer) {
  const std::string probe = GLIBC234_PROBE;
  testsupport::Process p(probe, {}, testsupport::Env({}));
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(), "caught; drew\n");
  std::string symbols;
  FILE* f = ::popen(("objdump -T '" + probe + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) symbols.append(buf, n);
  ::pclose(f);
  EXPECT_EQ(symbols.find("_dl_find_object"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find("arc4random"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find("GLIBC_2.35"), std::string::npos) << symbols;
  EXPECT_EQ(symbols.find("GLIBC_2.36"), std::string::npos) << symbols;
}

// Bound to glibc 2.28's versions on this machine's glibc: constructors and destructors once
// each, threads, the loader and stat through the stand-ins; no symbol of the program newer
// than 2.28. (tests/debian11_test.cc runs the same probe on glibc 2.31.)
TEST(Glibc228, ProbeRunsItsConstructorsOnceAndNeedsNothingNewer) {
  const std::string probe = GLIBC228_PROBE;
  testsupport::Process p(probe, {}, testsupport::Env({}));
  ASSERT_EQ(p.Wait(std::chrono::seconds(30)), 0) << p.Stdout() << p.Stderr();
  EXPECT_EQ(p.Stdout(),
            "constructed 2; thread ran, dl found cos, stat answers, signal names known\n"
            "destroyed\n");
  std::string symbols;
  FILE* f = ::popen(("objdump -T '" + probe + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) symbols.append(buf, n);
  ::pclose(f);
  const std::regex version(R"(\(GLIBC_2\.(\d+)(\.\d+)?\)\s+(\S+))");
  std::string newer;
  for (std::sregex_iterator i(symbols.begin(), symbols.end(), version), end; i != end; ++i) {
    if (std::stoi((*i)[1]) > 28) newer += (*i)[0].str() + "\n";
  }
  EXPECT_EQ(newer, "") << "symbols newer than glibc 2.28";
  EXPECT_EQ(symbols.find("__libc_single_threaded"), std::string::npos) << symbols;
}

}  // namespace
