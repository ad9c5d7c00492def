// Error classes of the web agent, the trace that collects an error's history
// as it is caught and passed on, and the report sink that writes a trace into
// the page being written.
#pragma once

#include <exception>
#include <ostream>
#include <stdexcept>
#include <string>

namespace webovant {

#define WEBOVANT_ERROR_CLASS(name)                                  \
  class name : public std::runtime_error {                          \
   public:                                                          \
    explicit name(const std::string& text) : std::runtime_error(text) {} \
    name(const name&) = default;                                    \
    ~name() override = default;                                     \
    [[noreturn]] virtual void raise() const { throw name(*this); }  \
  };
WEBOVANT_ERROR_CLASS(file_error)
WEBOVANT_ERROR_CLASS(snmp_error)
WEBOVANT_ERROR_CLASS(directory_error)
#undef WEBOVANT_ERROR_CLASS

// "\nLocation: <file after its last backslash><line>" while the location
// switch is on; "" before.
std::string Location(const char* file, int line);
void SetLocationSwitch(bool on);

// Raise helpers: the message of the id followed by the location.
[[noreturn]] void RaiseOutOfMemory(int id, int line, const char* file);
[[noreturn]] void RaiseDirectoryError(int id, int line, const char* file);
[[noreturn]] void RaiseFileError(const std::string& text, int line, const char* file);
[[noreturn]] void RaiseSnmpError(const std::string& text, int line, const char* file);

class ExceptionTrace : public std::exception {
 public:
  ExceptionTrace(const std::exception& cause, int messageId, const char* file, int line);
  ExceptionTrace(const std::exception& cause, const std::string& message, const char* file, int line);
  ~ExceptionTrace() override = default;
  const char* what() const noexcept override { return Text.c_str(); }
  // Hands the accumulated text, the message and its location to the report
  // sink, when one is installed. Never raises.
  void Report(const std::string& message, const char* file, int line) const;

  std::string Text;
  const std::exception& Cause;
};

class ExceptionReportAbstract {
 public:
  virtual ~ExceptionReportAbstract() = default;
  virtual void Report(const ExceptionTrace& trace, const std::string& text) = 0;
  virtual void Attach() = 0;
};

class ExceptionReportHTML : public ExceptionReportAbstract {
 public:
  void Report(const ExceptionTrace& trace, const std::string& text) override;
  void Attach() override;
  std::ostream* Page = nullptr;
};

// The process's report sink: the first installation holds.
void InstallReportSink(ExceptionReportAbstract* sink);
ExceptionReportHTML& ProcessReportSink();
// The page a report is attached to (none unless a page registers itself).
void SetReportPage(std::ostream* page);

// Reports any error caught by a top-level handler: an ExceptionTrace as it
// stands, another exception (or a non-exception value) first traced with
// IDS_ERROR_ENCOUNTERED + where. Never raises.
void ReportCaught(std::exception_ptr error, const std::string& where, const char* file, int line);

}  // namespace webovant
