// The entry point's help screen.
#pragma once

namespace kelb::cli {

int print_usage();

} // namespace kelb::cli
