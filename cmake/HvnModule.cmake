# hvn_module(NAME DEPS a b c [PUBLIC_HEADERS h...])
# One static library from the folder's *.cpp files; its unit tests from test/*.cpp
# (one GoogleTest executable), its benchmarks from bench/*.cpp when HVN_BENCH is on. Only
# the headers named in PUBLIC_HEADERS are for other modules (hvn_module_headers); without
# them (the libraries under libs/) the whole folder is.
function(hvn_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS;PUBLIC_HEADERS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  if(M_PUBLIC_HEADERS)
    hvn_module_headers(${name} DIRS ${CMAKE_CURRENT_SOURCE_DIR} PUBLIC ${M_PUBLIC_HEADERS})
  else()
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})  # a library's folder
  endif()
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  hvn_module_tests(${name} ${name} ${M_TEST_DEPS})
endfunction()

# hvn_module_headers(NAME DIRS folders... PUBLIC headers...): the module's own folders are
# PRIVATE to its target; what other modules include is one folder of links to the PUBLIC
# headers (paths relative to the current source folder), so an internal header of another
# module is not found. The module's tests, benchmarks and fuzz targets get its folders too
# (target property HVN_PRIVATE_INCLUDES).
function(hvn_module_headers name)
  cmake_parse_arguments(H "" "" "DIRS;PUBLIC" ${ARGN})
  target_include_directories(${name} PRIVATE ${H_DIRS})
  set_property(TARGET ${name} PROPERTY HVN_PRIVATE_INCLUDES ${H_DIRS})
  set(pub ${CMAKE_CURRENT_BINARY_DIR}/${name}_include)
  file(REMOVE_RECURSE ${pub})
  file(MAKE_DIRECTORY ${pub})
  foreach(h ${H_PUBLIC})
    get_filename_component(n ${h} NAME)
    file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${h} ${pub}/${n} SYMBOLIC)
  endforeach()
  target_include_directories(${name} PUBLIC ${pub})
endfunction()

# The private folders of LIB for a test, benchmark or fuzz target of it.
function(hvn_private_includes target lib)
  if(TARGET ${lib})
    get_target_property(priv ${lib} HVN_PRIVATE_INCLUDES)
    if(priv)
      target_include_directories(${target} PRIVATE ${priv})
    endif()
  endif()
endfunction()

# hvn_module_tests(NAME LIB [extra libs...] [DIR folder] [TESTS folder]): tests from
# DIR/test, benchmarks from DIR/bench; DIR defaults to the current source folder. With
# TESTS the tests come from that folder instead and no benchmarks are built (a second
# test program of a module).
function(hvn_module_tests name lib)
  cmake_parse_arguments(T "" "DIR;TESTS" "" ${ARGN})
  set(ARGN ${T_UNPARSED_ARGUMENTS})
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  set(tdir ${T_DIR}/test)
  if(T_TESTS)
    set(tdir ${T_TESTS})
  endif()
  if(HVN_TESTS)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${tdir}/*.cpp)
    if(tsrcs)
      # Every test program runs under an HVN_ROOT of its own (hvn_test_root.cpp).
      add_executable(${name}_test ${tsrcs}
                     ${CMAKE_SOURCE_DIR}/libs/libvane/testsupport/hvn_test_root.cpp)
      target_link_libraries(${name}_test PRIVATE ${lib} ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
      target_include_directories(${name}_test PRIVATE ${tdir}
                                 ${CMAKE_SOURCE_DIR}/libs/libvane/testsupport)
      hvn_private_includes(${name}_test ${lib})
      target_compile_definitions(${name}_test PRIVATE
        HVN_TEST_DATA="${tdir}/data"
        HVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        HVN_PYTHON="${HVN_PYTHON}")
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "HVN_RT=0")
    endif()
  endif()
  if(HVN_BENCH AND NOT T_TESTS)
    file(GLOB bsrcs CONFIGURE_DEPENDS ${T_DIR}/bench/*.cpp)
    foreach(b ${bsrcs})
      get_filename_component(bn ${b} NAME_WE)
      add_executable(${name}_${bn} ${b})
      target_link_libraries(${name}_${bn} PRIVATE ${lib} ${ARGN} benchmark::benchmark)
      hvn_private_includes(${name}_${bn} ${lib})
    endforeach()
  endif()
endfunction()

# hvn_fuzz(NAME LIB SOURCE): the libFuzzer target NAME of SOURCE linked with LIB, built only
# in the clang build (HVN_FUZZ) that fuzz/run_fuzz.sh of the current folder makes, and the
# test NAME_readers that runs that script for a bounded time.
function(hvn_fuzz name lib source)
  if(HVN_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${lib})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    hvn_private_includes(${name} ${lib})
  endif()
  if(HVN_TESTS)
    string(REPLACE "_" "-" folder ${name})
    add_test(NAME ${name}_readers
             COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/run_fuzz.sh 45 ${CMAKE_BINARY_DIR}/${folder})
    set_tests_properties(${name}_readers PROPERTIES TIMEOUT 900)
  endif()
endfunction()
