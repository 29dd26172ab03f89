# What the Linux cross builds share: Debian's cross compilers for
# ${KELB_TARGET_TRIPLE} (by default ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu) and
# the target's libraries from the cross toolchain's sysroot. Included by the
# toolchain file of each target after it sets the processor, and the triple
# where Debian names it otherwise.
set(CMAKE_SYSTEM_NAME Linux)

if(NOT KELB_TARGET_TRIPLE)
  set(KELB_TARGET_TRIPLE ${CMAKE_SYSTEM_PROCESSOR}-linux-gnu)
endif()
set(CMAKE_C_COMPILER ${KELB_TARGET_TRIPLE}-gcc-12)
set(CMAKE_CXX_COMPILER ${KELB_TARGET_TRIPLE}-g++-12)
set(KELB_SYSROOT /usr/${KELB_TARGET_TRIPLE} CACHE PATH "Libraries of the target")

set(CMAKE_FIND_ROOT_PATH ${KELB_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
