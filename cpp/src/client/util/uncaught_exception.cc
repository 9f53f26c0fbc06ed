#include "client/util/uncaught_exception.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "client/base/backtrace.h"
#include "client/base/exceptions.h"

namespace norvane {
namespace {

[[noreturn]] void ExitOutOfMemory(const char* what) {
  LOG(ERROR) << "Allocation failed with error " << what
             << ". System is out of memory, terminating";
  std::_Exit(1);
}

// The one-line description of the exception being handled. Ends the process for the
// out-of-memory and resource cases.
std::string DescribeCurrentException() {
  try {
    throw;
  } catch (const NorvaneException& e) {
    return std::string("NorvaneException: ") + e.what();
  } catch (const std::bad_alloc& e) {
    ExitOutOfMemory(e.what());
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::not_enough_memory) {
      ExitOutOfMemory(e.what());
    }
    if (e.code() == std::errc::resource_unavailable_try_again) {
      LOG(ERROR) << "Some resource was unavailable, please check process limits.";
      std::_Exit(1);
    }
    std::ostringstream text;
    text << e.code() << " " << e.what();
    return text.str();
  } catch (const std::runtime_error& e) {
    return std::string(e.what()) + " (std::runtime_error)";
  } catch (const std::exception& e) {
    return std::string(e.what()) + " (std::exception)";
  } catch (...) {
    return "Caught unknown exception";
  }
}

}  // namespace

void HandleUncaughtExceptionsAndMaybeExit(LogLevel level) {
  std::string report;
  if (std::current_exception()) {
    report += "EXCEPTION:\n" + DescribeCurrentException() + "\n";
  }
  report += "\nSTACK:\n" + DumpStackString();
  std::fputs("Abnormal Termination\n", stderr);
  std::fflush(stderr);
  std::fputs((report + "\n").c_str(), stderr);
  std::fflush(stderr);
  LogMessage(__FILE__, "HandleUncaughtExceptionsAndMaybeExit", __LINE__, level).stream()
      << "Abnormal Termination \n"
      << report;
}

}  // namespace norvane
