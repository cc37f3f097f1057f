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
