// Error kinds with Python's names; front ends catch PyError at their edge.
#ifndef TESSEL_PYVALUE_ERRORS_H
#define TESSEL_PYVALUE_ERRORS_H

#include <exception>
#include <string>

namespace tessel {

// Base of the errors that carry Python's names. The dynamic type tells the kind and message_ holds
// the text, so catch by reference: a copy into a plain PyError would answer "Exception" from
// type_name().
class PyError : public std::exception {
 public:
  explicit PyError(std::string message) : message_(std::move(message)) {}
  // Python's class name, as some messages show it.
  virtual const char* type_name() const noexcept { return "Exception"; }
  // str(e)
  virtual std::string str() const { return message_; }
  // The stored text itself, whereas str() is virtual and a subclass may word it differently.
  const std::string& message() const noexcept { return message_; }
  // Points into message_, so it is valid only while the exception object lives.
  const char* what() const noexcept override { return message_.c_str(); }

 protected:
  std::string message_;
};

class ValueError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "ValueError"; }
};
class TypeError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "TypeError"; }
};
// Derives straight from PyError, so unlike Python's class it is not caught by a handler for
// RuntimeError.
class NotImplementedError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "NotImplementedError"; }
};
class OSError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "OSError"; }
};
class RuntimeError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "RuntimeError"; }
};
class OverflowError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "OverflowError"; }
};
// A sibling of OverflowError with no shared arithmetic base, so code that wants both must catch
// both or PyError.
class ZeroDivisionError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "ZeroDivisionError"; }
};
class IndexError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "IndexError"; }
};

// str(KeyError(k)) is the repr of the key; message_ holds that text.
class KeyError : public PyError {
 public:
  using PyError::PyError;
  const char* type_name() const noexcept override { return "KeyError"; }
};

}  // namespace tessel

#endif
