# The NFS-Ganesha host the module is built against and runs in: its headers (the source tree's
# include directories, the generated config.h of its build tree, libntirpc's headers) and the
# programs and libraries of its build, all under one directory made by scripts/build-host.
#
# NORVANE_GANESHA_DIR names that directory. Left empty, configuring runs scripts/build-host, which
# returns at once when its cache is ready and otherwise builds the host once (a few minutes), and
# keeps the directory it prints.
set(NORVANE_GANESHA_DIR "" CACHE PATH
  "The NFS-Ganesha host built by scripts/build-host (its last output line); empty: run it")

if(NOT NORVANE_GANESHA_DIR)
  message(STATUS "NORVANE_GANESHA_DIR is not set: running scripts/build-host")
  execute_process(
    COMMAND "${PROJECT_SOURCE_DIR}/scripts/build-host"
    OUTPUT_VARIABLE norvane_host_output
    RESULT_VARIABLE norvane_host_result)
  string(STRIP "${norvane_host_output}" norvane_host_output)
  string(REGEX REPLACE "^.*\n" "" norvane_host_dir "${norvane_host_output}")
  if(NOT norvane_host_result EQUAL 0 OR NOT norvane_host_dir)
    message(FATAL_ERROR "scripts/build-host failed (${norvane_host_result}): the module needs the "
      "NFS-Ganesha host's headers. Run scripts/build-host and configure with "
      "-DNORVANE_GANESHA_DIR=<the directory it prints>.")
  endif()
  set(NORVANE_GANESHA_DIR "${norvane_host_dir}" CACHE PATH
    "The NFS-Ganesha host built by scripts/build-host (its last output line); empty: run it" FORCE)
endif()

set(NORVANE_GANESHA_INCLUDE_DIRS
  "${NORVANE_GANESHA_DIR}/build/include"
  "${NORVANE_GANESHA_DIR}/src/src/include"
  "${NORVANE_GANESHA_DIR}/src/src/include/os/linux"
  "${NORVANE_GANESHA_DIR}/src/src/libntirpc/ntirpc")
foreach(header IN ITEMS build/include/config.h src/src/include/fsal_api.h
    src/src/libntirpc/ntirpc/rpc/rpc.h)
  if(NOT EXISTS "${NORVANE_GANESHA_DIR}/${header}")
    message(FATAL_ERROR "${NORVANE_GANESHA_DIR} is no host built by scripts/build-host (no "
      "${header}): run scripts/build-host and configure with -DNORVANE_GANESHA_DIR=<its output>.")
  endif()
endforeach()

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
