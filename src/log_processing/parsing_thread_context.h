// The contexts of the feeder's parsing threads: each has its own globals object with the
// profile read from the data directory, as a parsing server process started for the
// profile has.
#pragma once

// Installs the making and ending of those contexts (at start-up, beside the feeder).
void InstallParsingThreadContexts();
