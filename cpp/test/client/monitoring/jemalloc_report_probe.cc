// Prints the allocator page's text after one allocator message, for the test that runs this
// program with jemalloc preloaded: jemalloc writes its statistics through its message hook when
// no write callback is given, so the report lands in the ring too.

#include <cstdio>
#include <memory>

#include "client/monitoring/jemalloc_hooks.h"

int main() {
  auto ring = std::make_unique<norvane::JemallocMessageRing>();
  norvane::SetJemallocMessageRing(ring.get());
  norvane::CallMallocStatsPrint(nullptr, nullptr, "a");
  const std::string report = norvane::JemallocReport(*ring);
  std::fwrite(report.data(), 1, report.size(), stdout);
  norvane::ClearJemallocMessageRing(ring.get());
  return 0;
}
