/*
 * Gives CreateConfigRoots a default-data step that returns at once, touching neither tree nor
 * disk.
 */
#include "config/default_data.h"

void run_verify_default_data_existence(ThreadStruct* ts) { (void)ts; }
