// What a failure boundary caught. Every boundary classifies the exception in flight the same
// way, whether it logs through the framework logger (xcall::Call, the Kafka consumer) or, below
// the logger, to the standard error (the settings watcher):
//
//   try { cb(); } catch (...) { errors::Failure f = errors::CurrentFailure(); ... }
#pragma once

#include <exception>
#include <string>
#include <utility>

#include "tarn/errors/error.h"

namespace tarn::errors {

// The project's panic: thrown to fail a function abnormally, with an error or any other value
// (given as its text).
class Panic : public std::exception {
 public:
  explicit Panic(tarn::Error err) : err_(std::move(err)), text_(err_.Text()) {}
  explicit Panic(std::string value) : text_(std::move(value)) {}

  // The error the panic carries, or null when it carries another value.
  const tarn::Error& error() const { return err_; }
  // The error's text, or the value's.
  const std::string& text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  tarn::Error err_;
  std::string text_;
};

// What a caught failure was.
struct Failure {
  tarn::Error err;    // set when the failure was an error (a std::exception counts as one)
  std::string value;  // the text of any other value

  // The line a boundary reports: an error's own text, any other value as "panic error: %v".
  std::string Line() const { return err ? err.Text() : "panic error: " + value; }
};

// Classifies the exception in flight (call only inside a catch block).
inline Failure CurrentFailure() {
  try {
    throw;
  } catch (const Panic& p) {
    if (p.error()) return {p.error(), {}};
    return {nullptr, p.text()};
  } catch (const tarn::Error& e) {
    if (e) return {e, {}};
    return {nullptr, "<nil>"};
  } catch (const std::exception& e) {
    return {NewTextError(e.what()), {}};
  } catch (const std::string& s) {
    return {nullptr, s};
  } catch (const char* s) {
    return {nullptr, s ? s : "<nil>"};
  } catch (...) {
    return {nullptr, "unknown failure"};
  }
}

}  // namespace tarn::errors
