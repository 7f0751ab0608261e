# The module graph is written once, here: every library under src/ is declared with
#
#   launcher_module(<name> PUBLIC_HEADERS <headers...> [SOURCES <files...>] [HEADERS <files...>]
#                   [DEPS <launcher modules...>] [LIBS <external targets...>] [PRIVATE_LIBS <targets...>])
#
# and every program built from src/ with launcher_program(<name> SOURCES <files...> [DEPS ...] [LIBS ...]).
#
# A module is one static library. Without SOURCES it takes the folder's *.cpp plus the files of the
# platform folder for this system (linux/ or mac/); a folder that holds several targets lists each
# one's SOURCES (relative to the folder). A module without sources stops the configure.
# PUBLIC_HEADERS are the module's face: the only headers other modules may include, as
# "<folder>/<header>.h" from src/. DEPS are the launcher modules it may include and links; LIBS are
# everything else it links publicly.
#
# Which target a file of a folder belongs to: the one that lists it (SOURCES, HEADERS or
# PUBLIC_HEADERS), else the one with a source of the same stem ("x.h" goes with "x.cpp"), else the
# folder's only target. A header of a shared folder that matches none of these must be listed in
# HEADERS, or the layout check fails.
#
# At the end of the configure the graph (kind, folder, files, public headers and DEPS of every
# target) is written to LAUNCHER_MODULE_GRAPH, which the layout check reads.
set(LAUNCHER_MODULE_GRAPH "${PROJECT_BINARY_DIR}/module_graph.json")

function(launcher_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;HEADERS;PUBLIC_HEADERS;DEPS;LIBS;PRIVATE_LIBS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "launcher_module(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(ARG_SOURCES)
    set(sources ${ARG_SOURCES})
    set(built ${ARG_SOURCES})
  else()
    # The graph lists the files of both systems; the build takes this system's.
    file(GLOB sources CONFIGURE_DEPENDS RELATIVE "${CMAKE_CURRENT_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp"
         "${CMAKE_CURRENT_SOURCE_DIR}/linux/*.cpp" "${CMAKE_CURRENT_SOURCE_DIR}/mac/*.cpp")
    list(SORT sources)
    set(built ${sources})
    if(APPLE)
      list(FILTER built EXCLUDE REGEX "^linux/")
    else()
      list(FILTER built EXCLUDE REGEX "^mac/")
    endif()
  endif()
  if(NOT built)
    message(FATAL_ERROR "launcher_module(${name}): ${CMAKE_CURRENT_SOURCE_DIR} holds no sources; "
                        "a module is declared once it has code")
  endif()
  if(NOT ARG_PUBLIC_HEADERS)
    message(FATAL_ERROR "launcher_module(${name}): PUBLIC_HEADERS is missing; name the header(s) other modules include")
  endif()
  _launcher_register(${name} module "${sources}" "${ARG_HEADERS}" "${ARG_PUBLIC_HEADERS}" "${ARG_DEPS}")

  list(TRANSFORM built PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  add_library(${name} STATIC ${built})
  target_include_directories(${name} PUBLIC "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} ${ARG_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  launcher_warnings(${name})
endfunction()

# launcher_program(<name> SOURCES <files...> [DEPS <launcher modules...>] [LIBS <targets...>]):
# an executable whose sources live in a module folder; it includes only its DEPS' public headers.
function(launcher_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LIBS" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "launcher_program(${name}): unknown arguments ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT ARG_SOURCES)
    message(FATAL_ERROR "launcher_program(${name}): SOURCES is missing")
  endif()
  _launcher_register(${name} program "${ARG_SOURCES}" "" "" "${ARG_DEPS}")
  set(sources ${ARG_SOURCES})
  list(TRANSFORM sources PREPEND "${CMAKE_CURRENT_SOURCE_DIR}/")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} ${ARG_LIBS})
  launcher_warnings(${name})
endfunction()

# Records one target of the graph; the file is written once every folder has been read.
function(_launcher_register name kind sources headers public_headers deps)
  file(RELATIVE_PATH folder "${PROJECT_SOURCE_DIR}/src" "${CMAKE_CURRENT_SOURCE_DIR}")
  if(NOT folder MATCHES "^[a-z0-9_]+$")
    message(FATAL_ERROR "${name}: modules live in a folder directly under src/, not in '${folder}'")
  endif()
  foreach(file IN LISTS sources headers public_headers)
    if(NOT file MATCHES "^[A-Za-z0-9_./-]+$" OR file MATCHES "(^|/)\\.\\.(/|$)")
      message(FATAL_ERROR "${name}: '${file}' is not a plain path inside ${folder}/")
    endif()
    if(NOT EXISTS "${CMAKE_CURRENT_SOURCE_DIR}/${file}")
      message(FATAL_ERROR "${name}: ${folder}/${file} does not exist")
    endif()
  endforeach()
  get_property(known GLOBAL PROPERTY LAUNCHER_TARGETS)
  if(name IN_LIST known)
    message(FATAL_ERROR "${name} is declared twice")
  endif()
  set_property(GLOBAL APPEND PROPERTY LAUNCHER_TARGETS ${name})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_KIND ${kind})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_FOLDER ${folder})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_HEADERS ${headers})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_PUBLIC_HEADERS ${public_headers})
  set_property(GLOBAL PROPERTY LAUNCHER_${name}_DEPS ${deps})
  get_property(deferred GLOBAL PROPERTY LAUNCHER_GRAPH_DEFERRED)
  if(NOT deferred)
    set_property(GLOBAL PROPERTY LAUNCHER_GRAPH_DEFERRED TRUE)
    cmake_language(DEFER DIRECTORY "${PROJECT_SOURCE_DIR}" CALL _launcher_write_module_graph)
  endif()
