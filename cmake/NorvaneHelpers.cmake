# Helpers that give every area of cpp/src one static library, every test directory one
# GoogleTest executable, and our own code (not generated code) the warning and sanitizer flags.

set(NORVANE_SRC_ROOT "${PROJECT_SOURCE_DIR}/cpp/src")

# Unity builds: the sources of a target are compiled in batches, each batch one translation unit
# that includes its files one after another, so the heavy headers (gtest, gmock, asio, protobuf,
# the generated schema headers) are parsed once a batch instead of once a file. A batch is small
# enough that both cores stay busy and that touching one file recompiles only its batch. A last
# batch of at most a quarter of the size is added to the one before it.
option(NORVANE_UNITY "Compile our code and the generated schema code in unity batches" ON)
set(NORVANE_UNITY_BATCH_LIBRARY 8 CACHE STRING "Sources per unity batch of a library")
set(NORVANE_UNITY_BATCH_TEST 8 CACHE STRING "Sources per unity batch of a test program")

# norvane_unity(<target> <batch size>)
# Compiles the target in unity batches when NORVANE_UNITY is on. A source file that cannot share
# a translation unit with the others (a name of its anonymous namespace clashes with a name of
# another file of the target, or it includes a system header that clashes with one another file
# includes) carries a line that starts "// Built on its own, not in a unity batch", followed by the
# reason, and is compiled alone.
# The batches are written here rather than by CMake's UNITY_BUILD, whose batches include their
# files by absolute path: a batch names its files relative to the repository root (through
# -iquote), so that its text is the same in every clone and the compiler cache finds the compile
# of a clone in another folder without running the preprocessor. The files keep the names they
# have in the rest of the build ("<root>/cpp/src/...", relative to the build directory under the
# compiler cache).
# The batches are made at the end of the configuration, when every file's own properties are set:
# a file with compile definitions, options or include directories of its own is compiled alone.
function(norvane_unity target batch)
  if(NOT NORVANE_UNITY)
    return()
  endif()
  # The arguments of a deferred call are read when it runs: the values go in now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] \
CALL _norvane_unity_batches [[${target}]] [[${batch}]])")
endfunction()

