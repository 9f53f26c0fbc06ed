/*
 * Keeps the process's one coded segment factory behind a mutex and hands out copies, so that a
 * caller runs its copy without holding the lock.
 */
#include "client/file/coded_segment_factory.h"

#include <mutex>
#include <utility>

#include "client/segment/base_segment.h"

namespace norvane {
namespace {

std::mutex& FactoryMutex() {
  static std::mutex* mutex = new std::mutex();
  return *mutex;
}

// Never deleted, so a call during static destruction still finds it.
CodedSegmentFactory& Factory() {
  static CodedSegmentFactory* factory = new CodedSegmentFactory();
  return *factory;
}

}  // namespace

void SetCodedSegmentFactory(CodedSegmentFactory factory) {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  Factory() = std::move(factory);
}

CodedSegmentFactory GetCodedSegmentFactory() {
  std::lock_guard<std::mutex> lock(FactoryMutex());
  return Factory();
}

}  // namespace norvane