endfunction()

function(_launcher_json_list out)
  set(items "")
  foreach(item IN LISTS ARGN)
    list(APPEND items "\"${item}\"")
  endforeach()
  list(JOIN items ", " joined)
  set(${out} "[${joined}]" PARENT_SCOPE)
endfunction()

function(_launcher_write_module_graph)
  get_property(targets GLOBAL PROPERTY LAUNCHER_TARGETS)
  set(modules "")
  foreach(name IN LISTS targets)
    get_property(kind GLOBAL PROPERTY LAUNCHER_${name}_KIND)
    if(kind STREQUAL "module")
      list(APPEND modules ${name})
    endif()
  endforeach()
  set(entries "")
  foreach(name IN LISTS targets)
    get_property(deps GLOBAL PROPERTY LAUNCHER_${name}_DEPS)
    foreach(dep IN LISTS deps)
      if(NOT dep IN_LIST modules)
        message(FATAL_ERROR "${name}: DEPS names '${dep}', which is no launcher module (other targets go to LIBS)")
      endif()
    endforeach()
    set(entry "    {\"name\": \"${name}\"")
    foreach(field IN ITEMS kind folder)
      string(TOUPPER ${field} key)
      get_property(value GLOBAL PROPERTY LAUNCHER_${name}_${key})
      string(APPEND entry ", \"${field}\": \"${value}\"")
    endforeach()
    foreach(field IN ITEMS sources headers public_headers deps)
      string(TOUPPER ${field} key)
      get_property(value GLOBAL PROPERTY LAUNCHER_${name}_${key})
      _launcher_json_list(json ${value})
      string(APPEND entry ",\n     \"${field}\": ${json}")
    endforeach()
    string(APPEND entry "}")
    list(APPEND entries "${entry}")
  endforeach()
  list(JOIN entries ",\n" body)
  file(CONFIGURE OUTPUT "${LAUNCHER_MODULE_GRAPH}" CONTENT "{\"targets\": [\n${body}\n]}\n" @ONLY)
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
    message(FATAL_ERROR "launcher_unit_tests(${module}): ${CMAKE_CURRENT_SOURCE_DIR} holds no test sources")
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