function(_norvane_unity_batches target batch)
  # A target that turned unity builds off (UNITY_BUILD OFF) keeps each file on its own.
  get_target_property(unity ${target} UNITY_BUILD)
  if(NOT unity MATCHES "NOTFOUND$" AND NOT unity STREQUAL "" AND NOT unity)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(binary_dir ${target} BINARY_DIR)
  set(batch_dir "${binary_dir}/norvane_batches/${target}")
  set(kept)
  set(cxx_files)
  set(c_files)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY "${source_dir}" NORMALIZE OUTPUT_VARIABLE path)
    # The batches of another target whose sources this one copies (the crash test's plain
    # libraries) are that target's.
    if(path MATCHES "/norvane_batches/")
      continue()
    endif()
    list(APPEND kept "${source}")
    if(NOT source MATCHES "\\.(cc|c)$")
      continue()
    endif()
    set(own_settings FALSE)
    foreach(property IN ITEMS HEADER_FILE_ONLY COMPILE_DEFINITIONS COMPILE_OPTIONS COMPILE_FLAGS
        INCLUDE_DIRECTORIES)
      get_source_file_property(value "${source}" TARGET_DIRECTORY ${target} ${property})
      if(value)
        set(own_settings TRUE)
      endif()
    endforeach()
    if(own_settings)
      continue()
    endif()
    # Also alone: a file that defines tracepoints (LTTNG_UST_TRACEPOINT_DEFINE) includes the
    # provider's header a second time with the macro set, which works only where no other file
    # included the header before, and the macro must not reach the files after it; a file that
    # includes linux/tcp.h, which clashes with netinet/tcp.h.
    if(EXISTS "${path}")
      file(STRINGS "${path}" marker LIMIT_COUNT 1 REGEX "^(// Built on its own, not in a unity \
batch|#define LTTNG_UST_TRACEPOINT_DEFINE|#include <linux/tcp\\.h>)")
      if(marker)
        continue()
      endif()
    endif()
    if(source MATCHES "\\.cc$")
      list(APPEND cxx_files "${path}")
    else()
      list(APPEND c_files "${path}")
    endif()
  endforeach()
  set(batches)
  foreach(language IN ITEMS cxx c)
    set(files ${${language}_files})
    list(LENGTH files total)
    if(total EQUAL 0)
      continue()
    endif()
    if(language STREQUAL "cxx")
      set(extension cc)
    else()
      set(extension c)
    endif()
    set(index 0)
    set(count 0)
    set(text "")
    set(seen 0)
    foreach(path IN LISTS files)
      cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" NORMALIZE inside)
      if(inside)
        file(RELATIVE_PATH name "${PROJECT_SOURCE_DIR}" "${path}")
      else()
        set(name "${path}")
      endif()
      string(APPEND text "#include \"${name}\"\n")
      math(EXPR count "${count} + 1")
      math(EXPR seen "${seen} + 1")
      # A tail of at most a quarter of a batch joins the last full batch rather than paying a
      # front end of its own (the heavy headers are most of a batch's compile: a batch of one or
      # two files took 2.6 to 6.7 CPU-s alone, and 1.2 to 6 CPU-s less in the batch before it).
      math(EXPR left "${total} - ${seen}")
      set(tail_joins FALSE)
      if(count EQUAL batch AND left GREATER 0)
        math(EXPR left_times_4 "${left} * 4")
        if(NOT left_times_4 GREATER batch)
          set(tail_joins TRUE)
        endif()
      endif()
      if((count EQUAL batch AND NOT tail_joins) OR seen EQUAL total)
        set(file "${batch_dir}/batch_${index}.${extension}")
        # Rewritten only when the text changes, so that reconfiguring recompiles nothing.
        file(CONFIGURE OUTPUT "${file}" CONTENT "// Generated by CMake.\n${text}" @ONLY)
        list(APPEND batches "${file}")
        set(text "")
        set(count 0)
        math(EXPR index "${index} + 1")
      endif()
    endforeach()
    # The files of the batches stay sources of the target (the generated ones are still
    # generated first) but are not compiled on their own.
    set_source_files_properties(${files} TARGET_DIRECTORY ${target}
      PROPERTIES HEADER_FILE_ONLY ON)
  endforeach()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${batches})
  set_property(TARGET ${target} APPEND PROPERTY COMPILE_OPTIONS "SHELL:-iquote ${PROJECT_SOURCE_DIR}")
endfunction()

# norvane_drop_build_type_optimisation()
# Leaves the optimisation level (-O...) out of the build type's C and C++ flags of the current
# folder and the folders below it. For code whose own options set the level, or whose speed does
# not matter: its compile commands are then the same in build trees that differ only in the build
# type's level, and the compiler cache compiles it once for all of them.
macro(norvane_drop_build_type_optimisation)
  if(CMAKE_BUILD_TYPE)
    string(TOUPPER "${CMAKE_BUILD_TYPE}" _norvane_config)
    foreach(_norvane_language IN ITEMS C CXX)
      set(_norvane_flags_var "CMAKE_${_norvane_language}_FLAGS_${_norvane_config}")
      string(REGEX REPLACE "(^| )-O[^ ]*" "" ${_norvane_flags_var} "${${_norvane_flags_var}}")
      string(STRIP "${${_norvane_flags_var}}" ${_norvane_flags_var})
    endforeach()
  endif()
endmacro()

