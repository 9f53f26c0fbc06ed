# The NFS-Ganesha host the module is built against and runs in: its headers (the source tree's
# include directories, the generated config.h of its build tree, libntirpc's headers) and the
# programs and libraries of its build, all under one directory made by scripts/build-host.
#
# NORVANE_GANESHA chooses the host: 6.5 (built by scripts/build-host) or 4.3 (Debian 12's packaged
# host, with headers from its source package). NORVANE_GANESHA_DIR names the directory
# scripts/build-host made for it. Left empty, configuring runs scripts/build-host, which returns at
# once when its cache is ready and otherwise prepares the host once (a few minutes for 6.5), and
# keeps the directory it prints.
set(NORVANE_GANESHA "6.5" CACHE STRING "The NFS-Ganesha host the module is built for: 6.5 or 4.3")
set_property(CACHE NORVANE_GANESHA PROPERTY STRINGS 6.5 4.3)
if(NOT NORVANE_GANESHA MATCHES "^(6\\.5|4\\.3)$")
  message(FATAL_ERROR "NORVANE_GANESHA=${NORVANE_GANESHA}: the module is built for 6.5 or 4.3")
endif()
set(NORVANE_GANESHA_DIR "" CACHE PATH
  "The NFS-Ganesha host prepared by scripts/build-host (its last output line); empty: run it")

if(NOT NORVANE_GANESHA_DIR)
  message(STATUS "NORVANE_GANESHA_DIR is not set: running scripts/build-host ${NORVANE_GANESHA}")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-host" "${NORVANE_GANESHA}"
    OUTPUT_VARIABLE norvane_host_output
    RESULT_VARIABLE norvane_host_result)
  string(STRIP "${norvane_host_output}" norvane_host_output)
  string(REGEX REPLACE "^.*\n" "" norvane_host_dir "${norvane_host_output}")
  if(NOT norvane_host_result EQUAL 0 OR NOT norvane_host_dir)
    message(FATAL_ERROR "scripts/build-host failed (${norvane_host_result}): the module needs the "
      "NFS-Ganesha host's headers. Run scripts/build-host ${NORVANE_GANESHA} and configure with "
      "-DNORVANE_GANESHA_DIR=<the directory it prints>.")
  endif()
  set(NORVANE_GANESHA_DIR "${norvane_host_dir}" CACHE PATH
    "The NFS-Ganesha host prepared by scripts/build-host (its last output line); empty: run it"
    FORCE)
endif()

# 6.5 carries ntirpc in its tree; Debian 12's 4.3 was built with the system's libntirpc-dev.
if(NORVANE_GANESHA STREQUAL "4.3")
  set(norvane_ntirpc_include_dir "/usr/include/ntirpc")
else()
  set(norvane_ntirpc_include_dir "${NORVANE_GANESHA_DIR}/src/src/libntirpc/ntirpc")
endif()
set(NORVANE_GANESHA_INCLUDE_DIRS
  "${NORVANE_GANESHA_DIR}/build/include"
  "${NORVANE_GANESHA_DIR}/src/src/include"
  "${NORVANE_GANESHA_DIR}/src/src/include/os/linux"
  "${norvane_ntirpc_include_dir}")
foreach(header IN ITEMS "${NORVANE_GANESHA_DIR}/build/include/config.h"
    "${NORVANE_GANESHA_DIR}/src/src/include/fsal_api.h" "${norvane_ntirpc_include_dir}/rpc/rpc.h")
  if(NOT EXISTS "${header}")
    message(FATAL_ERROR "${NORVANE_GANESHA_DIR} is no host prepared by scripts/build-host "
      "${NORVANE_GANESHA} (no ${header}): run it and configure with "
      "-DNORVANE_GANESHA_DIR=<its output>.")
  endif()
endforeach()
# A directory of the other host would build a module that its host refuses to load.
file(STRINGS "${NORVANE_GANESHA_DIR}/build/include/config.h" norvane_host_version
  REGEX "^#define GANESHA_VERSION \"")
if(NOT norvane_host_version MATCHES "\"${NORVANE_GANESHA}\"")
  message(FATAL_ERROR "${NORVANE_GANESHA_DIR} holds another host than NFS-Ganesha "
    "${NORVANE_GANESHA} (${norvane_host_version}): configure with the directory "
    "scripts/build-host ${NORVANE_GANESHA} prints.")
endif()

# What the host's own tree built: the daemon, the libraries it needs at run time (for
# LD_LIBRARY_PATH) and FSAL_MEM's module directory.
set(NORVANE_GANESHA_NFSD "${NORVANE_GANESHA_DIR}/build/ganesha.nfsd")
set(NORVANE_GANESHA_LIBRARY_PATH
  "${NORVANE_GANESHA_DIR}/build/MainNFSD:${NORVANE_GANESHA_DIR}/build/libntirpc/src")
set(NORVANE_GANESHA_FSAL_MEM_DIR "${NORVANE_GANESHA_DIR}/build/FSAL/FSAL_MEM")

# The host's headers, as the host's own modules see them. They are the host's code: included as
# system headers, so our warning settings do not apply to them.
add_library(norvane_ganesha_headers INTERFACE)
target_include_directories(norvane_ganesha_headers SYSTEM INTERFACE ${NORVANE_GANESHA_INCLUDE_DIRS})
