# The Linux cross builds whose programs run under qemu-user with the cross
# toolchain's sysroot (qemu-${KELB_QEMU_ARCH}, by default the processor's
# name). Included by the toolchain file of each such target after it sets
# the processor.
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)

if(NOT KELB_QEMU_ARCH)
  set(KELB_QEMU_ARCH ${CMAKE_SYSTEM_PROCESSOR})
endif()
# A full path: the command-line tests start kelb through it with execv.
find_program(KELB_QEMU qemu-${KELB_QEMU_ARCH} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELB_QEMU} -L ${KELB_SYSROOT})
