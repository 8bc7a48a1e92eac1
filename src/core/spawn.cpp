#include "core/spawn.hpp"

#include "core/logger.hpp"

namespace core {

std::string ExceptionText(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

ReportFailure::ReportFailure(std::string what, std::function<void()> on_failure)
    : what_(std::move(what)), on_failure_(std::move(on_failure)) {}

void ReportFailure::operator()(std::exception_ptr e) const {
  if (!e) return;
  auto report = [this](const std::exception_ptr& failure) noexcept {
    try {
      Logf("{}: {}", what_, ExceptionText(failure));
    } catch (...) {
      // Out of memory even for the line: nothing more can be done.
    }
  };
  report(e);
  if (!on_failure_) return;
  try {
    on_failure_();
  } catch (...) {
    report(std::current_exception());
  }
}

}  // namespace core
