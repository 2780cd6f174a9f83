// A program linked as the portable one is (the C++ runtime static, glibc234.cc's stand-ins in
// place of glibc 2.35 and 2.36): it throws through a few frames and catches, and draws from
// std::random_device's arc4random source. tests/glibc234_test.cc runs it.
#include <cstdio>
#include <random>
#include <stdexcept>
#include <string>

namespace {

[[gnu::noinline]] int deeper(int n) {
  if (n == 0) throw std::runtime_error("thrown");
  return deeper(n - 1) + 1;
}

}  // namespace

int main() {
  try {
    deeper(5);
    std::puts("not thrown");
    return 1;
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()) != "thrown") return 1;
  }
  std::random_device rd("arc4random");
  const unsigned a = rd(), b = rd(), c = rd();
  // Three equal 32-bit draws would be a source that is not random at all.
  if (a == b && b == c) return 1;
  std::puts("caught; drew");
  return 0;
}
