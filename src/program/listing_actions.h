// The command-line actions that list a profile's configuration and print what its
// database holds, one item per line on the standard output.
#pragma once

#include "core/sstring.h"

class ThreadStruct;

void ListReports(ThreadStruct* ts);
void ListLogFields(ThreadStruct* ts);
void ListDatabaseFields(ThreadStruct* ts);
// The item-number dictionary of the database field command_line.field_name.
void PrintItems(ThreadStruct* ts);
// The item hierarchy of the database field command_line.field_name, brought up to date
// first.
void PrintSubitems(ThreadStruct* ts);
// Every list of the set store in the folder volatile.pathname (lists.dat and header.dat),
// opened read-only.
void PrintIntegerLists(ThreadStruct* ts);
// The report a report-writing action works on: command_line.report_name, which must not
// be empty (ERROR_NO_REPORT_NAME).
sstring GetReportNameOption(ThreadStruct* ts);
// The folder report files go to: command_line.generate_html_to_directory, else
// command_line.output_directory; raises "No output directory specified (use -od)" when
// both are empty.
sstring GetOutputDirectoryOption(ThreadStruct* ts);
// Evaluates command_line.date_filter with the date-filter template against the
// database's date range and sets command_line.filters to the filter expression it gives.
void GetDateFilterInfo(ThreadStruct* ts);
