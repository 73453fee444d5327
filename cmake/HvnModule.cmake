# hvn_module(NAME DEPS a b c)
# One static library from the folder's *.cpp files; its unit tests from test/*.cpp
# (one GoogleTest executable), its benchmarks from bench/*.cpp when HVN_BENCH is on.
function(hvn_module name)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  hvn_module_tests(${name} ${name} ${M_TEST_DEPS})
endfunction()

# hvn_module_tests(NAME LIB [extra libs...] [DIR folder]): tests from DIR/test, benchmarks
# from DIR/bench; DIR defaults to the current source folder.
function(hvn_module_tests name lib)
  cmake_parse_arguments(T "" "DIR" "" ${ARGN})
  set(ARGN ${T_UNPARSED_ARGUMENTS})
  if(NOT T_DIR)
    set(T_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(HVN_TESTS)
    file(GLOB tsrcs CONFIGURE_DEPENDS ${T_DIR}/test/*.cpp)
    if(tsrcs)
      # Every test program runs under an HVN_ROOT of its own (hvn_test_root.cpp).
      add_executable(${name}_test ${tsrcs}
                     ${CMAKE_SOURCE_DIR}/libs/libvane/testsupport/hvn_test_root.cpp)
      target_link_libraries(${name}_test PRIVATE ${lib} ${ARGN} GTest::gtest GTest::gtest_main GTest::gmock)
      target_include_directories(${name}_test PRIVATE ${T_DIR}/test
                                 ${CMAKE_SOURCE_DIR}/libs/libvane/testsupport)
      target_compile_definitions(${name}_test PRIVATE
        HVN_TEST_DATA="${T_DIR}/test/data"
        HVN_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
        HVN_PYTHON="${HVN_PYTHON}")
      gtest_discover_tests(${name}_test DISCOVERY_TIMEOUT 60
        PROPERTIES ENVIRONMENT "HVN_RT=0")
    endif()
  endif()
  if(HVN_BENCH)
    file(GLOB bsrcs CONFIGURE_DEPENDS ${T_DIR}/bench/*.cpp)
    foreach(b ${bsrcs})
      get_filename_component(bn ${b} NAME_WE)
      add_executable(${name}_${bn} ${b})
      target_link_libraries(${name}_${bn} PRIVATE ${lib} ${ARGN} benchmark::benchmark)
    endforeach()
  endif()
endfunction()