set(NORVANE_SANITIZER_FLAGS
  -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# The instrumentation a static library of our code has beyond norvane_instrument's: with the fuzz
# targets in the same tree, the libraries carry libFuzzer's coverage instrumentation, so that the
# fuzzers see which paths of the code under them an input took. The test programs link the same
# libraries: the sanitizer runtime defines the coverage hooks, and their own files stay without the
# instrumentation, which would only lengthen their compile.
function(_norvane_static_library_options out_var)
  set(options)
  if(NORVANE_SANITIZE AND NORVANE_FUZZ)
    list(APPEND options -fsanitize=fuzzer-no-link)
  endif()
  set(${out_var} ${options} PARENT_SCOPE)
endfunction()

function(_norvane_static_library_instrument target)
  _norvane_static_library_options(options)
  target_compile_options(${target} PRIVATE ${options})
endfunction()

# Applies warnings and, when enabled, the sanitizers to a target of our own code.
function(norvane_instrument target)
  get_target_property(type ${target} TYPE)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  # clang checks the locking annotations (client/base/thread_annotations.h); a broken lock rule
  # fails the build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    target_compile_options(${target} PRIVATE -Wthread-safety -Werror=thread-safety)
  endif()
  if(NORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE ${NORVANE_SANITIZER_FLAGS})
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE ${NORVANE_SANITIZER_FLAGS})
    endif()
  endif()
  if(type STREQUAL "STATIC_LIBRARY")
    _norvane_static_library_instrument(${target})
  endif()
  if(NORVANE_TSAN)
    target_compile_options(${target} PRIVATE -fsanitize=thread -fno-omit-frame-pointer)
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE -fsanitize=thread)
    endif()
  endif()
endfunction()

# norvane_program_paths(<program> <NAME> <target or absolute path> [<NAME> <...>]...)
# Tells a test or benchmark program where the programs and libraries it runs (or files of the
# source tree it reads) are: a compile definition <NAME>="<path>" per pair, the path relative to
# the folder the program lands in, for testing/main/beside_program.h to make absolute at run time.
# A relative path is the same text in every clone, where an absolute one would make the program's
# compiles differ between clones and miss the compiler cache. A program built as an object library
# (a benchmark that is only compiled) is placed as its executable would be, in its folder's tree.
function(norvane_program_paths program)
  get_target_property(type ${program} TYPE)
  if(type STREQUAL "EXECUTABLE")
    set(folder "$<TARGET_FILE_DIR:${program}>")
  else()
    set(folder "${CMAKE_CURRENT_BINARY_DIR}")
  endif()
  set(definitions)
  list(LENGTH ARGN left)
  while(left GREATER 0)
    unset(item)
    list(POP_FRONT ARGN name item)
    list(LENGTH ARGN left)
    if(NOT DEFINED item)
      message(FATAL_ERROR "norvane_program_paths(${program}): ${name} names no target or path")
    endif()
    if(TARGET ${item})
      set(item "$<TARGET_FILE:${item}>")
    elseif(NOT IS_ABSOLUTE "${item}")
      message(FATAL_ERROR "norvane_program_paths(${program}): ${item} is no target or absolute path")
    endif()
    list(APPEND definitions "${name}=\"$<PATH:RELATIVE_PATH,${item},${folder}>\"")
  endwhile()
  target_compile_definitions(${program} PRIVATE ${definitions})
endfunction()

