// Placeholder entry point until the command line is written.
#include "kelb.h"

namespace kelb {
int print_usage() { return 0; }
} // namespace kelb

int main() { return 1; }
