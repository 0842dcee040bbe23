# Every test program is started through this launcher (see corvane_add_test).
set(CORVANE_TEST_LAUNCHER ${CMAKE_SOURCE_DIR}/scripts/in-netns)

# corvane_add_test(NAME <name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>] [TIMEOUT <s>])
# One GoogleTest program registered with CTest as a single test, labelled (unit by default). It
# runs in a network namespace of its own (scripts/in-netns), with every service, stand-in and
# client it starts: nothing a test sends leaves the machine.
function(corvane_add_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_LABELS)
    set(T_LABELS unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${T_NAME} COMMAND ${CORVANE_TEST_LAUNCHER} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
                       ENVIRONMENT "CORVANE_BIN_DIR=${CMAKE_BINARY_DIR}/bin;QT_QPA_PLATFORM=offscreen")
endfunction()

# corvane_add_test_folder(PREFIX <prefix> LIBS <targets...> [LABELS <labels...>])
# Every *_test.cc in the calling folder becomes one test program <prefix>_<stem>.
function(corvane_add_test_folder)
  cmake_parse_arguments(F "" "PREFIX;TIMEOUT" "LIBS;LABELS" ${ARGN})
  file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  foreach(src IN LISTS test_sources)
    get_filename_component(stem ${src} NAME_WE)
    corvane_add_test(NAME ${F_PREFIX}_${stem} SOURCES ${src} LIBS ${F_LIBS} corvane_test_support
                     LABELS ${F_LABELS} TIMEOUT ${F_TIMEOUT})
  endforeach()
endfunction()
