// How many threads the engines may use: the CPUs in this process's affinity
// mask, so that `taskset -c 0 kelb ...` runs on one core.
#pragma once

namespace kelb {

int available_cpus();

} // namespace kelb
