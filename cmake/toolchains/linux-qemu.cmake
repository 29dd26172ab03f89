# What the Linux cross builds share: Debian's cross compilers for
# ${CMAKE_SYSTEM_PROCESSOR}, the target's libraries from the cross
# toolchain's sysroot, and programs run under qemu-user with that sysroot.
# Included by the toolchain file of each target after it sets the processor.
set(CMAKE_SYSTEM_NAME Linux)

set(KELB_TARGET_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
set(CMAKE_C_COMPILER ${KELB_TARGET_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${KELB_TARGET_TRIPLE}-g++-12)
set(KELB_SYSROOT /usr/${KELB_TARGET_TRIPLE} CACHE PATH "Libraries of the target, for the emulator")

set(CMAKE_FIND_ROOT_PATH ${KELB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A full path: the command-line tests start kelb through it with execv.
find_program(KELB_QEMU qemu-${CMAKE_SYSTEM_PROCESSOR} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KELB_QEMU} -L ${KELB_SYSROOT})
