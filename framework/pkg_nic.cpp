// Links the nic package into a program.
#include "framework/package.h"

const package_t& current_package() { return package_nic; }
