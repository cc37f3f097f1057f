// The profile database installs what the lower layers reach of it (the table engine's
// access to the current database and its fields) once at start-up.
#pragma once

void InstallDatabaseServices();
