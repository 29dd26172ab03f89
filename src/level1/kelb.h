// The entry point's help screen.
#pragma once

namespace kelb {

int print_usage();

} // namespace kelb
