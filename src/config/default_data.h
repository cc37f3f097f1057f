// The check of the default data every CreateConfigRoots runs: the Tarvic subroutine
// verify_default_data_existence of lib/verify_default_data_existence, which creates
// missing default data in the data directory.
#pragma once

class ThreadStruct;

// Until the Tarvic interpreter can evaluate the subroutine this does nothing; the
// interpreter replaces the body with the evaluation of
// "include lib.verify_default_data_existence; verify_default_data_existence()".
void run_verify_default_data_existence(ThreadStruct* ts);
