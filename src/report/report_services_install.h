// The report generator installs what the lower layers reach of it (the filter language
// the database selects rows with) once at start-up.
#pragma once

void InstallReportServices();
