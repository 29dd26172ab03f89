# Installation: the program, the library (static, or shared with
# -DBUILD_SHARED_LIBS=ON) with its public headers, a CMake
# package (find_package(kelb) gives kelb::kelb), a pkg-config file and the
# manual page.
include(CMakePackageConfigHelpers)

install(TARGETS kelb RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS kelb_public kelb_headers EXPORT kelbTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/kelb/kelb.h ${PROJECT_SOURCE_DIR}/include/kelb/kelb.hpp
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kelb)
install(FILES ${PROJECT_SOURCE_DIR}/man/kelb.1
  DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(KELB_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kelb)
install(EXPORT kelbTargets NAMESPACE kelb:: DESTINATION ${KELB_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kelbConfig.cmake.in
  ${PROJECT_BINARY_DIR}/kelbConfig.cmake
  INSTALL_DESTINATION ${KELB_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kelbConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kelbConfig.cmake ${PROJECT_BINARY_DIR}/kelbConfigVersion.cmake
  DESTINATION ${KELB_CMAKE_DIR})

# The pkg-config file finds its prefix from its own place, so that
# `cmake --install --prefix` anywhere gives a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(KELB_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(KELB_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(KELB_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH KELB_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" KELB_PC_UP "${KELB_PC_UP}")
  set(KELB_PC_PREFIX "\${pcfiledir}/${KELB_PC_UP}")
  set(KELB_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(KELB_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
# A static libkelb.a needs the C++ runtime and threads in a C program's
# link: where the static library is the only one installed they are part of
# Libs, so that `pkg-config --libs` links it; beside a shared library they
# are what `--static` adds.
set(KELB_PC_CFLAGS "")
set(KELB_PC_RUNTIME "-pthread")
foreach(lib IN LISTS KELB_CXX_RUNTIME)
  string(APPEND KELB_PC_RUNTIME " -l${lib}")
endforeach()
if(KELB_PUBLIC_TYPE STREQUAL "SHARED_LIBRARY")
  if(WIN32)
    set(KELB_PC_CFLAGS " -DKELB_SHARED")
  endif()
  set(KELB_PC_LIBS "-L\${libdir} -lkelb")
  set(KELB_PC_LIBS_PRIVATE "${KELB_PC_RUNTIME}")
else()
  set(KELB_PC_LIBS "-L\${libdir} -lkelb ${KELB_PC_RUNTIME}")
  set(KELB_PC_LIBS_PRIVATE "")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/kelb.pc.in ${PROJECT_BINARY_DIR}/kelb.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kelb.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
