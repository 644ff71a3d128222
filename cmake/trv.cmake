# Small helpers shared by every folder's CMakeLists.

# trv_library(NAME SOURCES... [DEPS libs...]): a static library whose headers are
# included by folder name (#include "foundation/x.h").
function(trv_library name)
  cmake_parse_arguments(A "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${A_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
  if(A_DEPS)
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  endif()
endfunction()

# trv_gtests(DIR dir LIBS libs... [LABELS labels] [TIMEOUT s]): one GoogleTest
# executable per *.cpp in dir (helpers named *_helper.cpp / *_fixture.cpp are
# linked into every executable of the folder instead).
function(trv_gtests)
  cmake_parse_arguments(A "" "DIR;TIMEOUT" "LIBS;LABELS" ${ARGN})
  if(NOT TRV_TESTS)
    return()
  endif()
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  file(GLOB helpers CONFIGURE_DEPENDS ${A_DIR}/*_helper.cpp ${A_DIR}/*_fixture.cpp)
  if(helpers)
    list(REMOVE_ITEM srcs ${helpers})
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  get_filename_component(folder ${A_DIR} NAME)
  foreach(src ${srcs})
    get_filename_component(base ${src} NAME_WE)
    set(exe t_${folder}_${base})
    add_executable(${exe} ${src} ${helpers})
    target_link_libraries(${exe} PRIVATE ${A_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
    target_include_directories(${exe} PRIVATE ${CMAKE_SOURCE_DIR} ${A_DIR})
    target_compile_definitions(${exe} PRIVATE
      TRV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" TRV_BIN_DIR="${CMAKE_BINARY_DIR}/bin")
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${exe} DISCOVERY_MODE PRE_TEST TEST_PREFIX "${folder}."
      PROPERTIES TIMEOUT ${A_TIMEOUT} LABELS "${folder};${A_LABELS}")
  endforeach()
endfunction()

# trv_fuzzer(NAME SOURCE LIBS libs... [SECONDS s]): a libFuzzer target, built only in
# the fuzz tree (TRV_FUZZ, clang); its short run is a test of that tree. A longer run
# by hand: build-fuzz/fuzz/NAME -max_total_time=600
if(TRV_FUZZ AND NOT TARGET fuzzers)
  add_custom_target(fuzzers)
endif()
function(trv_fuzzer name)
  cmake_parse_arguments(A "" "SOURCE;SECONDS" "LIBS" ${ARGN})
  if(NOT TRV_FUZZ)
    return()
  endif()
  if(NOT A_SECONDS)
    set(A_SECONDS 10)
  endif()
  add_executable(${name} ${A_SOURCE})
  target_link_libraries(${name} PRIVATE ${A_LIBS} Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  add_dependencies(fuzzers ${name})
  add_test(NAME fuzz.${name}
    COMMAND ${name} -max_total_time=${A_SECONDS} -rss_limit_mb=2048 -print_final_stats=1)
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 LABELS fuzz)
endfunction()
