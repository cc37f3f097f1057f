// The profile database installs what the lower layers reach of it (the table engine's
// access to the current database and its fields, the log entries' view of the database
// fields, the ODBC log source) once at start-up.
#pragma once

void InstallDatabaseServices();
