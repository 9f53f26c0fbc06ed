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

# The include directories of a host prepared by scripts/build-host, into <out_var>, after checking
# that <dir> (the setting <variable>) holds the headers of NFS-Ganesha <version>. 6.5 carries
# ntirpc in its tree; Debian 12's 4.3 was built with the system's libntirpc-dev.
function(norvane_ganesha_include_dirs out_var version dir variable)
  if(version STREQUAL "4.3")
    set(ntirpc_include_dir "/usr/include/ntirpc")
  else()
    set(ntirpc_include_dir "${dir}/src/src/libntirpc/ntirpc")
  endif()
  foreach(header IN ITEMS "${dir}/build/include/config.h" "${dir}/src/src/include/fsal_api.h"
      "${ntirpc_include_dir}/rpc/rpc.h")
    if(NOT EXISTS "${header}")
      message(FATAL_ERROR "${dir} is no host prepared by scripts/build-host ${version} (no "
        "${header}): run it and configure with -D${variable}=<its output>.")
    endif()
  endforeach()
  # A directory of the other host would build a module that its host refuses to load.
  file(STRINGS "${dir}/build/include/config.h" host_version REGEX "^#define GANESHA_VERSION \"")
  if(NOT host_version MATCHES "\"${version}\"")
    message(FATAL_ERROR "${dir} holds another host than NFS-Ganesha ${version} (${host_version}): "
      "configure with -D${variable}=<what scripts/build-host ${version} prints>.")
  endif()
  set(${out_var} "${dir}/build/include" "${dir}/src/src/include" "${dir}/src/src/include/os/linux"
    "${ntirpc_include_dir}" PARENT_SCOPE)
endfunction()
norvane_ganesha_include_dirs(NORVANE_GANESHA_INCLUDE_DIRS "${NORVANE_GANESHA}"
  "${NORVANE_GANESHA_DIR}" NORVANE_GANESHA_DIR)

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

# A second module, for Debian 12's packaged NFS-Ganesha 4.3, in a tree built for 6.5:
# NORVANE_GANESHA_43_DIR names the directory scripts/build-host 4.3 made. Only the module's own
# sources, the ones that include the host's headers, are compiled again, against 4.3's headers; the
# module links the same libraries of the client library as the 6.5 module (cpp/src/fsal), so that a
# tree compiles the library once for both hosts. Its end-to-end session is
# fsal_real_host_session_43 (cpp/test/fsal/real_host).
set(NORVANE_GANESHA_43_DIR "" CACHE PATH
  "In a tree for 6.5: also build the module for NFS-Ganesha 4.3 from this host directory (scripts/build-host 4.3); empty: not")
if(NORVANE_GANESHA_43_DIR AND NORVANE_GANESHA STREQUAL "4.3")
  message(FATAL_ERROR "NORVANE_GANESHA_43_DIR adds a 4.3 module to a tree built for 6.5; this tree "
    "is built for 4.3 already (NORVANE_GANESHA=4.3)")
endif()
if(NORVANE_GANESHA_43_DIR)
  norvane_ganesha_include_dirs(norvane_ganesha_43_include_dirs "4.3" "${NORVANE_GANESHA_43_DIR}"
    NORVANE_GANESHA_43_DIR)
  add_library(norvane_ganesha_43_headers INTERFACE)
  target_include_directories(norvane_ganesha_43_headers SYSTEM INTERFACE
    ${norvane_ganesha_43_include_dirs})
endif()
