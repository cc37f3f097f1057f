// QuorlinCL: the program's entry point. Everything it does lives in the control library
// (control/main.cpp), where the tests reach it too.
#include "program/main.h"

int main(int argc, char** argv) { return QuorlinMain(argc, argv); }