# The layer table (layers.txt beside the top-level CMakeLists): every folder of cpp/src with the
# folders it builds on directly, lowest first. Read once; NORVANE_LAYER_FOLDERS keeps the order.
function(_norvane_read_layers)
  # A changed table reconfigures the build.
  set_property(DIRECTORY "${PROJECT_SOURCE_DIR}" APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    "${PROJECT_SOURCE_DIR}/layers.txt")
  file(STRINGS "${PROJECT_SOURCE_DIR}/layers.txt" lines)
  set(folders)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "#.*" "" line "${line}")
    string(STRIP "${line}" line)
    # Entries outside cpp/src, the library's face and known exceptions are for
    # scripts/check-layers only.
    if(line STREQUAL "" OR line MATCHES "^(cpp/|known-exception |face |face-users:)")
      continue()
    endif()
    string(FIND "${line}" ":" colon)
    string(SUBSTRING "${line}" 0 ${colon} folder)
    math(EXPR rest_start "${colon} + 1")
    string(SUBSTRING "${line}" ${rest_start} -1 rest)
    string(STRIP "${rest}" rest)
    separate_arguments(deps UNIX_COMMAND "${rest}")
    list(APPEND folders "${folder}")
    set_property(GLOBAL PROPERTY "NORVANE_LAYER_DEPS_${folder}" "${deps}")
  endforeach()
  set_property(GLOBAL PROPERTY NORVANE_LAYER_FOLDERS "${folders}")
endfunction()
_norvane_read_layers()
get_property(NORVANE_LAYER_FOLDERS GLOBAL PROPERTY NORVANE_LAYER_FOLDERS)

# The target name of a folder of cpp/src: "client/rpc/wire" is norvane_client_rpc_wire.
function(norvane_folder_target out_var folder)
  string(REPLACE "/" "_" name "norvane_${folder}")
  set(${out_var} ${name} PARENT_SCOPE)
endfunction()

# The folder of the current CMakeLists below `base` (cpp/src or cpp/test).
function(_norvane_current_folder out_var base)
  file(RELATIVE_PATH folder "${base}" "${CMAKE_CURRENT_SOURCE_DIR}")
  set(${out_var} "${folder}" PARENT_SCOPE)
endfunction()

