/*
 * Raises errors whose text carries a message and, once switched on, the source location, and
 * writes caught errors into the current page. ReportCaught rethrows the stored exception to learn
 * its type, wraps it in an ExceptionTrace unless it already is one, and passes it to the installed
 * sink. The switch, the sink and the page are process-wide, and a report without a sink or a page
 * is dropped silently.
 */
#include "webovant/Errors.h"

#include <new>

#include "webovant/UnixDef.h"

namespace webovant {
namespace {

bool g_location = false;
ExceptionReportAbstract* g_sink = nullptr;
std::ostream* g_reportPage = nullptr;

}  // namespace

std::string Location(const char* file, int line) {
  if (!g_location) return "";
  std::string name = file ? file : "";
  // Only a backslash ends the directory part: dir\a.cpp becomes a.cpp, while src/a.cpp stays
  // whole.
  size_t slash = name.find_last_of('\\');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  return "\nLocation: " + name + "<" + std::to_string(line) + ">";
}

void SetLocationSwitch(bool on) { g_location = on; }

void RaiseOutOfMemory(int, int, const char*) { throw std::bad_alloc(); }

void RaiseDirectoryError(int id, int line, const char* file) {
  throw directory_error(MessageText(id) + Location(file, line));
}

void RaiseFileError(const std::string& text, int line, const char* file) {
  throw file_error(text + Location(file, line));
}

void RaiseSnmpError(const std::string& text, int line, const char* file) {
  throw snmp_error(text + Location(file, line));
}

ExceptionTrace::ExceptionTrace(const std::exception& cause, int messageId, const char* file, int line)
    : ExceptionTrace(cause, MessageText(messageId), file, line) {}

// When the cause is itself a trace, its what() already holds the earlier history, so the text
// grows with the oldest error first. Cause is a reference, so the caught object must outlive the
// trace.
ExceptionTrace::ExceptionTrace(const std::exception& cause, const std::string& message, const char* file,
                               int line)
    : Text(std::string(cause.what()) + "\n\n" + message + Location(file, line) + "\n"), Cause(cause) {}

void ExceptionTrace::Report(const std::string& message, const char* file, int line) const {
  if (g_sink == nullptr) return;
  // Reports are made while another error is being handled, so whatever the sink throws is
  // swallowed here.
  try {
    g_sink->Attach();
    g_sink->Report(*this, Text + "\n" + message + Location(file, line) + "\n");
  } catch (...) {
  }
}

// The page is looked up at each report, so one registered after the sink was installed is still
// found.
void ExceptionReportHTML::Attach() { Page = g_reportPage; }

void ExceptionReportHTML::Report(const ExceptionTrace&, const std::string& text) {
  if (Page == nullptr) return;
  const std::string stars(68, '*');
  *Page << "\n EXCEPTION HANDLING \n" << stars << "\n" << text << stars;
}

void InstallReportSink(ExceptionReportAbstract* sink) {
  if (g_sink == nullptr) g_sink = sink;
}

ExceptionReportHTML& ProcessReportSink() {
  static ExceptionReportHTML sink;
  return sink;
}

void SetReportPage(std::ostream* page) { g_reportPage = page; }

void ReportCaught(std::exception_ptr error, const std::string& where, const char* file, int line) {
  const std::string reported = MessageText(IDS_ERROR_REPORTED) + where;
  try {
    // The ExceptionTrace handler must stay first: the class derives from std::exception, and the
    // next handler would wrap it a second time.
    std::rethrow_exception(error);
  } catch (const ExceptionTrace& t) {
    t.Report(reported, file, line);
  } catch (const std::exception& e) {
    ExceptionTrace t(e, MessageText(IDS_ERROR_ENCOUNTERED) + where, file, line);
    t.Report(reported, file, line);
  } catch (...) {
    // A thrown value that is no exception has no what(), so a static empty exception serves as the
    // cause and outlives the trace.
    static const std::exception empty;
    ExceptionTrace t(empty, MessageText(IDS_ERROR_ENCOUNTERED) + where, file, line);
    t.Report(reported, file, line);
  }
}

}  // namespace webovant
