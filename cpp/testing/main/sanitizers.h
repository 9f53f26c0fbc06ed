// NORVANE_THREAD_SANITIZER is defined in a ThreadSanitizer build, for tests whose bounds or
// expectations differ there (the checker runs the code several times slower, and reports some
// errors itself). gcc names such a build with a macro, clang with a feature test.

#ifndef NORVANE_TESTING_MAIN_SANITIZERS_H_
#define NORVANE_TESTING_MAIN_SANITIZERS_H_

#if defined(__SANITIZE_THREAD__)
#define NORVANE_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define NORVANE_THREAD_SANITIZER 1
#endif
#endif

#endif  // NORVANE_TESTING_MAIN_SANITIZERS_H_
