// Points where a test can make the program die as a crash would: with the environment
// variable QUORLIN_TEST_KILL_AT set to "<point>" or "<point>:<n>", the process sends
// itself SIGKILL the n-th time (the first time without n) it reaches the named point.
// Without the variable a point costs one test of a flag.
#pragma once

// Dies here when the environment names this point and its count is reached.
void TestKillPoint(const char* point);
