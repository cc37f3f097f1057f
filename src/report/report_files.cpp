#include "report/report_files.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "config/config_access.h"
#include "config/config_node.h"
#include "config/globals_struct.h"
#include "config/read_config_file.h"
#include "control/process_state.h"
#include "control/progress_meter.h"
#include "control/task_log.h"
#include "control/tasks.h"
#include "core/format_value.h"
#include "platform/machine.h"
#include "core/errors.h"
#include "core/make_directory.h"
#include "core/message_expansion.h"
#include "core/numbers.h"
#include "core/thread_ostream.h"
#include "core/thread_struct.h"
#include "database/database.h"
#include "database/write_database.h"

namespace {

const char kWritingMessage[] = "$lang_messages.ERROR_CANT_GENERATE_REPORT_WRITING";

// Refuses while another task writes the profile's database. It holds nothing: a writer
// may still start later.
void CheckNoWriter(ThreadStruct* ts) { LockProfileDatabaseForWriting(ts, kWritingMessage, true); }

void RunReportTemplate(ThreadStruct* ts) {
  delete_ConfigNode(ts, ts->EvaluateCodeNodeByName("templates.command_line_report"));
}

void DebugReportLine(ThreadStruct* ts, const sstring& text) {
  if (std::ostream* out = ts->DebugLine(DebugCategoryOfLetter('s'))) {
    *out << text << "\n";
    out->flush();
  }
}

// The folder the HTML of a PDF run is written to: TemporaryFiles/<report>_<pid> in the
// data directory, as an absolute path (the browser is given it as a file URL). The
// report name becomes one folder and one file name there, so it must be a plain name.
sstring TemporaryHTMLFolder(ThreadStruct* ts, const sstring& reportName) {
  if (!IsSafeFileName(reportName.text)) {
    SetErrorParameter(ts, 1, reportName);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_INVALID_FILE_NAME");
  }
  sstring folder = TemporaryFilesDirectory();
  if (!folder.StartsWithChar('/')) {
    char here[PATH_MAX];
    if (getcwd(here, sizeof(here)) != nullptr) folder = JoinPath(sstring(here), folder);
  }
  return JoinPath(folder, reportName + "_" + DecimalText(CurrentProcessId()));
}

// Tells the command line which file the report went to.
void ReportFileWritten(ThreadStruct* ts, const sstring& path) {
  SetErrorParameter(ts, 1, path);
  WriteActionOutput(ts, (sstring(ExpandLangExpression(ts, "$lang_messages.MSG_REPORT_FILE_WRITTEN")) + "\n").text);
}

// Returns the PDF file written.
sstring WritePDFReport(ThreadStruct* ts, const sstring& reportName) {
  GlobalsStruct* gs = ts->gs;
  sstring pdf(config_get_string(ts, gs->commandLine, "output_file"));
  if (pdf.IsEmpty()) {
    pdf = config_get_string(ts, gs->commandLine, "output_directory");
    // -od names the PDF file itself, or a folder to write <report>.pdf into: a folder
    // there is never replaced by the file.
    if (!pdf.IsEmpty() && IsDirectory(ts, pdf)) pdf = JoinPath(pdf, reportName + ".pdf");
  }
  if (pdf.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_OUTPUT_FILE");

  sstring folder = TemporaryHTMLFolder(ts, reportName);
  // A folder left by an earlier process of the same id must not lend its pages to this
  // report.
  if (FileExists(ts, folder)) DeletePath(ts, folder, true, false, false);
  MakeDirectoryPath(ts, folder.text, PermissionsPreference(ts, "server_directory_permissions"));
  config_set_sstring(ts, gs->commandLine, "generate_html_to_directory", folder);
  config_set_sstring(ts, gs->commandLine, "output_directory", folder);

  DebugReportLine(ts, sstring("Generating HTML output to ") + folder);
  RunReportTemplate(ts);
  DebugReportLine(ts, sstring("Converting HTML report at ") + folder + " to PDF file " + pdf);

  // The paths reach the conversion as values of variables, never as part of its code.
  sstring html = JoinPath(folder, reportName + ".html");
  config_set_sstring(ts, gs->volatileRoot, "html_to_pdf_source", html);
  config_set_sstring(ts, gs->volatileRoot, "html_to_pdf_destination", pdf);
  delete_ConfigNode(ts, ts->EvaluateCodeText("include 'lib.html_to_pdf'; "
                                             "html_to_pdf(volatile.html_to_pdf_source, "
                                             "volatile.html_to_pdf_destination, 612, 792);"));
  // The HTML goes only once its PDF is there; after any failure it stays to be looked at.
  // The file built-ins take a backslash for a folder separator, as the conversion did.
  std::string written(pdf.text);
  for (char& c : written)
    if (c == '\\') c = '/';
  if (!FileExists(ts, written.c_str())) {
    SetErrorParameter(ts, 1, pdf);
    RAISE_MESSAGE(ts, "$lang_messages.ERROR_PDF_NOT_WRITTEN");
  }
  DeletePath(ts, folder, true, false, false);
  return sstring(written.c_str());
}

}  // namespace

void run_command_line_report_template(ThreadStruct* ts) {
  CheckNoWriter(ts);
  RunReportTemplate(ts);
}

void write_report_files(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  CheckNoWriter(ts);
  sstring reportName = GetReportNameOption(ts);

  DeleteCurrentDatabase(ts);
  gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  AcquireDatabaseReadLock(ts);

  sstring format(config_get_string(ts, gs->commandLine, "output_format_type"));
  sstring written;
  if (format == "pdf") {
    written = WritePDFReport(ts, reportName);
  } else if (format == "html" || format.IsEmpty()) {
    GetOutputDirectoryOption(ts);
    RunReportTemplate(ts);
    sstring folder(config_get_string(ts, gs->commandLine, "output_directory"));
    if (folder.IsEmpty()) folder = config_get_string(ts, gs->commandLine, "generate_html_to_directory");
    written = JoinPath(folder, reportName + ".html");
  } else {
    sstring message = sstring("Unknown output_format_type: '") + format + "'";
    RAISE_MESSAGE(ts, EscapeForMessage(message).text);
  }

  if (gs->theDatabase != nullptr)
    ReportGenerationCompleted(ts, gs->theDatabase->GetDatabaseDirectory(ts), reportName);
  if (FileExists(ts, written)) ReportFileWritten(ts, written);
}

void ExportCSVTable(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  sstring reportName = GetReportNameOption(ts);
  CheckNoWriter(ts);
  if (gs->theDatabase == nullptr)
    gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  AcquireDatabaseReadLock(ts);
  RunReportTemplate(ts);
  if (gs->theDatabase != nullptr)
    ReportGenerationCompleted(ts, gs->theDatabase->GetDatabaseDirectory(ts), reportName);
}

void SendReportByEmail(ThreadStruct* ts) {
  GlobalsStruct* gs = ts->gs;
  CheckNoWriter(ts);
  GetReportNameOption(ts);
  if (gs->theDatabase == nullptr)
    gs->theDatabase = new SQLDatabase(ts, get_main_database_directory(ts), sstring(), false);
  AcquireDatabaseReadLock(ts);
  // The images of the mailed page collect here (fileref, image) until the mail goes.
  config_set_string(ts, gs->volatileRoot, "mime_images_buffer", "");
  RunReportTemplate(ts);
}

void ReportGenerationCompleted(ThreadStruct* ts, const sstring& directory, const sstring& reportName) {
  int64_t seconds = 0;
  if (ts->progressMeter != nullptr && ts->progressMeter->startTime != 0)
    seconds = platform::WallClockSeconds() - ts->progressMeter->startTime;
  sstring text = sstring("Generated report '") + reportName + "' in " +
                 format(ts, DecimalText(seconds).text, "duration_compact");
  SetActionResult(ts, directory, text);
}

sstring GetReportNameOption(ThreadStruct* ts) {
  sstring name(config_get_string(ts, ts->gs->commandLine, "report_name"));
  if (name.IsEmpty()) RAISE_MESSAGE(ts, "$lang_messages.ERROR_NO_REPORT_NAME");
  return name;
}

sstring GetOutputDirectoryOption(ThreadStruct* ts) {
  sstring folder(config_get_string(ts, ts->gs->commandLine, "generate_html_to_directory"));
  if (folder.IsEmpty()) folder = config_get_string(ts, ts->gs->commandLine, "output_directory");
  if (folder.IsEmpty()) RAISE_MESSAGE(ts, "No output directory specified (use -od)");
  return folder;
}
