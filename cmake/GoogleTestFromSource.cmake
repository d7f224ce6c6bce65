# GoogleTest built from Debian's sources (the googletest package) for a
# target that has no GoogleTest package of its own: the Windows programs and
# the cross-built detector core.  Defines GTest::gtest and GTest::gtest_main.
set(FACESCAN_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources, built for the target")

# Adds GoogleTest to the build; sets ${found} to whether its sources are
# there.  With NO_PTHREADS its own locks are left out.
function(facescan_googletest_from_source found)
  cmake_parse_arguments(PARSE_ARGV 1 arg "NO_PTHREADS" "" "")
  if(NOT EXISTS ${FACESCAN_GOOGLETEST_SOURCE}/CMakeLists.txt)
    set(${found} OFF PARENT_SCOPE)
    return()
  endif()
  # GoogleTest builds with its own warnings, never as errors.
  get_property(options DIRECTORY PROPERTY COMPILE_OPTIONS)
  set(lenient ${options})
  list(REMOVE_ITEM lenient -Werror)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${lenient})
  set(gtest_disable_pthreads ${arg_NO_PTHREADS} CACHE BOOL "" FORCE)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(${FACESCAN_GOOGLETEST_SOURCE} ${CMAKE_CURRENT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  set_property(DIRECTORY PROPERTY COMPILE_OPTIONS ${options})
  set(${found} ON PARENT_SCOPE)
endfunction()
