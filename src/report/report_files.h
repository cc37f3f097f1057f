// Report files from the command line: the actions generate_all_report_files and
// generate_report_files. Both leave the writing of the report to the configuration's
// template templates.command_line_report; these functions are the frame around it.
// Neither runs while another task writes the profile's database (profiles processed in
// real time excepted). For PDF output the report is written as HTML into a folder of
// its own under TemporaryFiles and turned into the PDF file by the conversion
// subroutine of the data directory's library lib.html_to_pdf; that folder is removed
// once the conversion has succeeded, and kept when anything failed.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

// generate_all_report_files: the writer check, then the template.
void run_command_line_report_template(ThreadStruct* ts);

// generate_report_files: the writer check, the report name (command_line.report_name),
// the profile's database opened for reading, then by command_line.output_format_type:
// "html" or empty writes into the output folder (-od), "pdf" writes the PDF file
// command_line.output_file (else command_line.output_directory). Records the completion
// in the database folder's lastoperation file and the task log.
void write_report_files(ThreadStruct* ts);

// export_csv_table: the report name (command_line.report_name), the writer check, the
// profile's database opened for reading, then the template, which writes the report's
// table as CSV (to command_line.output_file, else to the standard output). Records the
// completion like generate_report_files.
void ExportCSVTable(ThreadStruct* ts);

// send_report_by_email: the writer check, the report name (command_line.report_name), the
// profile's database opened for reading, an empty volatile.mime_images_buffer, then the
// template, which composes the report as an HTML mail with its charts inline and sends
// it.
void SendReportByEmail(ThreadStruct* ts);

// Records a report written from the command line as the action's result: its name and
// how long the action took.
void ReportGenerationCompleted(ThreadStruct* ts, const sstring& directory, const sstring& reportName);

// The report a report-writing action works on: command_line.report_name, which must not
// be empty (ERROR_NO_REPORT_NAME).
sstring GetReportNameOption(ThreadStruct* ts);

// The folder report files go to: command_line.generate_html_to_directory, else
// command_line.output_directory; raises "No output directory specified (use -od)" when
// both are empty.
sstring GetOutputDirectoryOption(ThreadStruct* ts);
