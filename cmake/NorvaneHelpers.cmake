# Helpers that give every area of cpp/src one static library, every test directory one
# GoogleTest executable, and our own code (not generated code) the warning and sanitizer flags.

set(NORVANE_SRC_ROOT "${PROJECT_SOURCE_DIR}/cpp/src")

set(NORVANE_SANITIZER_FLAGS
  -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)

# Applies warnings and, when enabled, the sanitizers to a target of our own code.
function(norvane_instrument target)
  get_target_property(type ${target} TYPE)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-unused-parameter)
  if(NORVANE_SANITIZE)
    target_compile_options(${target} PRIVATE ${NORVANE_SANITIZER_FLAGS})
    if(NOT type STREQUAL "STATIC_LIBRARY")
      target_link_options(${target} PRIVATE ${NORVANE_SANITIZER_FLAGS})
    endif()
  endif()
endfunction()

# norvane_library(<name> [DIRS <dirs>...] [FILES <globs>...] [EXCLUDE <globs>...] [DEPS <targets>...])
# Builds every .cc file directly inside the given directories (relative to cpp/src), plus the
# files matching FILES and minus those matching EXCLUDE, into one static library. FILES and
# EXCLUDE let a directory whose files sit at different layers give each layer its own target.
function(norvane_library name)
  cmake_parse_arguments(ARG "" "" "DIRS;FILES;EXCLUDE;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS "${NORVANE_SRC_ROOT}/${dir}/*.cc")
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_FILES)
    file(GLOB found CONFIGURE_DEPENDS "${NORVANE_SRC_ROOT}/${pattern}")
    list(APPEND sources ${found})
  endforeach()
  foreach(pattern IN LISTS ARG_EXCLUDE)
    file(GLOB found CONFIGURE_DEPENDS "${NORVANE_SRC_ROOT}/${pattern}")
    if(found)
      list(REMOVE_ITEM sources ${found})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES sources)
  add_library(${name} STATIC ${sources})
  target_include_directories(${name} PUBLIC "${NORVANE_SRC_ROOT}")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  norvane_instrument(${name})
endfunction()

# norvane_test(<name> DIRS <dirs relative to cpp/test>... DEPS <targets>...)
# Builds every *_test.cc file of the directories into one GoogleTest program whose tests ctest
# discovers when it runs.
function(norvane_test name)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS" ${ARGN})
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
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/cpp")
  norvane_instrument(${name})
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    WORKING_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}"
    PROPERTIES TIMEOUT 300 ENVIRONMENT "NORVANE_TEST_SRCDIR=${PROJECT_SOURCE_DIR}")
endfunction()

# norvane_bench(<name> SOURCES <files>... DEPS <targets>...)
function(norvane_bench name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} benchmark::benchmark)
  norvane_instrument(${name})
endfunction()
