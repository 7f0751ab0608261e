# launcher_module(<name> [SOURCES <files...>] [DEPS <module targets...>] [LIBS <external targets...>])
#
# One static library per module. Sources are the module folder's *.cpp (or the SOURCES given, for
# a folder that holds two targets) plus the files of the platform folder for this system (linux/
# or mac/); public headers are included as "<module>/<header>.h" from src/.
function(launcher_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
  else()
    file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  endif()
  if(APPLE)
    file(GLOB os_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/mac/*.cpp")
  else()
    file(GLOB os_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp")
  endif()
  if(ARG_SOURCES)
    set(os_sources "")
  endif()
  if(NOT sources AND NOT os_sources)
    return()  # a module whose code has not been written yet
  endif()
  add_library(${name} STATIC ${sources} ${os_sources})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  launcher_warnings(${name})
endfunction()

function(launcher_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(LAUNCHER_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# launcher_unit_tests(<module> LIBS <targets...>): tests/unit/<module>/*.cpp as one GoogleTest binary.
function(launcher_unit_tests module)
  cmake_parse_arguments(ARG "" "" "LIBS;LABELS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(NOT sources)
    return()
  endif()
  set(target unit_${module})
  add_executable(${target} ${sources})
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} test_support GTest::gtest GTest::gmock GTest::gtest_main)
  launcher_warnings(${target})
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60)
  # Labels are set by a script that CTest runs after the discovery: a label list handed through
  # gtest_discover_tests(PROPERTIES) is split apart on its way and leaves only the first label.
  set(labels unit ${module} ${ARG_LABELS})
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${labels_script}"
       "if(${target}_TESTS)\n  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()