# norvane_folder_library([DEPS <other targets>...])
# Called from cpp/src/<folder>/CMakeLists.txt: builds every .cc and .c file directly inside the
# folder (and in sub-folders that are not folders of the table) into the static library of the
# folder, linked with the libraries of the folders it builds on (layers.txt) and DEPS.
function(norvane_folder_library)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _norvane_current_folder(folder "${NORVANE_SRC_ROOT}")
  norvane_folder_target(name "${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    "${CMAKE_CURRENT_SOURCE_DIR}/*.cc" "${CMAKE_CURRENT_SOURCE_DIR}/*.c")
  foreach(other IN LISTS NORVANE_LAYER_FOLDERS)
    string(FIND "${other}" "${folder}/" prefix)
    if(prefix EQUAL 0)
      list(FILTER sources EXCLUDE REGEX "^${NORVANE_SRC_ROOT}/${other}/")
    endif()
  endforeach()
  # Tracepoint probe providers (*_tracepoints.c) are modules of their own, never in the library.
  list(FILTER sources EXCLUDE REGEX "_tracepoints\\.c$")
  get_property(layer_deps GLOBAL PROPERTY "NORVANE_LAYER_DEPS_${folder}")
  set(dep_targets)
  foreach(dep IN LISTS layer_deps)
    norvane_folder_target(dep_target "${dep}")
    list(APPEND dep_targets ${dep_target})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC "${NORVANE_SRC_ROOT}")
    target_link_libraries(${name} PUBLIC ${dep_targets} ${ARG_DEPS})
    norvane_instrument(${name})
    norvane_unity(${name} ${NORVANE_UNITY_BATCH_LIBRARY})
    norvane_library_use_pch(${name})
  else()
    # A folder of headers only.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE "${NORVANE_SRC_ROOT}")
    target_link_libraries(${name} INTERFACE ${dep_targets} ${ARG_DEPS})
  endif()
endfunction()

# norvane_folder_test([DEPS <other targets>...])
# Called from cpp/test/<folder>/CMakeLists.txt: one GoogleTest program, <folder>_test
# ("client/rpc/wire" gives client_rpc_wire_test), of every *_test.cc file of the folder, linked with
# the folder's library.
function(norvane_folder_test)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  _norvane_current_folder(folder "${PROJECT_SOURCE_DIR}/cpp/test")
  norvane_folder_target(library "${folder}")
  string(REPLACE "/" "_" name "${folder}_test")
  # Each test carries its folder as label, so that a run can pick folders (ctest -L).
  norvane_test(${name} DIRS "${folder}" DEPS ${library} ${ARG_DEPS} LABEL "${folder}")
endfunction()

# Extra compile options for the test programs' own files, after the build type's flags. The test
# command compiles them with -O0: a test file is mostly assertion macros and fixtures that
# optimisation barely speeds up but that take twice as long to compile at -O1, while the libraries
# under test keep the build type's optimisation.
set(NORVANE_TEST_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the test programs")

# Extra compile options for the generated schema code, after the build type's flags. The test
# command compiles it with -O0 too: it is the largest code of the tree, and the tests spend little
# of their time in it.
set(NORVANE_SCHEMA_COMPILE_OPTIONS "" CACHE STRING "Extra compile options of the generated schema code")

# Precompiled headers: the third-party headers that nearly every test file includes (gtest, gmock,
# protobuf's message and descriptor classes, the common standard headers) are compiled once per
# build tree, in norvane_test_pch, and every test program reuses that one precompiled header, so a
# test's translation unit no longer parses them. Reuse needs the same compile flags in every test
# program: the warning and sanitizer flags, NORVANE_TEST_COMPILE_OPTIONS and position-independent
# executable code, which norvane_test_pch copies. asio stays out: not every test uses it, and it
# clashes with files that include linux/tcp.h.
option(NORVANE_PCH "Precompile the heavy third-party headers of the test programs" ON)
set(NORVANE_TEST_PCH_HEADERS
  <algorithm> <atomic> <chrono> <cstdint> <cstring> <functional> <map> <memory> <mutex> <set>
  <sstream> <string> <thread> <utility> <vector>
  <gmock/gmock.h> <gtest/gtest.h>
  <google/protobuf/descriptor.h> <google/protobuf/message.h>)

# With ccache, a compile that uses a precompiled header is cached only when ccache may ignore the
# header's macros and time stamps (the header is made fresh in every clean tree), and the key of
# such a compile holds the checksum that norvane-pch-compile writes beside the header
# (pch_external_checksum, and as an extra file, since the list of a compile's files that ccache
# keeps would otherwise hold the image) instead of the header's image, which names the tree's
# absolute paths: so a clone in another folder finds the entries of the first. The settings go to
# the compiles that use a precompiled header only, through their launcher, not to the rest of the
# build.
function(_norvane_pch_launcher target image)
  if(CCACHE_PROGRAM)
    file(RELATIVE_PATH relative_image "${PROJECT_BINARY_DIR}" "${image}")
    set_target_properties(${target} PROPERTIES CXX_COMPILER_LAUNCHER
      "${CMAKE_COMMAND};-E;env;CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime;CCACHE_PCH_EXTSUM=true;CCACHE_IGNOREHEADERS=${image}:${relative_image};CCACHE_EXTRAFILES=${image}.sum;${CCACHE_PROGRAM}")
  endif()
endfunction()

# _norvane_pch_target(<target>)
# Makes the object library <target> whose compile makes a precompiled header. The caller gives it
# the compile flags of the compiles that will use the image (clang refuses an image made with
# other language options), then names the headers with _norvane_pch_headers.
function(_norvane_pch_target pch)
  set(source "${PROJECT_BINARY_DIR}/cpp/${pch}.cc")
  if(NOT EXISTS "${source}")
    file(WRITE "${source}" "// Compiles a precompiled header; holds no code.\n")
  endif()
  add_library(${pch} OBJECT "${source}")
endfunction()

# _norvane_pch_headers(<target> <property prefix> <headers>...)
# Precompiles the headers in the object library of _norvane_pch_target and sets the global
# properties <prefix>_HEADER (the header the compiles that use it include) and <prefix>_IMAGE (its
# image beside it). The header is compiled without the compiler cache, by norvane-pch-compile,
# which writes its checksum: a cached image would carry the paths of the tree that made it into
# another.
function(_norvane_pch_headers pch prefix)
  target_precompile_headers(${pch} PRIVATE ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    # clang stamps its precompiled header with the headers' times, so the header's image would
    # differ in every clean tree.
    target_compile_options(${pch} PRIVATE -Xclang -fno-pch-timestamp)
  endif()
  # The header and its image, where CMake makes them.
  get_target_property(binary_dir ${pch} BINARY_DIR)
  set(header "${binary_dir}/CMakeFiles/${pch}.dir/cmake_pch.hxx")
  set_property(GLOBAL PROPERTY ${prefix}_HEADER "${header}")
  # gcc's image is .gch, clang's .pch.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    set_property(GLOBAL PROPERTY ${prefix}_IMAGE "${header}.gch")
  else()
    set_property(GLOBAL PROPERTY ${prefix}_IMAGE "${header}.pch")
  endif()
  if(CCACHE_PROGRAM)
    set_target_properties(${pch} PROPERTIES CXX_COMPILER_LAUNCHER
      "${PROJECT_SOURCE_DIR}/cmake/norvane-pch-compile;${PROJECT_BINARY_DIR}/;${PROJECT_SOURCE_DIR}/")
  endif()
endfunction()

# _norvane_use_pch(<target> <property prefix>)
# Compiles the C++ files of the target with the precompiled header of _norvane_pch_headers. The
# header is named with the compiler driver's -include, which takes the image beside it: unlike the
# compiler's own options that CMake would pass, the compiler cache sees it and writes its path
# relative to the cache's base directory, the same in every clone. -Winvalid-pch warns where the
# image does not fit (the driver then reads the header's text).
function(_norvane_use_pch target prefix)
  get_property(header GLOBAL PROPERTY ${prefix}_HEADER)
  get_property(image GLOBAL PROPERTY ${prefix}_IMAGE)
  target_compile_options(${target} PRIVATE
    "$<$<COMPILE_LANGUAGE:CXX>:SHELL:-include ${header}>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Winvalid-pch>")
  _norvane_pch_launcher(${target} "${image}")
  # Every compile of the target waits for the image (without it the driver would parse the
  # header, and the compile's cache key would depend on which came first) and runs again when it
  # changes: set on the files the target finally compiles, after its unity batches are made.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] \
CALL _norvane_pch_object_depends [[${target}]] [[${image}]])")
endfunction()

# Makes the precompiled header of the test programs (once per tree) and returns its target (about
# 20 CPU-s a tree to make it afresh).
function(norvane_test_pch out_var)
  set(pch norvane_test_pch)
  if(NOT TARGET ${pch})
    _norvane_pch_target(${pch})
    # The flags of a test program: an executable's -fPIE (not a library's -fPIC), the include
    # directories and definitions of gtest, gmock and protobuf, the instrumentation, the extras.
    set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
    target_compile_options(${pch} PRIVATE -fPIE)
    target_link_libraries(${pch} PRIVATE GTest::gmock protobuf::libprotobuf)
    norvane_instrument(${pch})
    target_compile_options(${pch} PRIVATE ${NORVANE_TEST_COMPILE_OPTIONS})
    _norvane_pch_headers(${pch} NORVANE_TEST_PCH ${NORVANE_TEST_PCH_HEADERS})
  endif()
  set(${out_var} ${pch} PARENT_SCOPE)
endfunction()

# norvane_test_use_pch(<target>)
# Compiles the C++ files of a test program with the shared precompiled header when NORVANE_PCH is
# on. The target must have the flags of norvane_test (norvane_instrument and
# NORVANE_TEST_COMPILE_OPTIONS).
function(norvane_test_use_pch target)
  if(NOT NORVANE_PCH)
    return()
  endif()
  norvane_test_pch(pch)
  _norvane_use_pch(${target} NORVANE_TEST_PCH)
endfunction()

# The library's own compiles (the unity batches of the folders of cpp/src, the service clients and
# the module) spend more than half of their time in the front end, most of it in the same headers:
# the standard library, protobuf, the JSON library and the generated schema headers most folders
# include. Those are compiled once per build tree into a precompiled header of their own, with the
# flags of a library (-fPIC, the instrumentation of a static library); the library's compiles read
# the image instead. It holds third-party and generated headers only: a change to a header of our
# own code rebuilds what includes it, not the whole library. A build device, never included by
# name; the files still include what they use, and a name they miss is found by the compiles
# without the image (NORVANE_LIBRARY_PCH=OFF).
option(NORVANE_LIBRARY_PCH "Precompile the heavy headers of the library's own compiles" ON)
# The standard headers that most of the library's compiles read, protobuf's message classes, the
# JSON library, and the generated schema headers that a sixth or more of them read. <iostream>
# stays out: it defines a static object that every compile would then construct.
set(NORVANE_LIBRARY_PCH_HEADERS
  <algorithm> <array> <atomic> <cassert> <cerrno> <chrono> <cmath> <cstddef> <cstdint> <cstdio>
  <cstdlib> <cstring> <deque> <exception> <functional> <limits> <list> <map> <memory> <mutex>
  <numeric> <optional> <random> <set> <sstream> <stdexcept> <string> <string_view>
  <system_error> <thread> <tuple> <type_traits> <unordered_map> <unordered_set> <utility>
  <variant> <vector>
  <google/protobuf/descriptor.h> <google/protobuf/message.h> <nlohmann/json.hpp>
  <pbrpc/PBRPC.pb.h> <pbrpc/RPC.pb.h> <metadata/GlobalTypes.pb.h> <metadata/FILEDATAMODEL.pb.h>
  <metadata/MRCLOWLEVEL.pb.h> <data/STORAGESERVICE.pb.h>)

# Makes a precompiled header of the library's headers (once per tree and kind) and returns its
# target: norvane_library_pch with the flags of a static library of our code, norvane_module_pch
# with those of the module (a shared library: the same flags without a static library's own
# instrumentation, which clang would refuse to mix). Its compile definitions are the ones every
# library target shares (the definitions that some targets add, such as asio's, touch none of these
# headers; clang checks that a definition the image and a compile both have is the same).
function(norvane_library_pch out_var kind)
  set(pch norvane_${kind}_pch)
  if(NOT TARGET ${pch})
    string(TOUPPER "${pch}" prefix)
    _norvane_pch_target(${pch})
    set_target_properties(${pch} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_link_libraries(${pch} PRIVATE protobuf::libprotobuf nlohmann_json::nlohmann_json
      norvane_proto)
    norvane_instrument(${pch})
    if(kind STREQUAL "library")
      _norvane_static_library_instrument(${pch})
    endif()
    _norvane_pch_headers(${pch} ${prefix} ${NORVANE_LIBRARY_PCH_HEADERS})
  endif()
  set(${out_var} ${pch} PARENT_SCOPE)
endfunction()

# norvane_library_use_pch(<target>)
# Compiles the C++ files of a library target of our code (a static library, or the module: flags
# of norvane_instrument) with the library's precompiled header when NORVANE_LIBRARY_PCH is on. The
# module takes the static libraries' header where their flags are the same.
# clang only: gcc drops an image whose flags it finds different and reads the header's text
# instead, which the lowest folders cannot (the generated headers are not on their include path).
function(norvane_library_use_pch target)
  if(NOT NORVANE_LIBRARY_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    return()
  endif()
  get_target_property(type ${target} TYPE)
  set(kind library)
  _norvane_static_library_options(static_options)
  if(NOT type STREQUAL "STATIC_LIBRARY" AND static_options)
    set(kind module)
  endif()
  norvane_library_pch(pch ${kind})
  string(TOUPPER "${pch}" prefix)
  _norvane_use_pch(${target} ${prefix})
endfunction()

function(_norvane_pch_object_depends target image)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cc$")
      continue()
    endif()
    get_source_file_property(header_only "${source}" TARGET_DIRECTORY ${target} HEADER_FILE_ONLY)
    if(NOT header_only)
      set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY OBJECT_DEPENDS
        "${image}")
    endif()
  endforeach()
endfunction()

# One ctest per group of consecutive GoogleTest suites of the programs made by norvane_test (up to
# 40 tests, cmake/NorvaneTestSuites.cmake), rather than one per test: each test of a sanitized
# program otherwise pays the program's start and end (a third of a second of CPU or more) on its
# own, which on a machine of few cores is most of the run.
option(NORVANE_TEST_PER_SUITE "Run the GoogleTest suites of the test programs in groups, one ctest each" OFF)

# norvane_test(<name> DIRS <dirs relative to cpp/test>... DEPS <targets>... [LABEL <label>])
# Builds every *_test.cc file of the directories into one GoogleTest program whose tests ctest
# discovers when it runs (one ctest per test, or per group of suites with NORVANE_TEST_PER_SUITE), with the
# label when one is given.
function(norvane_test name)
  cmake_parse_arguments(ARG "" "LABEL" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/cpp/test/${dir}/*_test.cc")
    list(APPEND sources ${found})
  endforeach()
  if(NOT sources)
    # A test directory that holds no tests yet makes no program.
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock norvane_test_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/cpp")
  norvane_instrument(${name})
  target_compile_options(${name} PRIVATE ${NORVANE_TEST_COMPILE_OPTIONS})
  norvane_unity(${name} ${NORVANE_UNITY_BATCH_TEST})
  norvane_test_use_pch(${name})
  if(NORVANE_TEST_PER_SUITE)
    # Read by ctest when it starts (cmake/NorvaneTestSuites.cmake).
    set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.cmake")
    file(GENERATE OUTPUT "${include_file}" CONTENT
      "include([==[${PROJECT_SOURCE_DIR}/cmake/NorvaneTestSuites.cmake]==])
if(EXISTS [==[$<TARGET_FILE:${name}>]==])
  norvane_add_test_suites([==[$<TARGET_FILE:${name}>]==] [==[${CMAKE_CURRENT_BINARY_DIR}]==]
    [==[${ARG_LABEL}]==] 300 [==[NORVANE_TEST_SRCDIR=${PROJECT_SOURCE_DIR}]==]
    [==[${CMAKE_CURRENT_BINARY_DIR}/${name}_suites.txt]==])
else()
  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)
endif()
")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
    return()
  endif()
  # A sanitized program takes seconds to list its tests, more on a loaded machine of two cores:
  # the discovery waits up to a minute, like the listing of the suites (the default 5 s ended a
  # whole run there). The same holds for the programs that call gtest_discover_tests directly.
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300 ENVIRONMENT "NORVANE_TEST_SRCDIR=${PROJECT_SOURCE_DIR}"
      LABELS "${ARG_LABEL}")
endfunction()

# norvane_bench(<name> SOURCES <files>... DEPS <targets>...)
# Without NORVANE_BENCH_LINK the sources are compiled (so that a change that breaks them shows) but
# no program is linked: the test command runs none of them, and their links cost it minutes on
# two cores.
function(norvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(NORVANE_BENCH_LINK)
    add_executable(${name} ${ARG_SOURCES})
  else()
    add_library(${name} OBJECT ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  norvane_instrument(${name})
  if(NOT NORVANE_BENCH_LINK)
    # Compiled only to keep the sources building, as position-independent code like the library's
    # precompiled header, so that they read that image instead of parsing the standard, protobuf
    # and schema headers again in each of the programs.
    set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    norvane_library_use_pch(${name})
  endif()
endfunction()
