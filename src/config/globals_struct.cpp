#include "config/globals_struct.h"

GlobalsStruct::GlobalsStruct() = default;
GlobalsStruct::~GlobalsStruct() = default;
