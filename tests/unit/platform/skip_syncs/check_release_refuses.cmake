# Runs the configure-time check in a script of its own per build type and expects it to stop
# exactly the release types, with a message naming the option.
foreach(case IN ITEMS "Release;ON;fail" "RelWithDebInfo;ON;fail" "MinSizeRel;ON;fail" "Debug;ON;pass"
                      "Release;OFF;pass")
  list(GET case 0 build_type)
  list(GET case 1 skip)
  list(GET case 2 expected)
  set(script "${CMAKE_CURRENT_BINARY_DIR}/skip_syncs_${build_type}_${skip}.cmake")
  file(WRITE "${script}" "include(\"${LAUNCHER_SOURCE_DIR}/cmake/SyncSettings.cmake\")\n"
                         "launcher_check_test_skip_syncs(\"${build_type}\" \"${skip}\")\n")
  execute_process(COMMAND "${CMAKE_COMMAND}" -P "${script}" RESULT_VARIABLE code OUTPUT_VARIABLE out
                  ERROR_VARIABLE out)
  file(REMOVE "${script}")
  if(expected STREQUAL "fail" AND (code EQUAL 0 OR NOT out MATCHES "LAUNCHER_TEST_SKIP_SYNCS is for test builds"))
    message(FATAL_ERROR "${build_type} with LAUNCHER_TEST_SKIP_SYNCS=${skip} was not refused: ${out}")
  elseif(expected STREQUAL "pass" AND NOT code EQUAL 0)
    message(FATAL_ERROR "${build_type} with LAUNCHER_TEST_SKIP_SYNCS=${skip} was refused: ${out}")
  endif()
endforeach()
