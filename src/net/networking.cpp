#include "net/networking.h"

void CleanupNetworking() {}
